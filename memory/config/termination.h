// DRAM termination and driver resistances decoded from the mode-register copies, the
// effective termination a write sees, the host receive reference and the DDR4 VrefDQ
// derived from it, the controller's ODT matrix and the non-target DIMM choice.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Ids of the values DecodeDramTerminationOhms decodes.
constexpr UINT8 DramTermWrite = 9;
constexpr UINT8 DramTermNominal = 10;
constexpr UINT8 DramTermNominalAlt = 11;
constexpr UINT8 DramTermPark = 12;
constexpr UINT8 DramTermParkAlt = 13;
constexpr UINT8 DramTermDriver = 16;

constexpr UINT16 TerminationOpen = 0xFFFF;
// Series resistance added to a DRAM termination before combining.
constexpr UINT32 TerminationSeriesOhms = 15;

// Controller ODT matrix and the register whose bit 27 is set after it (+ 0x400 x channel).
constexpr UINT32 OdtRankMatrixRegister = 0x4080;
constexpr UINT32 OdtMatrixEnableRegister = 0x401C;
constexpr UINT32 OdtMatrixEnableBit = 1u << 27;
constexpr UINT32 OdtMatrixTwoDimms = 0x11441144;
constexpr UINT32 OdtMatrixDimm0Dual = 0x00210000;
constexpr UINT32 OdtMatrixDimm1Dual = 0x84000000;

// a and b in parallel, rounded to the nearest ohm (two open values give 32768).
UINT32 ParallelOhms(UINT32 A, UINT32 B);

// Ohms of a termination or driver of a rank (bit 0 the rank within the DIMM, bit 1 the
// DIMM); with Explicit the code is decoded instead of the mode-register copy (codes above
// the table end use the last entry). Any other id gives TerminationOpen.
UINT16 DecodeDramTerminationOhms(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Id, BOOLEAN Explicit,
                                 UINT8 Code);
// The termination seen when rank Rank is written: everything, or only the other ranks;
// from the mode-register copies or from the board's termination table (0 when the table
// has no entry).
UINT32 ComputeRankEffectiveTermination(MemInitContext *Context, UINT8 Channel, UINT8 Rank, BOOLEAN OthersOnly,
                                       BOOLEAN FromTable);

// Host receive reference of every populated channel from the mean termination of its ranks.
void SetHostRxVrefAllChannels(MemInitContext *Context, BOOLEAN FromTable);
// Host receive reference code of a channel for a path of R ohms, written to every rank and
// lane of the channel (clamped to the 6-bit signed field).
void SetHostRxVrefFromTermination(MemInitContext *Context, UINT8 Channel, UINT32 R);
// The receive reference code for R ohms at Vdd mV (before clamping).
INT32 HostRxVrefCode(UINT32 VddMv, UINT32 R);

// DDR4: VrefDQ of every present rank from its write termination and effective termination.
void InitDramVrefDqAllRanks(MemInitContext *Context);
// VrefDQ offset (7.8 mV steps from 820 mV) for the given driver, write termination and
// effective termination at Vdd mV.
INT32 DramVrefDqOffset(UINT32 VddMv, UINT32 Rdrv, UINT32 RttWr, UINT32 Reff);
// Writes that offset to the ranks of RankMask that the channel has (persisted).
void ProgramDramVrefDqForRank(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT32 Rdrv, UINT32 RttWr,
                              UINT32 Reff);
// DDR4 VrefDQ of a rank set to Offset (7.8 mV steps from 820 mV) through MR6; with Persist
// the rank's MR6 word and per-device codes keep the new value.
void WriteDramVrefDqMr6(MemInitContext *Context, UINT8 Channel, UINT8 Rank, INT32 Offset, UINT8 Persist);

// DDR4: the controller's ODT rank matrix of every populated channel.
void ProgramOdtRankMatrix(MemInitContext *Context);
// The DIMM that carries non-target termination when the ranks of Mask are targeted.
UINT8 SelectNonTargetDimm(MemInitContext *Context, UINT8 Channel, UINT8 Mask);
