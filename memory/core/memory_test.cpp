/*
 * Clears DRAM and runs a hardware test over it through the memory controller's test engine. Both
 * steps program the engine per channel, map one rank at a time on the two channels, and pass the
 * mask of mapped channels to RunTestAndWait, which starts the engine and polls it. Registers saved
 * in kept are written back after the runs, whether or not a run failed. A zeroing failure is
 * returned to the caller, while a failed test is only recorded in MemoryTestFailed.
 */
#include "memory/core/memory_test.h"

#include "memory/config/ddr_handshake.h"
#include "memory/config/dram_init.h"
#include "memory/config/test_engine.h"
#include "memory/context.h"
#include "memory/core/bounded_wait.h"
#include "memory/core/mc_access.h"
#include "memory/host_services.h"

// Indexed by DensityCode, and not in ascending order: code 7 is 32768 but code 8 is 12288. A zero
// entry matches only a geometry whose computed density is also zero.
constinit const UINT32 DieDensityMbit[DensityCodeCount] = {
    256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 12288, 24576, 3072, 6144, 18432, 0, 0, 0,
};

namespace {

constexpr UINT32 ChannelCount = 2;
// Rank / 2 selects the DIMM, so ranks 0 and 2 stand for DIMMs 0 and 1 of a channel.
constexpr UINT8 FirstRanksOfDimms[2] = {0, 2};
constexpr UINT8 ZeroOrderTable[4] = {0, 0, 0, 0};
// The status register holds an error bit per channel from bit 0 and a done bit per channel from
// bit 16.
constexpr UINT32 StatusDoneShift = 16;
constexpr UINT32 StatusChannelBits = 3;

BOOLEAN Populated(MemInitContext *Context, UINT32 Channel) {
  return IsChannelPopulated(&Context->Results, static_cast<UINT8>(Channel)) != 0 ? 1 : 0;
}

UINT32 SequenceConfig(UINT32 Channel) { return TestSequenceConfigBase + 8 * Channel; }
UINT32 ChannelRegister(UINT32 Offset, UINT32 Channel) { return Offset + TestChannelStride * Channel; }

// The channels on which rank Rank was mapped for the test (the rank map of each is set).
UINT8 MapRankOnBothChannels(MemInitContext *Context, UINT8 Rank) {
  UINT8 mask = 0;
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    mask |= MapRanksForTest(Context, static_cast<UINT8>(ch), static_cast<UINT8>(1u << Rank));
  }
  return mask;
}

// The zeroing walk of one rank of a channel: every bank, row and column once, one row of
// columns per loop.
void SetUpZeroingOfRank(MemInitContext *Context, UINT8 Channel, UINT8 Rank) {
  const DimmState *dimm = &Context->Results.ChannelStates[Channel].Dimms[Rank / 2];
  const UINT8 banks = static_cast<UINT8>(dimm->BankGroups * dimm->BanksPerGroup);
  const UINT32 rows = dimm->RowCount;
  const UINT32 columns = dimm->ColumnCount;
  TestAddressDescriptor walk = {};
  // End positions are inclusive. Columns advance in groups of 8, so 1024 columns end at 1016.
  walk.End.Bank = static_cast<UINT16>(banks - 1);
  walk.End.Row = static_cast<UINT16>(rows - 1);
  walk.End.Column = static_cast<UINT16>(columns - 8);
  walk.Interval[TestAxisRow] = columns / 8;
  walk.Interval[TestAxisColumn] = rows * columns / 8;
  walk.Increment[TestAxisBank] = 1;
  walk.Increment[TestAxisRow] = 1;
  walk.Increment[TestAxisColumn] = 1;
  ProgramTestAddressing(Context, Channel, &walk.Start, &walk.End, walk.Order, walk.Interval, walk.Increment,
                        ZeroOrderTable, ZeroOrderTable, ZeroOrderTable);
  // With 131072 rows the last row is 0x1FFFF, which the cast above cuts to 0xFFFF; the full value
  // has to be written separately.
  ProgramTestEndRow(Context, Channel, rows - 1);  // the record's row has 16 bits
  const UINT32 lineCode = (static_cast<UINT32>(BitLength(columns / 8)) - 1) & 0x7F;
  WriteMcRegister32(Context, TestSubSequenceBase + TestSubSequenceStride * Channel, lineCode | ZeroSubSequenceWrite);
  // One loop covers one row of one bank, so 16 banks of 65536 rows need 1048576 loops.
  WriteMcRegister32(Context, TestLoopCountBase + 4 * Channel, static_cast<UINT32>(banks) * rows);
}

// The DIMM's geometry as a die density: ((rows x columns) >> 20) x width x banks, in
// 32-bit arithmetic.
UINT32 GeometryDensityMbit(const DimmState *Dimm) {
  // 65536 rows x 1024 columns is 2^26, shifted to 64; times width 8 and 16 banks gives 8192, the
  // table's entry for code 5. Shifting before the other factors keeps the product within 32 bits.
  return ((Dimm->RowCount * Dimm->ColumnCount) >> 20) * Dimm->DeviceWidth * Dimm->BankGroups * Dimm->BanksPerGroup;
}

BOOLEAN GeometryMatchesDensity(MemInitContext *Context) {
  BOOLEAN match = 1;
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    const ChannelState *state = &Context->Results.ChannelStates[ch];
    for (UINT8 rank : FirstRanksOfDimms) {
      if (((state->RankMask >> rank) & 1) == 0) continue;
      const DimmState *dimm = &state->Dimms[rank / 2];
      // The bound check keeps an out-of-range code from reading past the table; it then expects 0.
      const UINT32 expected = dimm->DensityCode < DensityCodeCount ? DieDensityMbit[dimm->DensityCode] : 0;
      if (GeometryDensityMbit(dimm) != expected) {
        match = 0;
        break;  // the channel's second DIMM is not looked at
      }
    }
  }
  return match;
}

}  // namespace

StepResult ZeroMemoryStep(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  const BOOLEAN keepSequence = results->ZeroRequestCode == ZeroRequestKeepSequence ? 1 : 0;
  // Zeroing runs for ECC memory, whose check bits must agree with the data before it is read, or
  // when an option or the request code asks for it.
  if (results->Ecc != 1 && (Context->Settings.PlatformOptions & PlatformOptionForceZeroing) == 0 && !keepSequence) {
    return StepOk;
  }

  WriteMcRegister32(Context, DramControlRegister, ReadMcRegister32(Context, DramControlRegister) | ZeroControlBit);
  const UINT8 zeroByte = 0;
  const UINT8 zeroIndex = 0;
  LoadPatternBuffer(Context, &zeroByte, &zeroIndex, 1, 0);

  UINT32 kept[ChannelCount] = {0, 0};
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    if (!Populated(Context, ch)) continue;
    WriteMcRegister64(Context, SequenceConfig(ch), ZeroSequenceLow, ZeroSequenceHigh);
    WriteMcRegister32(Context, ChannelRegister(ZeroPatternControlRegister, ch), ZeroPatternControlValue);
    kept[ch] = ReadMcRegister32(Context, ChannelRegister(ZeroRefreshRegister, ch));
    WriteMcRegister32(Context, ChannelRegister(ZeroRefreshRegister, ch), kept[ch] | ZeroRefreshBits);
  }

  StepResult result = StepOk;
  // The first failing rank ends the loop, but the restore code below still runs.
  for (UINT8 rank = 0; rank < MaxRanksPerChannel && result == StepOk; rank++) {
    if (((results->RankMaskAll >> rank) & 1) == 0) continue;
    const UINT8 mask = MapRankOnBothChannels(Context, rank);
    for (UINT8 ch = 0; ch < ChannelCount; ch++) {
      if (((mask >> ch) & 1) != 0) SetUpZeroingOfRank(Context, ch, rank);
    }
    result = RunTestAndWait(Context, mask);
  }

  // A keep-sequence request leaves the zeroing sequence configured on the channels instead of
  // idling them.
  if (!keepSequence) {
    for (UINT32 ch = 0; ch < ChannelCount; ch++) {
      if (Populated(Context, ch)) WriteMcRegister32(Context, SequenceConfig(ch), SequenceIdleValue);
    }
  }
  if (result != StepOk) Context->Settings.Services->CheckpointHook(Context, ZeroFailedCheckpoint);
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    if (Populated(Context, ch)) WriteMcRegister32(Context, ChannelRegister(ZeroRefreshRegister, ch), kept[ch]);
  }
  return result;
}

StepResult TestMemoryStep(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  if (!GeometryMatchesDensity(Context)) {
    // A geometry mismatch counts as a failed test, and the engine is never started.
    results->MemoryTestFailed = 1;
    return StepOk;
  }

  TestAddressDescriptor walk;
  Context->Settings.Services->HostSetMem(&walk, sizeof(walk), 0);
  // The walk and this flag live outside the rank loop, so what the setup leaves in them for rank 0
  // is carried to rank 2.
  UINT8 first = 1;

  UINT32 kept[ChannelCount] = {0, 0};
  const BOOLEAN ecc = results->Ecc == 1 ? 1 : 0;
  for (UINT32 ch = 0; ecc && ch < ChannelCount; ch++) {
    if (!Populated(Context, ch)) continue;
    const UINT32 offset = EccControlRegister + EccControlStride * ch;
    kept[ch] = ReadMcRegister32(Context, offset);
    WriteMcRegister32(Context, offset, kept[ch] & ~EccCheckBits);
  }

  StepResult result = StepOk;
  for (UINT8 rank : FirstRanksOfDimms) {
    if (((results->RankMaskAll >> rank) & 1) == 0) continue;
    SetUpTestForRankGeometry(Context, &walk, rank, &first);
    result = RunTestAndWait(Context, MapRankOnBothChannels(Context, rank));
    if (result != StepOk) break;
  }

  for (UINT32 ch = 0; ecc && ch < ChannelCount; ch++) {
    if (Populated(Context, ch)) WriteMcRegister32(Context, EccControlRegister + EccControlStride * ch, kept[ch]);
  }
  DelayTicks(Context, 96);
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    if (Populated(Context, ch)) WriteMcRegister32(Context, SequenceConfig(ch), SequenceIdleValue);
  }
  if (result != StepOk) results->MemoryTestFailed = 1;
  // Failure does not show in the return value; callers have to look at MemoryTestFailed, which
  // this step sets but does not clear.
  return StepOk;
}

StepResult RunTestAndWait(MemInitContext *Context, UINT8 ChannelMask) {
  const UINT32 mask = ChannelMask & StatusChannelBits;
  ResetDdrIo(Context);
  const UINT64 deadline = StartDeadline(Context, TestEngineWaitUnits);
  WriteMcRegister32(Context, TestControlRegister, TestStartAndClear);
  UINT32 status = 0;
  for (;;) {
    status = ReadMcRegister32(Context, TestStatusRegister);
    if (((status >> StatusDoneShift) & mask) == mask) break;
    if (DeadlinePassed(Context, deadline)) break;
  }
  // Errors take precedence over a timeout. With mask 3, status 0x00030001 means both channels
  // finished and channel 0 failed; 0x00010000 means channel 1 never finished, a timeout. An empty
  // mask leaves the loop at the first read and returns StepOk.
  if ((status & mask) != 0) return StepTestErrors;
  if (((status >> StatusDoneShift) & mask) != mask) return StepHandshakeTimeout;
  return StepOk;
}

StepResult StepInvokeTrustedExecutionHook(MemInitContext *Context) {
  const CheckAndLaunchAuthCodeFunction7Fn hook = Context->Settings.Services->CheckAndLaunchAuthCodeFunction7;
  // The hook is optional, and the step succeeds with or without it.
  if (hook != nullptr) hook();
  return StepOk;
}
