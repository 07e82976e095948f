/*
 * Runs the DDR I/O reset and the wait for the interface to become ready, both as register polls
 * bounded by a deadline and reported as a step code. The reset can be wrapped in temporary lane
 * overrides: registers are saved, changed, held through the reset and then restored, even when the
 * reset times out. The wrapper needs the register shadow in the context, because the 0x2008 value
 * is taken from there and not read from the hardware.
 */
#include "memory/config/ddr_handshake.h"

#include "memory/context.h"
#include "memory/core/bounded_wait.h"
#include "memory/core/mc_access.h"
#include "memory/dimm.h"
#include "memory/step_result.h"

namespace {

BOOLEAN ResetDone(MemInitContext *Context, void *) {
  return (ReadMcRegister32(Context, DdrIoResetRegister) & DdrIoResetBit) == 0 ? 1 : 0;
}

BOOLEAN DdrReady(MemInitContext *Context, void *) {
  return (ReadMcRegister32(Context, DdrReadyRegister) & DdrReadyBit) != 0 ? 1 : 0;
}

}  // namespace

UINT32 ResetDdrIo(MemInitContext *Context) {
  // The deadline is taken before the reset is started.
  const UINT64 deadline = StartDeadline(Context, BoundedWaitUnits);
  const UINT32 value = ReadMcRegister32(Context, DdrIoResetRegister);
  WriteMcRegister32(Context, DdrIoResetRegister, value | DdrIoResetBit);
  BOOLEAN done = 0;
  for (;;) {
    // The bit is read before the deadline is checked, so a reset that has finished counts as done
    // even if the deadline has just passed.
    done = ResetDone(Context, nullptr);
    if (done || DeadlinePassed(Context, deadline)) {
      break;
    }
  }
  DelayTicks(Context, 1440);
  return done ? StepOk : StepHandshakeTimeout;
}

UINT32 ResetDdrIoWithLaneOverrides(MemInitContext *Context, UINT8 Mode) {
  if (Mode != LaneOverrideHold80 && Mode != LaneOverrideClearOffsets) return ResetDdrIo(Context);
  const MemInitResults *results = &Context->Results;
  // The cap keeps the lane index inside the save arrays.
  const UINT32 lanes = results->LaneCount < MaxByteLanes ? results->LaneCount : MaxByteLanes;
  const UINT32 override2008 = Context->Shadow->Reg2008 | LaneOverride2008Bits;
  UINT32 saved80[MaxChannels] = {};
  UINT32 saved44[MaxChannels][MaxByteLanes] = {};
  UINT32 saved68[MaxChannels][MaxByteLanes] = {};

  // 1, 2.
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (IsChannelPopulated(results, static_cast<UINT8>(c)) == 0) continue;
    if (Mode == LaneOverrideHold80) {
      // Lane 0 stands for the whole channel: its value is broadcast with the bit cleared and
      // broadcast again on restore, so all lanes end up with lane 0's value.
      saved80[c] = ReadMcRegister32(Context, DataLaneOffset(c, 0, 0x80));
      WriteMcRegister32(Context, DataLaneOffset(c, DataLaneBroadcast, 0x80), saved80[c] & ~LaneOverride80Bit);
      continue;
    }
    for (UINT32 l = 0; l < lanes; l++) {
      // These registers are saved lane by lane, because each lane can hold its own offsets.
      saved44[c][l] = ReadMcRegister32(Context, DataLaneOffset(c, l, 0x44));
      saved68[c][l] = ReadMcRegister32(Context, DataLaneOffset(c, l, 0x68));
      WriteMcRegister32(Context, DataLaneOffset(c, l, 0x44), saved44[c][l] & ~LaneOverride44Bits);
      WriteMcRegister32(Context, DataLaneOffset(c, l, 0x68), saved68[c][l] & ~LaneOverride68Bits);
    }
  }
  if (Mode == LaneOverrideClearOffsets) WriteMcRegister32(Context, LaneOverride2008Register, override2008);

  // 3.
  const UINT32 result = ResetDdrIo(Context);

  // 4, 5.
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (IsChannelPopulated(results, static_cast<UINT8>(c)) == 0) continue;
    if (Mode == LaneOverrideHold80) {
      WriteMcRegister32(Context, DataLaneOffset(c, DataLaneBroadcast, 0x80), saved80[c]);
      continue;
    }
    for (UINT32 l = 0; l < lanes; l++) {
      WriteMcRegister32(Context, DataLaneOffset(c, l, 0x44), saved44[c][l]);
      WriteMcRegister32(Context, DataLaneOffset(c, l, 0x68), saved68[c][l]);
    }
  }
  if (Mode == LaneOverrideClearOffsets) {
    // The override is written once more after the lanes are restored, and only then does the
    // shadow value replace it.
    WriteMcRegister32(Context, LaneOverride2008Register, override2008);
    WriteMcRegister32(Context, LaneOverride2008Register, Context->Shadow->Reg2008);
  }
  return result;
}

UINT32 WaitForDdrReady(MemInitContext *Context) {
  return WaitForCondition(Context, DdrReady, nullptr) ? StepOk : StepHandshakeTimeout;
}
