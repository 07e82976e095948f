// The small reductions that steps and the optimiser apply to the margin table: minimum
// over ranks per lane, one channel-wide margin, the diagonal scale-up and the DDR4
// per-device write-voltage correction. Each works on the populated channels only.
#pragma once

#include "memory/margin.h"
#include "pi/types.h"

struct MemInitContext;

// Each edge of the destination rank's cells := the minimum over the ranks of RankMask that
// the channel has, times 10/10 (parameters 0-2, 4-6, 11-13) or 7/10 (16, 17, 32, 33). 0, or
// 2 for any other parameter (nothing changed).
UINT32 ReduceMarginsPerByte(MemInitContext *Context, MarginTable *Table, UINT8 Param, UINT8 DestinationRank,
                            UINT8 RankMask);
// The lane-0 cells of the destination rank := the minimum over the ranks of the mask and
// over all lanes, times 10/10 (1, 2, 4, 5) or 7/10 (16, 17, 32, 33): one margin per edge and
// channel. 0, or 2 for any other parameter.
UINT32 ReduceMarginsAcrossRanks(MemInitContext *Context, MarginTable *Table, UINT8 Param, UINT8 RankMask,
                                UINT8 DestinationRank);
// Diagonal parameters (16, 17, 32, 33): every lane's edges of the rank times 15/10. 0.
UINT32 ScaleMarginsUp(MemInitContext *Context, MarginTable *Table, UINT8 Param, UINT8 Rank);
// DDR4 write voltage: for each populated rank of the mask and lane, d = 10 x (device code -
// rank code, decoded); edge 0 += d, edge 1 -= d, each kept at 0 or above. 0.
UINT32 ApplyVrefCorrectionToMargins(MemInitContext *Context, MarginTable *Table, UINT8 Param, UINT8 RankMask);
// The same on the channels of ChannelMask only (what a search wrote).
UINT32 ApplyVrefCorrectionToChannels(MemInitContext *Context, MarginTable *Table, UINT8 Param, UINT8 RankMask,
                                     UINT8 ChannelMask);
