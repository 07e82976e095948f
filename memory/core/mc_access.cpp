/*
 * Sends controller register reads and writes through the host services at McRegisterBase plus an
 * offset and counts them in the results. The delay, compensation and DDR command helpers are built
 * on these accessors, so their polling and short delays raise McReadCount too. The settings must
 * hold the services, the register base and, for long delays, the HPET base before use. The
 * arithmetic helpers at the end work on their arguments alone.
 */
#include "memory/core/mc_access.h"

#include "memory/context.h"
#include "memory/core/bounded_wait.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"

namespace {

UINTN McAddress(const MemInitContext *Context, UINT32 Offset) { return Context->Settings.McRegisterBase + Offset; }

UINT32 ReadHpetCounter(MemInitContext *Context) {
  return Context->Settings.Services->HostMmioRead32(Context->Settings.HpetBase + HpetMainCounterOffset);
}

BOOLEAN CompensationDone(MemInitContext *Context, void *) {
  return (ReadMcRegister32(Context, McCompensationRegister) & McCompensationStart) == 0 ? 1 : 0;
}

constexpr UINT8 Log8Table[18] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 10};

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

// Short waits count register reads instead of time: 24 ticks make 12 reads. Longer ones compare
// 32-bit HPET values.
void DelayTicks(MemInitContext *Context, UINT32 Ticks) {
  if (Ticks < DelayTicksRegisterReadLimit) {
    for (UINT32 i = 0; i < (Ticks + 1) / 2; i++) {
      ReadMcRegister32(Context, McDelayCounterRegister);
    }
    return;
  }
  const UINT32 start = ReadHpetCounter(Context);
  const UINT32 target = start + Ticks;
  // With start 0xFFFFFFF0 and 240 ticks the target is 0xE0; without the first loop the second
  // would end at once, the counter still being far above the target.
  if (target <= start) {
    // The target wrapped: first let the counter wrap past zero.
    while (ReadHpetCounter(Context) >= start) {
    }
  }
  while (ReadHpetCounter(Context) < target) {
  }
}

UINT32 RunCompensationCycle(MemInitContext *Context) {
  const UINT32 value = ReadMcRegister32(Context, McCompensationRegister);
  // Writing back the value just read keeps the register's other bits while the start bit is set.
  WriteMcRegister32(Context, McCompensationRegister, value | McCompensationStart);
  if (!WaitForCondition(Context, CompensationDone, nullptr)) {
    return StepFailed;
  }
  DelayTicks(Context, 240);
  return StepOk;
}

void IssueDdrCommand10200(MemInitContext *Context) {
  WriteMcRegister32(Context, McDdrCommandRegister, 0x10200);
  DelayTicks(Context, 24);
}

UINT32 IssueDdrCommand200AndWait(MemInitContext *Context) {
  // The deadline is taken before the command is written.
  const UINT64 deadline = StartDeadline(Context, BoundedWaitUnits);
  WriteMcRegister32(Context, McDdrCommandRegister, 0x200);
  for (;;) {
    // The status is tested before the deadline, so a command found finished at the last poll still
    // succeeds.
    if ((ReadMcRegister32(Context, McDdrCommandStatusRegister) & (1u << 8)) == 0) {
      return StepOk;
    }
    if (DeadlinePassed(Context, deadline)) {
      return StepFailed;
    }
  }
}

// The tests run from controller to DIMM, and each range check stands before the array access it
// guards, so an out-of-range index is reported as absent.
UINT32 CheckDimmPresence(MemInitContext *Context, UINT32 Channel, UINT32 Dimm) {
  const MemInitResults *results = &Context->Results;
  if (results->ControllerStatus != SlotPresent) {
    return StepNoController;
  }
  if (Channel >= MaxChannels || results->ChannelStates[Channel].Status != SlotPresent) {
    return StepNoChannel;
  }
  if (Dimm >= MaxDimmsPerChannel || results->ChannelStates[Channel].Dimms[Dimm].Status != SlotPresent) {
    return StepNoDimm;
  }
  return StepOk;
}

UINT32 ReadPciConfigViaPorts(MemInitContext *Context, UINT32 Register) {
  const HostServices *services = Context->Settings.Services;
  const UINT8 *config = Context->Settings.Config;
  const UINT32 address = services->GetPciCf8Address(0, 0, 0, Register);
  // The index port selects the register, so this write has to come before the data read.
  services->HostIoWrite32(ConfigU16(config, MC_OFFSET_PCI_INDEX_PORT), address);
  return services->HostIoRead32(ConfigU16(config, MC_OFFSET_PCI_DATA_PORT));
}

UINT8 EFIAPI IsChannelPopulated(const MemInitResults *Results, UINT8 Channel) {
  return Results->ChannelStates[Channel].Status == SlotPresent ? 1 : 0;
}

UINT8 EFIAPI SignExtendField(UINT8 Value, UINT8 FieldWidth, UINT8 TargetWidth) {
  // A byte has no bits above 7; a field of width 0 has no sign bit.
  if (TargetWidth > 8) {
    TargetWidth = 8;
  }
  if (FieldWidth == 0 || FieldWidth >= TargetWidth) {
    return Value;
  }
  // Mask of the bits to fill: widths 5 and 8 give 0xE0, so 0x1D becomes 0xFD and 0x0D stays as it
  // is. Bits at TargetWidth and above are not touched.
  const UINT8 high = static_cast<UINT8>(((1u << TargetWidth) - 1u) & ~((1u << FieldWidth) - 1u));
  if ((Value & (1u << (FieldWidth - 1))) != 0) {
    return static_cast<UINT8>(Value | high);
  }
  return static_cast<UINT8>(Value & ~high);
}

// Shifting by 32 or more is undefined in C++, so such counts are answered with 0.
UINT32 ShiftBySigned(UINT32 Value, INT8 Shift) {
  if (Shift >= 1 && Shift <= 31) {
    return Value << Shift;
  }
  if (Shift >= -31 && Shift <= 0) {
    return Value >> -Shift;
  }
  return 0;
}

UINT8 BitLength(UINT32 Value) {
  if (Value == 0xFFFFFFFFu) {
    return 0;
  }
  UINT8 length = 0;
  while (Value != 0) {
    length++;
    Value >>= 1;
  }
  return length;
}

// With the largest Count, 255, the last 1-based position still fits the byte.
UINT8 FindByteIndex(UINT8 Value, const UINT8 *Bytes, UINT8 Count) {
  for (UINT8 i = 0; i < Count; i++) {
    if (Bytes[i] == Value) {
      return static_cast<UINT8>(i + 1);
    }
  }
  return 0;
}

// Each round divides by 8 and adds 10, while index holds the remaining value in halves. For 100
// the rounds leave 12, then 1 with index 3, so the result is 20 + 2 = 22. The index peaks at 17
// (71 >> 2), the table's last entry.
UINT32 ApproxLog8Times10(UINT32 Value) {
  UINT32 result = 0;
  UINT32 index = 2 * Value;
  while (Value > 8) {
    index = Value >> 2;
    Value >>= 3;
    result += 10;
  }
  return result + Log8Table[index];
}

// Each pass sinks the smallest remaining value to the end, so the next stops one element earlier;
// a Count of 0 or 1 touches nothing.
void SortDescendingU32(UINT32 *Values, UINT8 Count) {
  for (UINT8 pass = 1; pass < Count; pass++) {
    for (UINT8 i = 0; i + pass < Count; i++) {
      if (Values[i] < Values[i + 1]) {
        const UINT32 t = Values[i];
        Values[i] = Values[i + 1];
        Values[i + 1] = t;
      }
    }
  }
}

UINT8 CountSetBits(UINT32 Value) {
  UINT8 count = 0;
  while (Value != 0) {
    // Clears the lowest set bit, so the loop runs once per set bit: 0xB, 0xA, 0x8, 0 counts 3.
    Value &= Value - 1;
    count++;
  }
  return count;
}

UINT32 PowerOfTwoFloor32(UINT32 Value) {
  if (Value == 0) {
    return 0;
  }
  UINT32 result = 1;
  while ((Value >>= 1) != 0) {
    result <<= 1;
  }
  return result;
}
