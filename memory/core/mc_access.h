// Memory-controller register access: every controller register is an offset in the
// controller's register block (McRegisterBase) and is reached through the platform's
// memory-mapped slots; reads and writes are counted in the results. Beside the accessors
// stand the controller-relative delay, the compensation cycle, the two DDR command
// helpers, the presence checks of the training code and small arithmetic helpers.
#pragma once

#include "pi/types.h"

struct MemInitContext;
struct MemInitResults;

// Register offsets used by the helpers below.
constexpr UINT32 McDelayCounterRegister = 0x4340;  // read for short delays
constexpr UINT32 McDdrCommandRegister = 0x5060;
constexpr UINT32 McDdrCommandStatusRegister = 0x5074;  // bit 8: command busy
constexpr UINT32 McCompensationRegister = 0x5F08;      // bit 8: compensation update, self-clearing
constexpr UINT32 McCompensationStart = 1u << 8;
constexpr UINT32 HpetMainCounterOffset = 0xF0;         // from HpetBase

// Offset of byte-lane register `Register` (0x00 to 0xFF) of a lane: ((channel + 2 x lane)
// << 8) | register for lanes 0 to 8 (lane 8 is the check-bit lane); lane 9 or more gives
// the channel broadcast copy 0x3000 + 0x100 x channel + register.
constexpr UINT32 DataLaneBroadcast = 9;
constexpr UINT32 DataLaneOffset(UINT32 Channel, UINT32 Lane, UINT32 Register) {
  return Lane < DataLaneBroadcast ? (((Channel + 2 * Lane) << 8) | Register) : 0x3000 + 0x100 * Channel + Register;
}
static_assert(DataLaneOffset(1, 8, 0x6C) == 0x116C);
static_assert(DataLaneOffset(1, DataLaneBroadcast, 0x80) == 0x3180);

// Delays below this many counts are made of controller register reads.
constexpr UINT32 DelayTicksRegisterReadLimit = 120;

UINT32 WriteMcRegister32(MemInitContext *Context, UINT32 Offset, UINT32 Value);
UINT64 WriteMcRegister64(MemInitContext *Context, UINT32 Offset, UINT32 Low, UINT32 High);
UINT8 WriteMcRegister8(MemInitContext *Context, UINT32 Offset, UINT8 Value);
UINT32 ReadMcRegister32(MemInitContext *Context, UINT32 Offset);
UINT64 ReadMcRegister64(MemInitContext *Context, UINT32 Offset);

// Waits Ticks HPET counts: below 120, (Ticks + 1) / 2 reads of register 0x4340; from 120
// on, polling of the HPET main counter (a wrapping target is handled).
void DelayTicks(MemInitContext *Context, UINT32 Ticks);

// One compensation update of the DDR I/O: 0, or 1 when bit 8 of 0x5F08 never cleared.
UINT32 RunCompensationCycle(MemInitContext *Context);
// Writes 0x10200 to 0x5060, then waits 24 counts.
void IssueDdrCommand10200(MemInitContext *Context);
// Writes 0x200 to 0x5060 and waits for bit 8 of 0x5074 to clear: 0, or 1 on time-out.
UINT32 IssueDdrCommand200AndWait(MemInitContext *Context);

// StepResult 0, or 33 (no controller), 15 (channel absent or out of range), 14 (DIMM
// absent or out of range).
UINT32 CheckDimmPresence(MemInitContext *Context, UINT32 Channel, UINT32 Dimm);

// PCI 0:0.0 register read through the index/data ports named at MemoryConfig 0xB0/0xB2.
UINT32 ReadPciConfigViaPorts(MemInitContext *Context, UINT32 Register);

// Exported memory operations (the platform may call them after the context is gone:
// they use nothing but their arguments). The channel is not bounded: pass 0 or 1.
UINT8 EFIAPI IsChannelPopulated(const MemInitResults *Results, UINT8 Channel);
// Copies bit FieldWidth-1 of Value into bits FieldWidth..TargetWidth-1 (a TargetWidth
// above 8 counts as 8; FieldWidth 0 or at least TargetWidth leaves Value as it is).
UINT8 EFIAPI SignExtendField(UINT8 Value, UINT8 FieldWidth, UINT8 TargetWidth);

// Value << Shift for 1..31, Value >> -Shift (logical) for -31..0, 0 otherwise.
UINT32 ShiftBySigned(UINT32 Value, INT8 Shift);
// Index of the highest set bit plus 1; 0 for 0 and for 0xFFFFFFFF.
UINT8 BitLength(UINT32 Value);
// 1-based position of the first byte equal to Value among Count, 0 when absent.
UINT8 FindByteIndex(UINT8 Value, const UINT8 *Bytes, UINT8 Count);
// About 10 x log8 (Value).
UINT32 ApproxLog8Times10(UINT32 Value);
// In-place bubble sort, largest first.
void SortDescendingU32(UINT32 *Values, UINT8 Count);
UINT8 CountSetBits(UINT32 Value);
// Largest power of two not above Value; 0 for 0.
UINT32 PowerOfTwoFloor32(UINT32 Value);
