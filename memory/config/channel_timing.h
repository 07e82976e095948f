// Channel timing programming: packs the selected profile's timing set of each populated
// channel into the controller's channel timing registers (channel stride 0x400), derives
// the read/write turnaround words, applies the two-DIMM command spacing, and offers the
// field-level write layer through which training later moves single timing fields. The
// register copies live in the channel's part of the RegisterShadow, so every single-field
// write is a read-modify-write of the last value written, without a controller read.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Channel registers (add 0x400 x channel).
constexpr UINT32 McTimingRegister4000 = 0x4000;     // tRCD/tRP, tRAS, tRTP, write-to-precharge
constexpr UINT32 McTimingRegister4004 = 0x4004;     // tFAW, tRRD
constexpr UINT32 McPowerDownTimingRegister = 0x4008;
constexpr UINT32 McTurnaroundRegister0 = 0x400C;    // words 0..3 at 0x400C, 0x4010, 0x4014, 0x4018
constexpr UINT32 McLatencyRegister4070 = 0x4070;
constexpr UINT32 McCommandSpacingRegister = 0x4278;
constexpr UINT32 McChannelTimingStride = 0x400;
// Byte-lane register whose window and mux fields are owned here.
constexpr UINT32 LaneRegister6C = 0x6C;

constexpr UINT32 TurnaroundWordCount = 4;
constexpr UINT32 TurnaroundFieldCount = 16;  // word 0 field 0 first, word 3 field 3 last
constexpr UINT32 TurnaroundFieldCap = 54;
constexpr UINT32 TurnaroundWideFieldCap = 86;  // word 2 field 0, 7 bits wide

// SetChannelTimingField types.
enum ChannelTimingFieldType : UINT8 {
  TimingFieldW0F2 = 0,
  TimingFieldW0F3 = 1,
  TimingFieldW3F2 = 2,
  TimingFieldW3F3 = 3,
  TimingFieldW1F2 = 4,
  TimingFieldW1F3 = 5,
  TimingFieldW2F2 = 6,
  TimingFieldW2F3 = 7,
  TimingFieldCommandSpacing = 8,   // 0x4070 bits 0-2 = (value + 2) mod 8
  TimingField4070Bits8 = 9,        // 0x4070 bits 8-10 = (value + 2) mod 8
  TimingFieldLaneWindowStart = 10, // lane 0x6C bits 14-17 and 21-24, relative, signed
  TimingFieldLaneWindowWidth = 11, // lane 0x6C bits 18-20 and 25-27, relative
  TimingFieldRoundtrip = 12,       // per-rank roundtrip latency, IO latency follows
  TimingFieldW0F0F1 = 13,
  TimingFieldW2F0 = 14,            // DDR3, LPDDR3: also word 2 field 1
  TimingFieldW2F1 = 15,
  TimingFieldW1F0 = 16,            // DDR3, LPDDR3: also word 1 field 1
  TimingFieldW1F1 = 17,
  TimingFieldTypeCount = 18,
};

// AddTurnaroundOffsets kinds.
constexpr UINT8 TurnaroundKindReadToWrite = 8;  // word 0 fields 2-3, word 1 fields 0-3
constexpr UINT8 TurnaroundKindWriteToRead = 9;  // word 3 fields 2-3, word 2 fields 0-3

// Every populated channel: timing registers, turnaround words, power-down timing, 0x4278;
// then the two-DIMM command spacing.
void ProgramChannelTimings(MemInitContext *Context);
// Registers 0x4000, 0x4004 and 0x4070 of one channel (shadow copies kept).
void ProgramChannelTimingRegs(MemInitContext *Context, UINT32 Channel);
// Computes the four turnaround words into the shadow and writes them.
void ComputeTurnaroundTimings(MemInitContext *Context, UINT32 Channel);
// Writes the four shadow turnaround words to 0x400C, 0x4010, 0x4014, 0x4018 in that order.
void WriteTurnaroundRegs(MemInitContext *Context, UINT32 Channel);
// Register 0x4008 of one channel (no shadow copy).
void ProgramPowerDownTimingReg(MemInitContext *Context, UINT32 Channel);

// Clocks by data rate (MT/s). Flag 0: 5 / 6 / 7 / 8; flag 1: Extra + 4 below 1601, 6 (7
// with Extra above 2) below 1868, 7 up to 2133, 8 above.
UINT32 GetClocksByDataRate(UINT32 Flag, UINT32 DataRate, UINT32 Extra);

// Writes one timing field of a channel (types above). With Store non-zero the new register
// value also replaces the shadow copy. Returns StepOk, or StepBadParameter for a channel
// above 1, an unknown type, or a lane above 8 with the lane types 10 and 11 (nothing is
// written then).
UINT32 SetChannelTimingField(MemInitContext *Context, UINT32 Channel, UINT32 Lane, UINT32 Type, INT32 Value,
                             UINT32 Store, UINT32 RankMask);

// Adds Offset to one group of turnaround fields (kind 8 or 9; any other kind does nothing),
// stored, through SetChannelTimingField.
void AddTurnaroundOffsets(MemInitContext *Context, UINT32 Channel, UINT32 Kind, INT32 Offset);

// Raises each of the 16 turnaround maxima to the matching field of every populated
// channel's shadow words; the maxima are not cleared first.
void CollectTurnaroundMaxima(MemInitContext *Context);

// Applies the configuration's turnaround overrides (MemoryConfig 0xE4..0xF3, 0 = keep) to
// every populated channel, writes the words and refreshes the maxima.
void ApplyTurnaroundOverrides(MemInitContext *Context);

// Lane register 0x6C window fields (bits 14-27) from the trained receive-enable delays.
void ProgramByteRankDelayWindow(MemInitContext *Context);
// Lane register 0x6C mux field (bit 7 cleared, bits 8-9) from the receive strobe delays.
void ProgramByteRankMuxField(MemInitContext *Context);
