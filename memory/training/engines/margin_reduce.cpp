/*
 * Reworks edges that a margin table already holds, in place and in integer tenths. Both reductions
 * choose a factor from the parameter and hand over to one shared loop, where a factor of 0 rejects
 * the parameter before any cell is written. The scale-up and the write-voltage correction instead
 * return success and leave the table alone when the parameter does not concern them.
 */
#include "memory/training/engines/margin_reduce.h"

#include "memory/config/dram_commands.h"
#include "memory/step_result.h"
#include "memory/training/engines/margin_table.h"

namespace {

bool IsDiagonal(UINT8 Param) {
  return Param == ReadDiagonal || Param == WriteDiagonal || Param == ReadDiagonalB || Param == WriteDiagonalB;
}

// Reduction factor in tenths: 7 for the diagonal parameters, 10 for the plain ones the
// reduction handles, 0 for any other.
UINT32 PerByteFactor(UINT8 Param) {
  if (IsDiagonal(Param)) return 7;
  switch (Param) {
    case ReceiveEnableOffset:
    case ReadTiming:
    case WriteTiming:
    case ReadVoltage:
    case WriteVoltage:
    case WriteTimingBoth:
    case ReceiveEnableDelay:
    case CommandTiming:
    case CommandVoltage:
      return 10;
    default:
      return 0;
  }
}

// The narrower of the two sets: the command, receive-enable and WriteTimingBoth parameters give 0
// here although PerByteFactor accepts them.
UINT32 AcrossRanksFactor(UINT8 Param) {
  if (IsDiagonal(Param)) return 7;
  return (Param == ReadTiming || Param == WriteTiming || Param == ReadVoltage || Param == WriteVoltage) ? 10 : 0;
}

bool Populated(const MemInitContext *Context, UINT8 Channel) {
  return IsChannelPopulated(&Context->Results, Channel) != 0;
}

// The destination rank's cells := the smallest edge over the ranks of the mask that each
// populated channel has, per lane, or over all lanes into the lane-0 cells, times
// Factor / 10. 2 for a factor of 0 (a parameter the reduction does not handle).
UINT32 ReduceOverRanks(MemInitContext *Context, MarginTable *Table, UINT8 Param, UINT8 DestinationRank, UINT8 RankMask,
                       UINT32 Factor, bool AcrossLanes) {
  if (Factor == 0) return StepBadParameter;
  const UINT8 group = MarginKindToIndex(Param);
  // A rank out of range, such as 0xFF, falls back to rank 0.
  const UINT8 dest = DestinationRank < MarginRankCount ? DestinationRank : 0;
  const UINT32 lanes = MarginLanes(Context);
  for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
    if (!Populated(Context, ch)) continue;
    const UINT8 ranks = static_cast<UINT8>(RankMask & Context->Results.ChannelStates[ch].RankMask & 0xF);
    // Without this skip, least would keep its start value and a huge margin would be stored.
    if (ranks == 0) continue;
    for (UINT32 target = 0; target < (AcrossLanes ? 1 : lanes); target++)
      for (UINT32 e = 0; e < MarginEdgeCount; e++) {
        UINT32 least = 0xFFFFFFFF;
        for (UINT8 r = 0; r < MarginRankCount; r++) {
          if (((ranks >> r) & 1) == 0) continue;
          for (UINT32 l = AcrossLanes ? 0 : target; l < (AcrossLanes ? lanes : target + 1); l++)
            if (GetMarginCell(Table, group, r, ch, l, e) < least) least = GetMarginCell(Table, group, r, ch, l, e);
        }
        // The destination may itself be a source rank: the minimum for this lane and edge is
        // complete here, and later rounds read other cells. Multiplying before dividing keeps
        // precision: 95 with factor 7 gives 665 / 10 = 66.
        SetMarginCell(Table, group, dest, ch, target, e, least * Factor / 10);
      }
  }
  return StepOk;
}

}  // namespace

UINT32 ReduceMarginsPerByte(MemInitContext *Context, MarginTable *Table, UINT8 Param, UINT8 DestinationRank,
                            UINT8 RankMask) {
  return ReduceOverRanks(Context, Table, Param, DestinationRank, RankMask, PerByteFactor(Param), false);
}

// Takes RankMask before DestinationRank, the reverse of ReduceMarginsPerByte. Both are UINT8, so
// swapped arguments compile silently.
UINT32 ReduceMarginsAcrossRanks(MemInitContext *Context, MarginTable *Table, UINT8 Param, UINT8 RankMask,
                                UINT8 DestinationRank) {
  return ReduceOverRanks(Context, Table, Param, DestinationRank, RankMask, AcrossRanksFactor(Param), true);
}

UINT32 ScaleMarginsUp(MemInitContext *Context, MarginTable *Table, UINT8 Param, UINT8 Rank) {
  if (!IsDiagonal(Param)) return StepOk;
  const UINT8 group = MarginKindToIndex(Param);
  const UINT8 rank = Rank < MarginRankCount ? Rank : 0;
  for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
    if (!Populated(Context, ch)) continue;
    for (UINT32 l = 0; l < MarginLanes(Context); l++)
      for (UINT32 e = 0; e < MarginEdgeCount; e++) {
        // Makes up for the 7/10 of the reductions only roughly: 100 reduces to 70, which scales up
        // to 105.
        SetMarginCell(Table, group, rank, ch, l, e, GetMarginCell(Table, group, rank, ch, l, e) * 15 / 10);
      }
  }
  return StepOk;
}

UINT32 ApplyVrefCorrectionToMargins(MemInitContext *Context, MarginTable *Table, UINT8 Param, UINT8 RankMask) {
  return ApplyVrefCorrectionToChannels(Context, Table, Param, RankMask, 3);
}

// Every call shifts the cells again, so one search needs exactly one correction;
// SearchMarginPerByte already makes this call for the DDR4 write voltage.
UINT32 ApplyVrefCorrectionToChannels(MemInitContext *Context, MarginTable *Table, UINT8 Param, UINT8 RankMask,
                                     UINT8 ChannelMask) {
  if (Param != WriteVoltage || Context->Results.DramType != DramTypeDdr4) return StepOk;
  const UINT8 group = MarginKindToIndex(Param);
  for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
    if (((ChannelMask >> ch) & 1) == 0 || !Populated(Context, ch)) continue;
    const ChannelState &s = Context->Results.ChannelStates[ch];
    for (UINT8 r = 0; r < MarginRankCount; r++) {
      if ((((RankMask & s.RankMask) >> r) & 1) == 0) continue;
      // Two ranks per DIMM: rank 3 is DIMM 1, rank 1.
      const RankState &rank = s.Dimms[r / 2].Ranks[r % 2];
      const INT32 rankOffset = DecodeVrefDqCode(static_cast<UINT8>(rank.ModeRegister[6] & 0x7F));
      for (UINT32 l = 0; l < MarginLanes(Context); l++) {
        // With a device code that decodes to 5 and a rank code that decodes to 3, d is 20 and
        // edges 180 and 200 become 200 and 180. The sum stays the same unless an edge is clamped.
        const INT32 d = 10 * (DecodeVrefDqCode(static_cast<UINT8>(rank.DeviceMr6[l] & 0x7F)) - rankOffset);
        for (UINT32 e = 0; e < MarginEdgeCount; e++) {
          const INT32 v = static_cast<INT16>(GetMarginCell(Table, group, r, ch, l, e) & 0xFFFF) + (e == 0 ? d : -d);
          // A negative result would turn into a huge unsigned margin, hence the floor of 0.
          SetMarginCell(Table, group, r, ch, l, e, static_cast<UINT32>(v < 0 ? 0 : v));
        }
      }
    }
  }
  return StepOk;
}
