// Mode-register values and DRAM termination. One builder per mode register and DRAM
// type computes the word of each DIMM from the selected profile's timing set of the
// channel, the DIMM facts, the board's termination tables and a few options, stores it
// in the RankState of both ranks of the DIMM and issues it to the channel. Once the
// words are valid (after the first full DRAM initialisation, or restored on a fast
// boot) the builders reissue the stored words, so that what training changed in
// RankState survives a re-initialisation. The LPDDR3 mode registers are written here
// too, with direct mode-register writes.
#pragma once

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

// ---- Termination tables ---------------------------------------------------------------------
// Entries give resistances in ohms: 0 off, 255 high impedance. A DDR4 entry has three
// bytes {RTT_WR, RTT_NOM, RTT_PARK}, a DDR3 or LPDDR3 entry two {RTT_WR, RTT_NOM}.
constexpr UINT8 OdtOhmsOff = 0;
constexpr UINT8 OdtOhmsHighZ = 255;
constexpr UINT8 OdtRttWr = 0;    // byte index in an entry
constexpr UINT8 OdtRttNom = 1;
constexpr UINT8 OdtRttPark = 2;  // DDR4 only
constexpr UINT8 Ddr4OdtEntrySize = 3;
constexpr UINT8 Ddr3OdtEntrySize = 2;

// Population configuration of a channel: 0 one DIMM single rank, 1 one DIMM dual rank,
// 2 two DIMMs 1 + 1, 3 1 + 2, 4 2 + 1, 5 2 + 2 ranks (DIMM 0 first).
constexpr UINT8 OdtConfigCount = 6;
constexpr UINT8 OdtConfigNone = 0xFF;

// The channel's population configuration from its DIMM count and the DIMMs' rank
// counts; OdtConfigNone for any other case.
UINT8 GetOdtConfiguration(const MemInitContext *Context, UINT8 Channel);

// The termination entry of a board slot (0 or 1) for a configuration, or null.
const UINT8 *GetDdr4OdtEntry(const MemInitContext *Context, UINT8 Slot, UINT8 Configuration);
const UINT8 *GetDdr3OdtEntry(const MemInitContext *Context, UINT8 Slot, UINT8 Configuration);
// The entry of a DIMM of a channel (the DIMM number is the slot): the DDR4 table for
// DDR4, the DDR3/LPDDR3 table otherwise; null when the board or population has none.
const UINT8 *GetDimmOdtEntry(const MemInitContext *Context, UINT8 Channel, UINT8 Dimm);

// ---- Termination encoders -------------------------------------------------------------------
// Each takes the ohms and the current mode-register word and returns the word with its
// field replaced.
// MR2 A11:A9: 120 -> 1, 240 -> 2, 255 -> 3, 80 -> 4, anything else 0.
UINT16 EncodeDdr4RttWr(UINT16 Ohms, UINT16 Value);
// MR1 A10:A8: 60 -> 1, 120 -> 2, 40 -> 3, 240 -> 4, 48 -> 5, 80 -> 6, 34 -> 7, else 0.
UINT16 EncodeDdr4RttNom(UINT16 Ohms, UINT16 Value);
// MR5 A8:A6, the mapping of RTT_NOM.
UINT16 EncodeDdr4RttPark(UINT16 Ohms, UINT16 Value);
// MR1 A9, A6, A2: 0 none; 60 A2; 120 A6; 40 A6 A2; 20 A9; 30 A9 A2; anything else all three.
UINT16 EncodeDdr3RttNom(UINT16 Ohms, UINT16 Value);
// MR2 A10:A9 (dynamic ODT): RTT_WR / 60 when it is at most 120 and a multiple of 60, else 0.
UINT16 EncodeDdr3RttWr(UINT16 Ohms, UINT16 Value);

// ---- Mode-register fields -------------------------------------------------------------------
constexpr UINT16 MrDllReset = 1u << 8;          // MR0 A8
constexpr UINT16 MrOutputDisable = 1u << 12;    // MR1 A12 (Qoff)
constexpr UINT16 Ddr4MrDllEnable = 1u << 0;     // MR1 A0
constexpr UINT16 Ddr3MrPrechargePdDllOn = 1u << 12;  // MR0 A12
constexpr UINT16 Ddr3MrAutoSelfRefresh = 1u << 6;    // MR2 A6
constexpr UINT16 Ddr3MrSelfRefreshTemp = 1u << 7;    // MR2 A7
constexpr UINT16 Ddr4MrAutoSelfRefresh = 3u << 6;    // MR2 A7:A6
constexpr UINT16 Ddr4MrMr4A3 = 1u << 3;              // MR4 A3
constexpr UINT16 Ddr4MrOdtInputBufferPd = 1u << 5;   // MR5 A5
constexpr UINT16 Ddr4MrVrefDqTraining = 1u << 7;     // MR6 A7

// ---- Builders ----------------------------------------------------------------------------------
// Each returns 0, or the first non-zero result of a channel: 1 when a DIMM has no
// termination entry or the command failed, 3 for a CAS latency without a code (DDR4, or
// a DDR3 CL outside 4 to 19), 13 for a tWR without a code, 29 for a DDR4 tWR that is not
// twice tRTP. The builders stop at the first failing channel; earlier channels keep what
// they were sent.
// DDR3, run in the order MR2, MR3, MR1, MR0.
StepResult ProgramDdr3Mr2(MemInitContext *Context);
StepResult ProgramMr3Zero(MemInitContext *Context);
StepResult ProgramDdr3Mr1(MemInitContext *Context, UINT8 OutputDisable);
StepResult ProgramDdr3Mr0(MemInitContext *Context);
// DDR4, run in the order MR3, MR6, MR5, MR4, MR2, MR1, MR0.
StepResult ProgramDdr4Mr6(MemInitContext *Context, UINT8 TccdLCode, UINT8 KeepTraining);
StepResult ProgramDdr4Mr5(MemInitContext *Context);
StepResult ProgramDdr4Mr4(MemInitContext *Context);
StepResult ProgramDdr4Mr3(MemInitContext *Context, UINT8 WriteCommandLatency);
StepResult ProgramDdr4Mr2(MemInitContext *Context);
StepResult ProgramDdr4Mr1(MemInitContext *Context, UINT8 OutputDisable);
StepResult ProgramDdr4Mr0(MemInitContext *Context);

// ---- LPDDR3 --------------------------------------------------------------------------------------
constexpr UINT32 Lpddr3OnceRegister = 0x1C20;  // + 0x100 x channel, bits 4-5
constexpr UINT32 Lpddr3OnceStride = 0x100;
constexpr UINT8 Lpddr3Mr1Value = 0x43;
constexpr UINT8 Lpddr3Mr3Value = 0x01;
constexpr UINT8 Lpddr3Mr11HighRate = 4;
constexpr UINT8 Lpddr3Mr2WriteLatencySetB = 0x40;
constexpr UINT8 Lpddr3ModeRegister11 = 11;

// Step id 13: ZQ calibration, then MR2, MR1, MR3 and MR11 of every rank; the one-time
// register writes; marks the words valid. 22 above 2133 MT/s, 18 on a write time-out.
StepResult WriteLpddr3ModeRegs(MemInitContext *Context);
