// PENDING: the remaining helpers of the register-access layer (DelayTicks, the
// compensation cycle, the two DDR command helpers, CheckDimmPresence,
// ReadPciConfigViaPorts and the bit and arithmetic helpers).
#include "memory/core/mc_access.h"

#include "memory/context.h"
#include "memory/host_services.h"

namespace {

UINTN McAddress(const MemInitContext *Context, UINT32 Offset) { return Context->Settings.McRegisterBase + Offset; }

}  // namespace

UINT32 WriteMcRegister32(MemInitContext *Context, UINT32 Offset, UINT32 Value) {
  Context->Settings.Services->HostMmioWrite32(McAddress(Context, Offset), Value);
  Context->Results.McWriteCount++;
  return Value;
}

UINT64 WriteMcRegister64(MemInitContext *Context, UINT32 Offset, UINT32 Low, UINT32 High) {
  Context->Settings.Services->HostMmioWrite64(McAddress(Context, Offset), Low, High);
  Context->Results.McWriteCount++;
  return (static_cast<UINT64>(High) << 32) | Low;
}

UINT8 WriteMcRegister8(MemInitContext *Context, UINT32 Offset, UINT8 Value) {
  Context->Settings.Services->HostMmioWrite8(McAddress(Context, Offset), Value);
  Context->Results.McWriteCount++;
  return Value;
}

UINT32 ReadMcRegister32(MemInitContext *Context, UINT32 Offset) {
  const UINT32 value = Context->Settings.Services->HostMmioRead32(McAddress(Context, Offset));
  Context->Results.McReadCount++;
  return value;
}

UINT64 ReadMcRegister64(MemInitContext *Context, UINT32 Offset) {
  const UINT64 value = Context->Settings.Services->HostMmioRead64(McAddress(Context, Offset));
  Context->Results.McReadCount++;
  return value;
}

UINT8 EFIAPI IsChannelPopulated(const MemInitResults *Results, UINT8 Channel) {
  return Results->ChannelStates[Channel].Status == SlotPresent ? 1 : 0;
}

UINT8 EFIAPI SignExtendField(UINT8 Value, UINT8 FieldWidth, UINT8 TargetWidth) {
  if (FieldWidth == 0 || FieldWidth >= TargetWidth || TargetWidth > 8) {
    return Value;
  }
  const UINT8 high = static_cast<UINT8>(((1u << TargetWidth) - 1u) & ~((1u << FieldWidth) - 1u));
  if ((Value & (1u << (FieldWidth - 1))) != 0) {
    return static_cast<UINT8>(Value | high);
  }
  return static_cast<UINT8>(Value & ~high);
}
