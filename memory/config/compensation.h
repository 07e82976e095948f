// Compensation of the DDR I/O. The firmware programs targets (0x3A14, 0x3A18), the unit
// runs a cycle against the board's reference resistors (bit 8 of 0x5F08) and reports
// codes (0x3A00..0x3A10); every byte lane adds its own signed offset to those codes
// (lane register 0x68). The RegisterShadow copies of 0x3A14, 0x3A18 and of each channel's
// lane register 0x80 are the base of every target write.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Registers of the compensation unit (controller register block).
constexpr UINT32 CompCodes0Register = 0x3A00;   // data drive pair 0-5 / 9-14, slew 20-24, 26-31
constexpr UINT32 CompCodes1Register = 0x3A04;   // receive termination pair 0-5 / 26-31
constexpr UINT32 CompCodes2Register = 0x3A08;   // command slew 0-5, command drive pair 12-17 / 18-23
constexpr UINT32 CompCodes3Register = 0x3A0C;   // slew 0-5, pair 12-17 / 18-23
constexpr UINT32 CompCodes4Register = 0x3A10;   // slew 0-4, pair 11-16 / 17-22
constexpr UINT32 CompTargetRegister = 0x3A14;   // targets of types 0-4, range bit, code difference
constexpr UINT32 CompSlewTargetRegister = 0x3A18;  // slew targets of types 5-8
constexpr UINT32 CompSlewCodeRegister = 0x3A28;
constexpr UINT32 CompRangeBit = 1u << 3;        // of 0x3A14
constexpr UINT32 CompDifferenceValid = 1u << 10; // of 0x3A14
constexpr UINT32 LaneRangeBit = 1u << 26;       // of lane register 0x80
// Per-channel command offsets (+ 0x100 x channel): bits 0-4 slew, 9-12 and 13-16 drive.
constexpr UINT32 CommandCompOffsetRegisterA = 0x1404;
constexpr UINT32 CommandCompOffsetRegisterB = 0x1A04;

// The type argument of SetCompParamAndRunComp.
enum CompensationType : UINT8 {
  CompReceiveTermination = 0,  // 0x3A14 bits 15-19 -> 0x3A04 bits 0-5
  CompDataDrive = 1,           // 0x3A14 bits 11-14 -> 0x3A00 bits 0-5
  CompCommandDrive = 2,        // 0x3A14 bits 20-23 -> 0x3A08 bits 12-17
  CompDrive3 = 3,              // 0x3A14 bits 24-27 -> 0x3A0C bits 12-17
  CompDrive4 = 4,              // 0x3A14 bits 28-31 -> 0x3A10 bits 11-16
  CompSlew5 = 5,               // 0x3A18 bits 0-4   -> 0x3A00 bits 20-24
  CompCommandSlew = 6,         // 0x3A18 bits 5-9   -> 0x3A08 bits 0-5
  CompSlew7 = 7,               // 0x3A18 bits 10-14 -> 0x3A0C bits 0-5
  CompSlew8 = 8,               // 0x3A18 bits 15-19 -> 0x3A10 bits 0-4
  CompRange = 9,               // range bit: 0x3A14 bit 3 and lane 0x80 bit 26 -> 0x3A04 bits 0-5
};
constexpr UINT8 CompensationTypeCount = 10;

// Mode of ReadCompCode: the first code of a pair, the second, or the larger of the two
// when the first is above 32 and the smaller otherwise.
constexpr UINT8 CompCodeFirst = 0;
constexpr UINT8 CompCodeSecond = 1;
constexpr UINT8 CompCodeCentred = 2;

// Replaces the type's target field by Value (two's complement in the field), writes the
// targets, runs a cycle and returns the type's code. Type 0 with AutoRange moves the
// range bit when the code leaves 16..48 and runs a second cycle; types 0 and 9 also
// record the code difference of the pair in 0x3A14. With Store the shadow keeps the new
// words. A type above 9 writes the unchanged targets, runs a cycle and returns 0.
UINT8 SetCompParamAndRunComp(MemInitContext *Context, UINT8 Type, INT32 Value, BOOLEAN AutoRange, BOOLEAN Store);

// The compensation code that belongs to a training setting (0 for a setting without
// one). A setting with a single code reads it for every mode.
UINT8 ReadCompCode(MemInitContext *Context, UINT8 Setting, UINT8 Mode);

// Target of types 0..4 from a resistance in ohms, against the type's board reference:
// 0, or 1 for a type above 4 (nothing written).
UINT32 SetCompTargetFromOhms(MemInitContext *Context, UINT8 Type, UINT32 TargetOhms);
// The offset SetCompTargetFromOhms writes for a reference of R ohms (after the type's
// divisor) and a target, before the clamp; 0 when both are 0.
INT32 CompTargetOffset(UINT32 Scale, UINT32 ReferenceOhms, UINT32 TargetOhms);

// Slew target of ids 5..8 in picoseconds per delay cell: 0, or 1 for another id.
UINT32 SetSlewRateComp(MemInitContext *Context, UINT8 Id, UINT32 TargetPs);
// The slew code for N delay cells at the run's unit interval (0xFF for 0 cells).
UINT8 GetSlewDelayCells(MemInitContext *Context, INT32 Cells);

// Splits per-channel optima of setting 27 (command slew) or 30 (command drive) into one
// shared code and per-channel offsets in 0x1404 / 0x1A04. With fewer than two populated
// channels in the mask only the mean is returned (0 for none) and nothing is written;
// otherwise the setting's code after a last cycle.
INT32 ProgramCompOffsetsPerChannel(MemInitContext *Context, UINT8 ChannelMask, const INT32 *Values,
                                   const INT32 *TargetCodes, UINT8 Setting);

// Moves the compensation code of setting 0, 1 or 4 onto the lanes' mean offset and
// rewrites the lane offsets so that every lane keeps its effective code. Returns the
// final code (the unchanged one when the mean offset is 0).
UINT8 RecenterCompCode(MemInitContext *Context, UINT8 Setting);

// Step: RecenterCompCode for settings 0, 4 and 1. Returns 0.
UINT32 StepRecenterComps(MemInitContext *Context);
