// The fixed order of memory initialisation. A step's post code is its identity on the
// post-code ports; codes repeat and are not in entry order. Entries whose function is
// still empty are skipped by the sequencer.
#include "memory/core/step_table.h"

#include "memory/config/compensation.h"
#include "memory/config/ddr_io.h"
#include "memory/config/dram_commands.h"
#include "memory/config/dram_init.h"
#include "memory/config/lpddr3_write_latency.h"
#include "memory/config/memory_map.h"
#include "memory/config/mode_registers.h"
#include "memory/config/power_management.h"
#include "memory/config/power_model.h"
#include "memory/config/spd_decode_step.h"
#include "memory/core/early_config.h"
#include "memory/core/late_config.h"
#include "memory/core/memory_test.h"
#include "memory/core/saved_data.h"
#include "memory/training/steps/rank_margin_check.h"
#include "memory/training/steps/sense_amp_offset.h"

namespace {

constexpr InitStep Step(StepFunction Function, UINT16 PostCode, UINT16 StepId, UINT8 Flags, UINT8 RetryLimit) {
  return InitStep{Function, PostCode, StepId, 0, 1, Flags, {0, 0, 0}, RetryLimit};
}

}  // namespace

// Flags: 0x31 full; 0x32 fast; 0x33 full and fast; 0x3C warm and S3; 0x3E fast, warm and
// S3; 0x3F all paths; 0x71 full with the rank-margin hook; 0x21 full, pass 1 only; 0x27
// full, fast and warm, pass 1 only. Entry 49 is not run again on a retried walk.
constinit const InitStep StepTable[StepTableCount] = {
    /*  0 */ Step(ValidateFastBoot, 0xDD1B,  0, 0x32, 0xFF),
    /*  1 */ Step(RestoreSavedChannelData, 0xDD1C,  1, 0x3E, 0xFF),
    /*  2 */ Step(UpdateMailboxConfigWithReset, 0xDD1E,  4, 0x3F, 0xFF),
    /*  3 */ Step(StepDecodeSpdAndTimings, 0xDD20,  3, 0x31, 0xFF),
    /*  4 */ Step(LoadRuntimeOptions, 0xDD21,  5, 0x3F, 0xFF),
    /*  5 */ Step(ApplyControllerCapabilities, 0xDD22,  6, 0x3F, 0xFF),
    /*  6 */ Step(InitializeDdrIo, 0xDD23,  7, 0x3F, 0xFF),
    /*  7 */ Step(StepComputeMemoryMap, 0xDD24,  8, 0x3F, 0xFF),
    /*  8 */ Step(InitializeDram, 0xDD26,  9, 0x31, 0xFF),
    /*  9 */ Step(nullptr /* PrepareTrainingDefaultsStep */, 0xDD27, 10, 0x33, 0xFF),
    /* 10 */ Step(TrainSenseAmpOffsetStep, 0xDD29, 14, 0x31, 0xFF),
    /* 11 */ Step(nullptr /* SweepReceiveVrefEarlyStep */, 0xDD4C, 24, 0x31, 0xFF),
    /* 12 */ Step(nullptr /* TrainRankClockTimingStep */, 0xDD28, 12, 0x31, 0xFF),
    /* 13 */ Step(WriteLpddr3ModeRegs, 0xDD25, 13, 0x31, 0xFF),
    /* 14 */ Step(nullptr /* TrainReceiveEnableStep */, 0xDD2B, 16, 0x31, 0xFF),
    /* 15 */ Step(nullptr /* RunReadStrobeSweepStep */, 0xDD2A, 15, 0x31, 0xFF),
    /* 16 */ Step(StepSelectLpddr3WriteLatencySet, 0xDD2D, 18, 0x31, 0xFF),
    /* 17 */ Step(nullptr /* RunWriteLevelingStep */, 0xDD2C, 17, 0x31, 0xFF),
    /* 18 */ Step(nullptr /* RunWriteVrefSweepStep */, 0xDD31, 21, 0x71, 0xFF),
    /* 19 */ Step(nullptr /* OptimiseTxDriveRelaxedStep */, 0xDD11, 22, 0x71, 0xFF),
    /* 20 */ Step(nullptr /* CentreWriteTimingStep */, 0xDD2E, 19, 0x71, 0xFF),
    /* 21 */ Step(nullptr /* CentreWriteVrefStep */, 0xDD4B, 20, 0x71, 0xFF),
    /* 22 */ Step(nullptr /* SweepReceiveVrefStep */, 0xDD34, 23, 0x71, 0xFF),
    /* 23 */ Step(nullptr /* CentreReadTimingStep */, 0xDD2F, 25, 0x71, 0xFF),
    /* 24 */ Step(nullptr /* MeasureCommandMarginStep */, 0xDD3A, 39, 0x31, 0xFF),
    /* 25 */ Step(nullptr /* ApplyCommandRateStep */, 0xDD3D, 60, 0x31, 0xFF),
    /* 26 */ Step(nullptr /* TrainCommandLateStep */, 0xDD3E, 45, 0x71, 0xFF),
    /* 27 */ Step(nullptr /* MeasureCommandMarginStep */, 0xDD3A, 41, 0x71, 0xFF),
    /* 28 */ Step(nullptr /* OptimiseCommandDriveStep */, 0xDD4F, 42, 0x71, 0xFF),
    /* 29 */ Step(nullptr /* OptimiseCommandSlewStep */, 0xDD4E, 40, 0x71, 0xFF),
    /* 30 */ Step(nullptr /* ShiftCommandClockStep */, 0xDD53, 46, 0x71, 0xFF),
    /* 31 */ Step(StepEstimatePowerSavings, 0xDD49, 36, 0x31, 0xFF),
    /* 32 */ Step(nullptr /* OptimiseDramDriveStrengthStep */, 0xDD46, 27, 0x71, 0xFF),
    /* 33 */ Step(nullptr /* OptimiseTerminationStep */, 0xDD30, 28, 0x71, 0xFF),
    /* 34 */ Step(nullptr /* OptimiseTxDriveStep */, 0xDD32, 29, 0x71, 0xFF),
    /* 35 */ Step(nullptr /* OptimiseTxDriveFineStep */, 0xDD32, 30, 0x71, 0xFF),
    /* 36 */ Step(nullptr /* OptimiseRxTerminationStep */, 0xDD35, 32, 0x71, 0xFF),
    /* 37 */ Step(nullptr /* OptimiseTxLaneFieldStep */, 0xDD45, 31, 0x71, 0xFF),
    /* 38 */ Step(nullptr /* OptimiseRxRankCodeStep */, 0xDD36, 33, 0x71, 0xFF),
    /* 39 */ Step(nullptr /* OptimiseRxLaneFieldsStep */, 0xDD37, 34, 0x71, 0xFF),
    /* 40 */ Step(StepRecenterComps, 0xDD41, 35, 0x71, 0xFF),
    /* 41 */ Step(ApplyDramVendorDateWorkaround, 0xDD4D, 61, 0x31, 0xFF),
    /* 42 */ Step(nullptr /* ReduceRoundtripLatencyStep */, 0xDD3F, 47, 0x71, 0xFF),
    /* 43 */ Step(nullptr /* OptimiseTurnaroundTimingsStep */, 0xDD40, 48, 0x71, 0xFF),
    /* 44 */ Step(nullptr /* CentreWriteVrefAcrossTimingStep */, 0xDD3B, 43, 0x71, 0xFF),
    /* 45 */ Step(nullptr /* CentreReadVoltageRepeatStep */, 0xDD3C, 44, 0x71, 0xFF),
    /* 46 */ Step(nullptr /* TrainWriteBitDeskewStep */, 0xDD38, 37, 0x71, 0xFF),
    /* 47 */ Step(nullptr /* ShiftAmpleReadBytesStep */, 0xDD39, 38, 0x71, 0xFF),
    /* 48 */ Step(nullptr /* CentreReceiveEnableStep */, 0xDD47, 49, 0x71, 0xFF),
    /* 49 */ Step(CheckRankMarginsStep, 0xDD58, 73, 0x31, 1),
    /* 50 */ Step(nullptr /* MeasureRankMargins */, 0xDD44, 51, 0x31, 0xFF),
    /* 51 */ Step(StepEstimatePowerSavings, 0xDD49, 36, 0x31, 0xFF),
    /* 52 */ Step(ProgramModeRegisterShadows, 0xDD48, 76, 0x31, 0xFF),
    /* 53 */ Step(ProgramActivateLimitControl, 0xDD51, 63, 0x31, 0xFF),
    /* 54 */ Step(FinishControllerSetup, 0xDD50, 62, 0x31, 0xFF),
    /* 55 */ Step(SaveTrainedData, 0xDD42, 50, 0x31, 0xFF),
    /* 56 */ Step(RestoreRegisterImage, 0xDD43, 53, 0x3E, 0xFF),
    /* 57 */ Step(InitializeDram, 0xDD26,  9, 0x32, 0xFF),
    /* 58 */ Step(StepPrepareRestoredChannels, 0xDD70, 55, 0x3C, 0xFF),
    /* 59 */ Step(RestoreSequenceControlAndWait, 0xDD71, 56, 0x3E, 0xFF),
    /* 60 */ Step(TestMemoryStep, 0xDD5B, 58, 0x21, 0xFF),
    /* 61 */ Step(ZeroMemoryStep, 0xDD5C, 59, 0x33, 0xFF),
    /* 62 */ Step(ReportDimmPowerToMailbox, 0xDD61, 65, 0x3F, 0xFF),
    /* 63 */ Step(PerformModeHandshake, 0xDD5A, 64, 0x3F, 0xFF),
    /* 64 */ Step(StepInvokeTrustedExecutionHook, 0xDD60, 57, 0x27, 0xFF),
    /* 65 */ Step(FinishMemoryInit, 0xDD5D, 66, 0x3F, 0xFF),
};
