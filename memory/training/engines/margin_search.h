// The two edge searches of training. Both start from the offsets the caller leaves in the
// margin table (tenths of a step), walk the parameter offset one step at a time on each
// side with an outer and an inner pointer, judge every step by the test engine's error
// counters and write the edges back into the same cells in tenths, optionally
// interpolated from the error counts just beyond the last pass. SearchMarginPerByte finds
// the edges of every byte lane at once, SearchMarginPerRank one edge pair per channel
// (lane-0 cells). The caller sets up the test (pattern, loop count, TestRunMode) first;
// both leave the parameter offset at 0.
#pragma once

#include "memory/margin.h"
#include "pi/types.h"

struct MemInitContext;

// Rank argument of the searches that means "rank 0" (and the rank selection of the limit
// helpers that means every rank, like any value from 4 on).
constexpr UINT8 MarginSearchAnyRank = 0xFF;

// Every selected lane of every channel of ChannelMask. Rank: the rank of the cells and of
// every parameter write (0xFF: rank 0); for the DDR4 write voltage a rank mask, whose first
// populated rank selects the cells. RankSelection goes to the limit helpers only.
// LaneSelect holds one error-counter select byte per lane (nine bytes). Returns the status
// of the last parameter write (0 on success).
UINT32 SearchMarginPerByte(MemInitContext *Context, MarginTable *Table, UINT8 ChannelMask, UINT8 Rank,
                           UINT8 RankSelection, UINT8 Param, const UINT8 *LaneSelect, UINT8 Interpolate, UINT8 Limit);

// One edge pair per channel, in the lane-0 cells of the rank (below 4, else 0; the DDR4
// write voltage takes a rank mask as above). Returns the status of the last parameter
// write.
UINT32 SearchMarginPerRank(MemInitContext *Context, MarginTable *Table, UINT8 ChannelMask, UINT8 RankSelection,
                           UINT8 Rank, UINT8 Param, UINT8 Interpolate, UINT8 Limit);

// The edge in tenths from the last passing offset and the error logs one and two steps
// beyond it: where the log would reach 7 (about four errors).
UINT32 InterpolateMarginEdge(UINT8 LastPass, UINT8 FirstLog, UINT8 SecondLog);

// Limit reduced by the room the stored trained values leave towards the side (0 low, 1
// high): ReadTiming checks receive strobe delays A and B, ReadVoltage the lane's receive
// reference code (in steps of two), ReceiveEnableDelay the rank's receive-enable delay (in
// steps of four). RankSelection: one rank, or every rank from 4 on. Any other parameter
// keeps the limit.
UINT8 GetParamLimitFromStored(MemInitContext *Context, UINT8 Param, UINT8 Channel, UINT8 RankSelection, UINT8 Lane,
                              UINT8 Side, UINT8 Limit);

// Limit reduced by the room left in the voltage that the parameter moves: the DDR4 DRAM
// VrefDQ of the ranks of RankMask for the write voltage, otherwise the signed 7-bit field of
// the host voltage word (command voltage, or write voltage on DDR3 and LPDDR3).
UINT8 GetVrefSweepLimit(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT8 Param, UINT8 Side,
                        UINT8 Limit);
