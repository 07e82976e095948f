// Commands to the DRAM devices. DDR3 and DDR4 mode-register sets and ZQ calibration go
// through the channel's command queue: one 64-bit entry per rank, run by the test
// engine's sequencer, with JEDEC address mirroring on the odd rank of a mirrored DIMM.
// LPDDR3 mode-register writes and reads, and the DDR4 per-DRAM MR6 write, go through the
// channel's direct command register and its busy bit. Every operation waits for its
// command to complete before it returns. Beside them: the DDR4 MR6 VrefDQ code
// conversions.
#pragma once

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;
struct DimmState;

// ---- Controller registers (channel registers + 0x400 x channel unless noted) --------------------
constexpr UINT32 DramCommandChannelStride = 0x400;
constexpr UINT32 CmdQueueResetRegister = 0x41C0;    // written 16 before the queue is loaded
constexpr UINT32 CmdQueueResetValue = 16;
constexpr UINT32 CmdQueueEntryRegister = 0x41C8;    // 64-bit; each write appends one entry
constexpr UINT32 CmdQueueControlRegister = 0x419C;  // bits 16-18 entries - 1, bits 0-2 sequence type
constexpr UINT32 CmdQueueControlConstant = 0x30000080;
constexpr UINT32 CmdQueueStartRegister = 0x41D0;    // written 1 to start the queue
constexpr UINT32 TestSequenceControlRegister = 0x48A8;  // + 8 x channel; low word used
constexpr UINT32 TestSequenceControlStride = 8;
constexpr UINT32 TestModeRegister = 0x48B8;             // + 4 x channel; mode byte
constexpr UINT32 TestModeStride = 4;
constexpr UINT8 TestModeIdle = 4;
constexpr UINT8 TestModeRunCommandQueue = 5;
constexpr UINT32 TestGlobalStatusRegister = 0x4804;  // global: bit c error, bit 16 + c done
constexpr UINT32 DirectCommandRegister = 0x4214;     // bit 31 busy
constexpr UINT32 DirectCommandBusy = 1u << 31;
constexpr UINT32 ModeRegisterReadDataRegister = 0x4218;  // one byte per DQ byte group
constexpr UINT32 ModeRegisterHoldRegister = 0x401C;      // bit 15 held during a write with hold
constexpr UINT32 ModeRegisterHoldBit = 1u << 15;
constexpr UINT32 CommandMachineRegister = 0x43D0;        // bit 0 busy
constexpr UINT32 CommandMachineBusy = 1u << 0;
constexpr UINT32 CommandMachineKickRegister = 0x4FD0;    // global; written 1

// Every function that takes a channel returns 2 (StepBadParameter) for a channel above 1
// and then sends nothing.

// ---- Command-queue entries -------------------------------------------------------------------------
// Command codes of entry bits 40-43 (WE_n, CAS_n, RAS_n, ACT_n as levels).
constexpr UINT8 CmdCodeDdr3ModeRegisterSet = 0x0;
constexpr UINT8 CmdCodeDdr4ModeRegisterSet = 0x8;
constexpr UINT8 CmdCodeDdr3ZqCalibration = 0x6;
constexpr UINT8 CmdCodeDdr4ZqCalibration = 0xE;

// Types of a ZQ calibration.
constexpr UINT8 ZqCalibrationInitial = 0;
constexpr UINT8 ZqCalibrationLong = 1;
constexpr UINT8 ZqCalibrationShort = 2;
constexpr UINT8 ZqCalibrationReset = 3;

constexpr UINT8 Lpddr3ZqModeRegister = 10;
constexpr UINT8 Lpddr3ResetModeRegister = 63;
constexpr UINT8 Lpddr3ModeRegister0 = 0;
constexpr UINT8 LpddrModeRegisterReadBytes = 4;  // bytes a mode-register read returns

// Returns (Bank << 24) | Value after JEDEC address mirroring: A3/A4, A5/A6, A7/A8 and
// BA0/BA1 swapped; on DDR4 also A11/A13, and BG0/BG1 when the DIMM is x8.
UINT32 MirrorRankAddress(const MemInitContext *Context, const DimmState *Dimm, UINT8 Bank, UINT32 Value);

// Loads the channel's command queue with one entry per rank selected by both RankMask
// and the channel's rank mask (rank r gets Values[r / 2]), runs it and waits for the
// engine. 0 on completion; 1 when no rank was selected or the engine reported an error
// on the channel; 18 when the engine reported neither within the test-engine allowance.
// SequenceType 0 runs as 3.
StepResult IssueMrsCommands(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT8 CommandCode, UINT8 Bank,
                            const UINT16 *Values, UINT8 SequenceType);

// Mode-register set of register ModeRegister to the ranks of RankMask that the channel
// has; rank r gets Values[r / 2] (one value per DIMM). As IssueMrsCommands.
StepResult IssueMrsToRanks(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT8 ModeRegister,
                           const UINT16 *Values);

// As IssueMrsToRanks with one value for the selected ranks of the channel (DIMM 0 when
// rank 0 or 1 is selected, DIMM 1 when rank 2 or 3 is).
StepResult IssueMrsSameValue(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT8 ModeRegister,
                             UINT16 Value);

// ZQ calibration of Type on every populated channel of ChannelMask. 0, the result of
// the first command that failed (nothing more is sent after it), or 2 for an unknown
// type (nothing sent).
StepResult IssueZqCalibration(MemInitContext *Context, UINT8 ChannelMask, UINT8 Type);

// LPDDR3 mode-register write through the direct command register (Reset: the MR63
// command type; Hold: 0x401C bit 15 held while it runs). 0, or 18 when the register
// stays busy.
StepResult WriteLpddr3ModeRegister(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Address, UINT8 Data,
                                   UINT8 Reset, UINT8 Hold);

// LPDDR3 mode-register read: four bytes, one per DRAM byte, in the DRAM's bit order (the
// board's byte-lane and bit maps undo the controller's DQ order). 0, or 18 when the
// register stays busy (the bytes are then 0).
StepResult LpddrModeRegisterRead(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Address, UINT8 *Out);

// Waits for the DDR command in flight, lets every populated channel's command machine
// drain and kicks them. 0; 1 when the first controller command times out; 18 when a
// command machine stays busy.
StepResult DrainCommandQueuesAndKick(MemInitContext *Context);

// DDR4 per-DRAM MR6 write of Value to the byte lanes of LaneMask (9 bits) of a rank.
// 0, or 18 when the register stays busy.
StepResult IssueDramCommand(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT16 Value, UINT16 LaneMask);

// DDR4 MR6 VrefDQ codes (bits 6:0, bit 6 = range 2). The offset is clamped to -35..36:
// range 1 for offset + 13 >= 0 (code 0 to 49), else range 2 ((offset + 36) | 0x40).
UINT8 EncodeVrefDqOffset(INT32 Offset);
// Range 2: (code & 0x3F) - 36; range 1: min(code, 50) - 13.
INT32 DecodeVrefDqCode(UINT8 Code);
