/*
 * Takes DDR3, DDR4 and LPDDR3 devices from reset to programmed mode registers. InitializeDram
 * first resets the controller's I/O and waits for it to be ready, then branches on the DRAM type:
 * LPDDR3 is reset by a command, while DDR3 and DDR4 are reset through the reset line and then get
 * mode registers and ZQ calibration. FirstDramInitDone and ModeRegisterWordsValid in the results
 * carry state from one call to the next, choosing the reset hold time, the VrefDQ handling and the
 * one-time register update. StepPrepareRestoredChannels stands apart: it writes controller
 * registers only and performs no DRAM reset.
 */
#include "memory/config/dram_init.h"

#include "memory/config/ddr_handshake.h"
#include "memory/config/dram_commands.h"
#include "memory/config/mode_registers.h"
#include "memory/config/param_write.h"
#include "memory/config/termination.h"
#include "memory/config/test_engine.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/core/memory_clock.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"

namespace {

constexpr UINT8 BothChannels = 3;

BOOLEAN Populated(MemInitContext *Context, UINT8 Channel) {
  return IsChannelPopulated(&Context->Results, Channel) != 0 ? 1 : 0;
}

// The hook is optional. Without one the level change is skipped, while the callers' timed waits
// still run in full.
void SetResetLine(MemInitContext *Context, UINT32 Level) {
  const HostServices *services = Context->Settings.Services;
  if (services->DramResetHook != nullptr) services->DramResetHook(Context->Settings.PciExpressBase, Level);
}

// Bits 16-19 of 0x4190 of every populated channel := the channel's ranks.
void EnableChannelRanks(MemInitContext *Context) {
  for (UINT8 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    const UINT32 offset = DramRankEnableRegister + DramChannelStride * ch;
    const UINT32 ranks = Context->Results.ChannelStates[ch].RankMask & 0xFu;
    const UINT32 value = ReadMcRegister32(Context, offset);
    // With ranks 0 and 1 present (mask 0x3) the field becomes 0x30000, which also clears bits
    // 18-19; the rest of the register keeps the value read.
    WriteMcRegister32(Context, offset, (value & ~(0xFu << DramRankEnableShift)) | ranks << DramRankEnableShift);
  }
}

UINT32 SelectedProfileVdd(const MemInitContext *Context) {
  UINT8 profile = ConfigU8(Context->Settings.Config, MC_OFFSET_TIMING_PROFILE);
  // An out-of-range profile number falls back to the SPD profile, which keeps the index below
  // TimingProfileCount.
  if (profile >= TimingProfileCount) profile = TimingProfileSpd;
  return Context->Results.ProfileVdd[profile];
}

// MR3 write-command-latency code and MR6 tCCD_L code by data rate.
UINT8 Ddr4WriteCommandLatencyCode(UINT32 DataRate) {
  // Both code tables have inclusive upper limits: 2400 MT/s gives code 1 here and code 2 for
  // tCCD_L, while 2667 MT/s gives 2 and 3.
  if (DataRate <= 1600) return 0;
  if (DataRate <= 2400) return 1;
  return 2;
}

UINT8 Ddr4TccdLCode(UINT32 DataRate) {
  if (DataRate <= 1333) return 0;
  if (DataRate <= 1867) return 1;
  if (DataRate <= 2400) return 2;
  return 3;
}

// DDR4 mode registers in JEDEC order, ZQ calibration and VrefDQ; stops at the first
// non-zero result.
StepResult InitializeDdr4ModeRegisters(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  StepResult result = ProgramDdr4Mr3(Context, Ddr4WriteCommandLatencyCode(results->DataRate));
  if (result == StepOk) result = ProgramDdr4Mr6(Context, Ddr4TccdLCode(results->DataRate), results->FirstDramInitDone);
  if (result == StepOk) result = ProgramDdr4Mr5(Context);
  if (result == StepOk) result = ProgramDdr4Mr4(Context);
  if (result == StepOk) result = ProgramDdr4Mr2(Context);
  if (result == StepOk) result = ProgramDdr4Mr1(Context, 0);
  if (result == StepOk) result = ProgramDdr4Mr0(Context);
  if (result == StepOk) result = IssueZqCalibration(Context, BothChannels, ZqCalibrationInitial);
  if (result != StepOk) return result;
  // InitializeDram sets this flag only after this function has run, so a first pass loads the
  // initial VrefDQ and a repeat puts the trained one back.
  if (results->ModeRegisterWordsValid == 0) {
    InitDramVrefDqAllRanks(Context);
  } else {
    // Offset 0 on the whole rank, then on every device: the trained VrefDQ again.
    SetMarginParameter(Context, WriteVoltage, 0, 1, 1, 0, 0, 0, 0, 0, 0, 2);
    SetMarginParameter(Context, WriteVoltage, 0, 1, 1, 0, 0, LaneWordMarker, 0, 0, 0, 2);
  }
  return StepOk;
}

// The order is MR2, MR3, MR1, MR0, with ZQ calibration last. Each step runs only if the one before
// it succeeded, so the caller gets the first failure and nothing is sent after it.
StepResult InitializeDdr3ModeRegisters(MemInitContext *Context) {
  StepResult result = ProgramDdr3Mr2(Context);
  if (result == StepOk) result = ProgramMr3Zero(Context);
  if (result == StepOk) result = ProgramDdr3Mr1(Context, 0);
  if (result == StepOk) result = ProgramDdr3Mr0(Context);
  if (result == StepOk) result = IssueZqCalibration(Context, BothChannels, ZqCalibrationInitial);
  return result;
}

}  // namespace

StepResult InitializeDram(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  StepResult result = ResetDdrIo(Context);
  if (result == StepOk) result = WaitForDdrReady(Context);
  if (result != StepOk) {
    results->ModeRegisterWordsValid = 1;
    return result;
  }

  // Raised only once the I/O is ready, so the early return above has nothing to undo. Both paths
  // below write 0 again before they return, whatever their result.
  WriteMcRegister32(Context, DramInitActiveRegister, DramInitRankBits);
  if (results->DramType == DramTypeLpddr3) {
    result = ResetDramLpddr3(Context);
    // Until this flag is set, an LPDDR3 initialisation ends after the reset and leaves the mode
    // registers unwritten.
    if (results->CaTrainingFlag != 0) {
      // A failed reset stays the result even when the mode registers go in afterwards.
      const StepResult written = WriteLpddr3ModeRegs(Context);
      if (result == StepOk) result = written;
    }
    WriteMcRegister32(Context, DramInitActiveRegister, 0);
    return result;
  }

  ResetDramDdr3Ddr4(Context);
  if (results->DramType == DramTypeDdr4) {
    result = InitializeDdr4ModeRegisters(Context);
  } else if (results->DramType == DramTypeDdr3) {
    result = InitializeDdr3ModeRegisters(Context);
  }
  WriteMcRegister32(Context, DramInitActiveRegister, 0);

  // This test has to come before the flag is set below, otherwise the block would not run on the
  // first pass either.
  if (results->FirstDramInitDone == 0) {
    for (UINT8 ch = 0; ch < MaxChannels; ch++) {
      if (!Populated(Context, ch)) continue;
      const UINT32 offset = DramOnceRegister + DramOnceStride * ch;
      UINT32 value = ReadMcRegister32(Context, offset);
      // DDR3 depends on FeatureFlag1 and DDR4 on FeatureFlag2. A non-zero flag leaves bits 4-5 as
      // they were read, and the register is written back unchanged.
      const BOOLEAN set = (results->DramType == DramTypeDdr3 && Context->Settings.FeatureFlag1 == 0) ||
                          (results->DramType == DramTypeDdr4 && Context->Settings.FeatureFlag2 == 0);
      if (set) value |= DramOnceBits;
      WriteMcRegister32(Context, offset, value);
    }
  }
  results->FirstDramInitDone = 1;
  results->ModeRegisterWordsValid = 1;
  return result;
}

void ResetDramDdr3Ddr4(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  // Driving the line high before low produces a falling edge whatever level it had on entry.
  SetResetLine(Context, DramResetReleased);
  WriteMcRegister32(Context, DramResetStartRegister, DramInitRankBits);
  SetResetLine(Context, DramResetAsserted);

  // The supply may change only while the reset is held; its settling time lengthens the hold.
  UINT32 holdUs = DramResetHoldUs;
  const UINT32 vdd = SelectedProfileVdd(Context);
  // A profile voltage of 0 means there is nothing to set. The hold time is passed by address so
  // that the voltage change can extend it.
  if (vdd != 0 && results->VoltageChanged == 0) SetDramVoltage(Context, vdd, &holdUs);
  if (results->FirstDramInitDone != 0) holdUs = DramResetHoldRepeatUs;
  // A first initialisation without extra settling waits 200 x 24 = 4800 ticks; a repeat waits 24.
  DelayTicks(Context, holdUs * DelayTicksPerMicrosecond);

  SetResetLine(Context, DramResetReleased);
  DelayTicks(Context, DramResetToClockTicks);
  // Clock enable may rise only after the wait that follows the release of reset. The bit is merged
  // in because other controls share the register.
  WriteMcRegister32(Context, DramControlRegister, ReadMcRegister32(Context, DramControlRegister) | DramClockEnableBit);
  DelayTicks(Context, 1);
  EnableChannelRanks(Context);
  // The caller sends mode-register commands as soon as this returns, so this wait separates them
  // from the rank enable.
  DelayTicks(Context, DelayTicksPerMicrosecond);
}

StepResult ResetDramLpddr3(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  WriteMcRegister32(Context, DramResetStartRegister, DramInitRankBits);
  const UINT32 control = ReadMcRegister32(Context, DramControlRegister);
  // One write clears bit 3 and sets clock enable, so the clock is not enabled with bit 3 still
  // set.
  WriteMcRegister32(Context, DramControlRegister, (control & ~DramControlLpddr3ClearBit) | DramClockEnableBit);
  DelayTicks(Context, 1);
  EnableChannelRanks(Context);
  DelayTicks(Context, Lpddr3ClockToResetTicks);

  const UINT8 hold = Context->Settings.BootPath != BootPathFast ? 1 : 0;
  for (UINT8 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    const UINT8 ranks = results->ChannelStates[ch].RankMask;
    for (UINT8 rank = 0; rank < MaxRanksPerChannel; rank++) {
      if (((ranks >> rank) & 1) == 0) continue;
      if (results->CaTrainingFlag != 0) {
        UINT16 address = 0;
        UINT8 bank = 0;
        UINT8 command = 0;
        SplitCommandDescriptor(Lpddr3PreResetDescriptor, 0, &address, &bank, &command);
        // IssueMrsCommands reads Values[rank / 2], so ranks 2 and 3 take the second element; both
        // hold the same address to make the lookup independent of the rank.
        const UINT16 values[MaxDimmsPerChannel] = {address, address};
        IssueMrsCommands(Context, ch, static_cast<UINT8>(1u << rank), command, bank, values, 0);
        DelayTicks(Context, DelayTicksPerMicrosecond);
      }
      const StepResult result =
          WriteLpddr3ModeRegister(Context, ch, rank, Lpddr3ResetModeRegister, Lpddr3ResetData, 1, hold);
      // The first failure ends the whole reset: later ranks and channels get no MR63, and the
      // closing wait is skipped.
      if (result != StepOk) return result;
    }
  }
  // The devices get 240 ticks after the last MR63 before the caller may write mode registers.
  DelayTicks(Context, 10 * DelayTicksPerMicrosecond);
  return StepOk;
}

StepResult StepPrepareRestoredChannels(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  for (UINT8 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    // Lane 0 supplies the starting value, and the broadcast below copies it to the channel's other
    // lanes too.
    UINT32 update = ReadMcRegister32(Context, DataLaneOffset80(ch, 0)) | TakeOverReceive;
    const UINT8 ranks = results->ChannelStates[ch].RankMask;
    for (UINT32 rank = 0; rank < MaxRanksPerChannel; rank++) {
      if (((ranks >> rank) & 1) == 0) continue;
      // The rank number sits in bits 22-23 and must be cleared first: going from rank 1 to rank 2
      // by OR alone would give 3. Rank 2 is written as 0x800000.
      update = (update & ~(3u << 22)) | rank << 22;
      WriteMcRegister32(Context, DataLaneOffset80(ch, DataLaneBroadcast), update);
    }
    const UINT32 restored = RestoredChannelRegister + DramChannelStride * ch;
    WriteMcRegister32(Context, restored, ReadMcRegister32(Context, restored) | RestoredChannelBit);
    // DDR3 needs neither of these writes and gets only the restored-channel bit.
    if (results->DramType == DramTypeLpddr3) {
      WriteMcRegister32(Context, RestoredLpddr3Register + DramChannelStride * ch, RestoredLpddr3Value);
    } else if (results->DramType == DramTypeDdr4) {
      WriteMcRegister32(Context, RestoredDdr4Register + DramChannelStride * ch, RestoredDdr4Value);
    }
  }
  return StepOk;
}
