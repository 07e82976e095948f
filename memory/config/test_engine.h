// The controller's test engine: per channel it runs a programmed sequence of write and
// read bursts over an address range with data from the pattern buffer (and optionally a
// command/address pattern), compares what it reads back and reports errors per channel,
// byte lane and data bit. These functions load the pattern stores, set up a test, run it
// and collect the failing channels; the lane and bit flags are left for the callers.
#pragma once

#include "memory/step_result.h"
#include "memory/test_engine.h"
#include "pi/types.h"

struct MemInitContext;

// ---- Registers (offsets in the controller block) ---------------------------------------------
constexpr UINT32 TestControlRegister = 0x4800;       // bit 0 start, bit 1 stop, bit 2 clear errors
constexpr UINT32 TestStatusRegister = 0x4804;        // bit ch errors, bit 16 + ch finished
constexpr UINT32 TestResetGateRegister = 0x4D98;     // 2 around the stop pulse of a reset
constexpr UINT32 TestSubSequenceBase = 0x4808;       // + 40 ch + 4 j
constexpr UINT32 TestSubSequenceStride = 40;
constexpr UINT32 TestSequenceConfigBase = 0x48A8;    // 64-bit, + 8 ch
constexpr UINT32 TestSequenceByteBase = 0x48B8;      // byte, + 4 ch
constexpr UINT32 TestStartAddressBase = 0x48D8;      // 64-bit, + 8 ch
constexpr UINT32 TestEndAddressBase = 0x48E8;        // 64-bit, + 8 ch
constexpr UINT32 TestAddressOrderBase = 0x4908;      // + 4 ch
constexpr UINT32 TestAddressUpdateBase = 0x4910;     // 64-bit, + 8 ch
constexpr UINT32 TestRankMapBase = 0x4930;           // + 4 ch
constexpr UINT32 TestLoopCountBase = 0x49A0;         // + 4 ch
// Per-channel registers (+ 0x400 ch).
constexpr UINT32 TestChannelStride = 0x400;
constexpr UINT32 TestChannelControl = 0x4100;
constexpr UINT32 TestDataSeedA = 0x4108;             // three words
constexpr UINT32 TestDataSeedB = 0x4114;             // three words
constexpr UINT32 TestDataSelect = 0x4138;
constexpr UINT32 TestChannelClear4144 = 0x4144;
constexpr UINT32 TestCommandPatternEnable = 0x4198;
constexpr UINT32 TestCommandGenerator = 0x41A0;
constexpr UINT32 TestCommandSeed0 = 0x41A4;
constexpr UINT32 TestCommandSeed1 = 0x41A8;
constexpr UINT32 TestCommandSeed2 = 0x41AC;
constexpr UINT32 TestCommandSelect = 0x41BC;
constexpr UINT32 TestCommandConfig = 0x41C0;
constexpr UINT32 TestCommandEntryPort = 0x41C8;      // 64-bit
constexpr UINT32 TestPatternControl = 0x4200;
constexpr UINT32 TestPatternWriteIndex = 0x4290;
constexpr UINT32 TestPatternWritePlane = 0x4294;
constexpr UINT32 TestPatternWriteData0 = 0x429C;
constexpr UINT32 TestPatternWriteData1 = 0x42A0;
constexpr UINT32 TestLaneErrorCounter = 0x4300;      // + 4 lane, bits 0-22
constexpr UINT32 TestErrorControl = 0x4330;
constexpr UINT32 TestErrorClear4334 = 0x4334;        // byte
constexpr UINT32 TestErrorClear4338 = 0x4338;        // 64-bit
constexpr UINT32 TestDataBitErrorsLow = 0x4340;      // data bits 0-31
constexpr UINT32 TestDataBitErrorsHigh = 0x4344;     // data bits 32-63
constexpr UINT32 TestCheckBitErrors = 0x4348;        // bits 0-7
constexpr UINT32 TestLaneErrors = 0x434C;            // bits 0-8, one per byte lane
constexpr UINT32 TestErrorCounterSelect = 0x4360;    // + 4 lane: what the lane's counter counts
constexpr UINT32 TestErrorCounterSelectAll = 0x4F60; // + 4 lane: the same slot of channel index 3
constexpr UINT32 TestFirstTurnaround = 0x400C;

constexpr UINT32 TestPatternEntryCount = 4096;
constexpr UINT32 TestPatternPlaneCount = 8;
constexpr UINT32 TestSequenceHighWord = 2;
constexpr UINT32 TestSequenceRankMapBit = 1u << 11;
constexpr UINT32 TestSequenceEnableBit = 1u << 12;
constexpr UINT32 TestSequenceResetBit = 1u << 13;
constexpr UINT32 TestDataSelectValue = 0x0A010102;

// ---- Codes -----------------------------------------------------------------------------------
// Line count of a sub-sequence: n | 0x80 up to 127, else BitLength (n - 1).
UINT8 TestLineCountCode(UINT32 Lines);
// Address-update interval: n with the linear flag up to LinearMax, else BitLength (n - 1).
// Returns the field value; *Linear receives the flag.
UINT32 TestIntervalCode(UINT32 Interval, UINT32 LinearMax, BOOLEAN *Linear);
// Pattern-buffer advance interval: n | 0x40 up to 63, else BitLength (n - 1).
UINT16 TestAdvanceIntervalCode(UINT32 Interval);

// ---- Pattern stores --------------------------------------------------------------------------
// Pattern buffer entries 0..61 and the data pattern seeds of every populated channel.
void InitTestPatterns(MemInitContext *Context);
// Word i of the seeds to 0x4114 + 4i and 0x4108 + 4i of every populated channel.
void WritePatternTable(MemInitContext *Context, UINT32 Seed0, UINT32 Seed1, UINT32 Seed2);
// One entry from a byte pattern read through an index list: data bit j of word w of plane
// p is bit p of Pattern[Index[(32w + j) mod ListLength]]. A list length of 0 writes nothing.
void LoadPatternBuffer(MemInitContext *Context, const UINT8 *Pattern, const UINT8 *Index, UINT8 ListLength,
                       UINT32 Entry);
// EntryCount consecutive entries from two 32-bit masks, rotated left by one per entry.
void LoadPatternBufferFromMasks(MemInitContext *Context, UINT32 MaskA, UINT32 MaskB, UINT32 EntryCount,
                                UINT32 FirstEntry);
// The command/address pattern of one channel: the pins whose position mod Period equals
// Phase carry bit 0 of the entry number (the victim), the others bit 1. A period of 0 has
// no victim.
void ProgramCommandPattern(MemInitContext *Context, UINT8 Channel, UINT8 Period, UINT8 Phase);

// ---- Set-up ----------------------------------------------------------------------------------
// Writes what is given (any pointer may be null): start and end address, the address order
// word (order bytes and three 4-entry order tables) and the address update word (intervals
// and increments, indexed by TestAxis*). A partly given word is merged into what the
// register holds.
void ProgramTestAddressing(MemInitContext *Context, UINT8 Channel, const TestAddress *Start, const TestAddress *End,
                           const UINT8 *Order, const UINT32 *Intervals, const UINT16 *Increments,
                           const UINT8 *OrderTable0, const UINT8 *OrderTable1, const UINT8 *OrderTable2);
// A complete test on the channels of ChannelMask (the others get their sequence switched
// off), then a short ZQ calibration of those channels. Burst->AdvanceInterval is replaced
// by its code. Returns 2 for an unknown kind (nothing written), else the result of the
// ZQ calibration.
StepResult SetUpTest(MemInitContext *Context, UINT8 ChannelMask, UINT8 Kind, UINT32 Lines, UINT8 LoopExponent,
                     const TestAddressDescriptor *Descriptor, UINT8 ErrorMode, TestBurstSpec *Burst,
                     UINT8 CommandPattern, UINT32 Wait);
// The three fixed set-ups of training (128 lines); each leaves its run mode in the
// results' TestRunMode byte.
StepResult SetUpCommandPatternTest(MemInitContext *Context, UINT8 ChannelMask, UINT8 LoopExponent, UINT8 ErrorMode);
StepResult SetUpDataPatternTest(MemInitContext *Context, UINT8 ChannelMask, UINT8 LoopExponent, UINT8 ErrorMode);
StepResult SetUpSweepTest(MemInitContext *Context, UINT8 ChannelMask);
// Maps the ranks of RankMask that the channel has onto logical test ranks 0, 1, ...:
// 1 << Channel, or 0 when none (the rank map is then switched off).
UINT8 MapRanksForTest(MemInitContext *Context, UINT8 Channel, UINT8 RankMask);
// Stops the engine and resets the sequences of the channels of the mask.
void ResetTestEngine(MemInitContext *Context, UINT8 ChannelMask);
// A walk over one whole rank for the memory clear and the memory test. On the first call
// (*FirstCall == 1) the constant parts are programmed and *FirstCall is cleared; when the
// rank is in the results' rank mask, the end address and the row interval follow the
// rank's DIMM geometry.
void SetUpTestForRankGeometry(MemInitContext *Context, TestAddressDescriptor *Descriptor, UINT8 Rank,
                              UINT8 *FirstCall);
// The 18-bit row field (bits 24-41) of the channel's end address: the last row of a walk
// over a whole rank, which may lie beyond the 16-bit row of TestAddress (a 16 Gb x8 DDR4
// rank has 131072 rows).
void ProgramTestEndRow(MemInitContext *Context, UINT8 Channel, UINT32 Row);

// ---- Run -------------------------------------------------------------------------------------
// Runs the set-up test (one or more runs by RunMode, see TestRunMode) and returns the
// channels of the mask whose error bit is set after the last run. ClearErrors clears the
// error state on the first run; a non-zero ResetOverride resets the DDR I/O with that lane
// override mode. A channel that does not finish within 20000 time-stamp units counts as
// failing, and no further run is started.
UINT8 RunTestAndCollect(MemInitContext *Context, UINT8 ChannelMask, UINT8 RunMode, UINT8 ClearErrors,
                        UINT8 ResetOverride);

// ---- Helper ----------------------------------------------------------------------------------
// Splits a 16-bit command descriptor: the address keeps bits 0-9 of Address and takes A10
// and A11-A13 from the descriptor; the bank is bits 7-9; the command is bits 0-2 reversed.
void SplitCommandDescriptor(UINT16 Descriptor, UINT16 Address, UINT16 *AddressOut, UINT8 *BankOut,
                            UINT8 *CommandOut);
