// DRAM reset and JEDEC initialisation of every populated channel: the DDR I/O reset and
// ready wait, the DRAM reset with its timed waits, clock enable, the mode registers in the
// order the DRAM's standard prescribes, ZQ calibration and, on DDR4, VrefDQ. On warm reset
// and S3 resume the DRAM keeps its contents and the restored channels are only prepared.
#pragma once

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

// ---- Controller registers -----------------------------------------------------------------
constexpr UINT32 DramResetStartRegister = 0x4D90;  // written 15 at the start of a DRAM reset
constexpr UINT32 DramInitActiveRegister = 0x4D94;  // 15 while the DRAM is initialised, 0 after
constexpr UINT32 DramInitRankBits = 15;
constexpr UINT32 DramControlRegister = 0x5030;     // bit 22 clock enable, bit 3 cleared for LPDDR3
constexpr UINT32 DramClockEnableBit = 1u << 22;
constexpr UINT32 DramControlLpddr3ClearBit = 1u << 3;
constexpr UINT32 DramRankEnableRegister = 0x4190;  // + 0x400 x channel; bits 16-19 the channel's ranks
constexpr UINT32 DramRankEnableShift = 16;
constexpr UINT32 DramChannelStride = 0x400;
constexpr UINT32 DramOnceRegister = 0x1C20;        // + 0x100 x channel; bits 4-5 after the first init
constexpr UINT32 DramOnceStride = 0x100;
constexpr UINT32 DramOnceBits = (1u << 4) | (1u << 5);
// Restored channels (+ 0x400 x channel).
constexpr UINT32 RestoredChannelRegister = 0x4254;  // bit 4
constexpr UINT32 RestoredChannelBit = 1u << 4;
constexpr UINT32 RestoredLpddr3Register = 0x4224;
constexpr UINT32 RestoredLpddr3Value = 0x06060606;
constexpr UINT32 RestoredDdr4Register = 0x4228;
constexpr UINT32 RestoredDdr4Value = 0x02020202;

// Levels of the DRAM reset line (host services slot 43).
constexpr UINT32 DramResetReleased = 1;
constexpr UINT32 DramResetAsserted = 0;

// Waits in DelayTicks counts (24 per microsecond).
constexpr UINT32 DelayTicksPerMicrosecond = 24;
constexpr UINT32 DramResetHoldUs = 200;         // first initialisation
constexpr UINT32 DramResetHoldRepeatUs = 1;     // every later one
constexpr UINT32 DramResetToClockTicks = 12000; // 500 us
constexpr UINT32 Lpddr3ClockToResetTicks = 4800;  // 200 us

// LPDDR3 reset write (MR63) and the command queued before it once command/address
// training has run: descriptor 27 at address 0 (command code 6, bank 0, A11 and A12).
constexpr UINT8 Lpddr3ResetData = 0xFC;
constexpr UINT16 Lpddr3PreResetDescriptor = 27;

// Step ids 9 (entries 8 and 57). Brings the DRAM devices from reset to a programmed
// state; also called whenever training needs the DRAM re-initialised. The first call
// computes the mode registers and marks them valid, every later one reissues the stored
// words with the short reset hold.
StepResult InitializeDram(MemInitContext *Context);

// DDR3 and DDR4 reset: reset line pulse with its hold (and the profile's DRAM voltage on
// the first reset), 500 us to clock enable, the channels' ranks into 0x4190.
void ResetDramDdr3Ddr4(MemInitContext *Context);
// LPDDR3 reset: clock enable, the channels' ranks into 0x4190, 200 us, then MR63 to every
// rank (after command/address training preceded by the queued command). 0, or the first
// failing mode-register write's result.
StepResult ResetDramLpddr3(MemInitContext *Context);

// Step id 55 (entry 58, warm reset and S3 resume): prepares the restored channels, whose
// DRAM kept its contents. 0.
StepResult StepPrepareRestoredChannels(MemInitContext *Context);
