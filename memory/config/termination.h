// DRAM termination and driver resistances decoded from the mode-register copies, and
// the effective termination a write sees.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Ids of the values DecodeDramTerminationOhms decodes.
constexpr UINT8 DramTermWrite = 9;
constexpr UINT8 DramTermNominal = 10;
constexpr UINT8 DramTermPark = 12;
constexpr UINT8 DramTermDriver = 16;

constexpr UINT16 TerminationOpen = 0xFFFF;

// Ohms of a termination or driver of a rank (bit 0 the rank within the DIMM, bit 1 the
// DIMM); with Explicit the code is decoded instead of the mode-register copy.
UINT16 DecodeDramTerminationOhms(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Id, BOOLEAN Explicit,
                                 UINT8 Code);
// The termination seen when rank Rank is written: everything, or only the other ranks.
UINT32 ComputeRankEffectiveTermination(MemInitContext *Context, UINT8 Channel, UINT8 Rank, BOOLEAN OthersOnly,
                                       BOOLEAN FromTable);
// DDR4 VrefDQ of a rank set to Offset (7.8 mV steps from 820 mV) through MR6; with Persist
// the rank's MR6 word and per-device codes keep the new value.
void WriteDramVrefDqMr6(MemInitContext *Context, UINT8 Channel, UINT8 Rank, INT32 Offset, UINT8 Persist);
