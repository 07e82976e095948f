// Small rules the margin engines share: where a cell of the margin table is, which rank's
// cells a search uses, which channels and lanes take part, and which reference-voltage
// target a parameter moves.
#pragma once

#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/margin.h"
#include "memory/config/param_write.h"
#include "pi/types.h"

// The table is a packed record: its cells are read and written by value, never bound to
// a reference.
inline UINT32 GetMarginCell(const MarginTable *Table, UINT32 Group, UINT32 Rank, UINT32 Channel, UINT32 Lane,
                            UINT32 Edge) {
  return Table->Cells[Group][Rank][Channel][Lane][Edge];
}
inline void SetMarginCell(MarginTable *Table, UINT32 Group, UINT32 Rank, UINT32 Channel, UINT32 Lane, UINT32 Edge,
                          UINT32 Value) {
  Table->Cells[Group][Rank][Channel][Lane][Edge] = Value;
}

// Parameters whose value is one reference voltage per channel (or per DDR4 rank).
inline bool IsWriteVoltageFamily(UINT8 Param) {
  return Param == WriteVoltage || Param == WriteDiagonal || Param == WriteDiagonalB;
}

// Byte lanes of the channel: 8, or 9 with the check-bit lane.
inline UINT32 MarginLanes(const MemInitContext *Context) {
  const UINT32 n = Context->Results.LaneCount;
  return n == 0 ? 8 : (n < MarginLaneCount ? n : MarginLaneCount);
}

// Ranks any populated channel has.
inline UINT8 PopulatedRanks(const MemInitContext *Context) {
  UINT8 mask = 0;
  for (UINT8 ch = 0; ch < MarginChannelCount; ch++)
    if (IsChannelPopulated(&Context->Results, ch) != 0) mask |= Context->Results.ChannelStates[ch].RankMask;
  return static_cast<UINT8>(mask & 0xF);
}

inline UINT8 LowestRankOf(UINT8 Mask) {
  for (UINT8 r = 0; r < MarginRankCount; r++)
    if ((Mask >> r) & 1) return r;
  return 0;
}

// The rank whose cells a search uses: the rank argument (0xFF and anything from 4 on
// mean rank 0), or for the DDR4 write voltage, whose rank argument is a mask, the first
// populated rank of the mask.
inline UINT8 MarginCellRank(const MemInitContext *Context, UINT8 Param, UINT8 Rank) {
  if (IsWriteVoltageFamily(Param) && Context->Results.DramType == DramTypeDdr4)
    return LowestRankOf(static_cast<UINT8>(PopulatedRanks(Context) & Rank));
  return Rank < MarginRankCount ? Rank : 0;
}

// The channels of the mask that are populated.
inline UINT8 MarginSearchChannels(const MemInitContext *Context, UINT8 ChannelMask) {
  UINT8 mask = 0;
  for (UINT8 ch = 0; ch < MarginChannelCount; ch++)
    if (((ChannelMask >> ch) & 1) != 0 && IsChannelPopulated(&Context->Results, ch) != 0)
      mask |= static_cast<UINT8>(1u << ch);
  return mask;
}

// ApplyVrefOffset target of the command voltage: 2 (bits 0-6 of 0x84, shared by both
// channels on DDR3 and LPDDR3), or 3 (bits 7-13) for channel 1 on DDR4.
inline UINT32 CommandVoltageTarget(const MemInitContext *Context, UINT8 Channel) {
  return (Channel == 1 && Context->Results.DramType == DramTypeDdr4) ? 3u : 2u;
}

inline INT32 SignedField(UINT32 Value, UINT8 Width) {
  return static_cast<INT8>(SignExtendField(static_cast<UINT8>(Value), Width, 8));
}
