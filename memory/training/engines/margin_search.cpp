/*
 * Finds how far a parameter can move below and above its trained value before the memory test
 * reports errors. For each side a search seeds its walks from the table, then repeats one cycle:
 * write the offset, run the test, let JudgeStep update the walk from the error count, move a
 * pointer. A side ends when each walk has both its inner and outer part settled. Meanwhile the
 * cells hold the offset under test in whole steps, and only afterwards edges in tenths. The limit
 * helpers keep offsets inside the room that stored settings leave.
 */
#include "memory/training/engines/margin_search.h"

#include "memory/config/dram_commands.h"
#include "memory/config/dram_init.h"
#include "memory/config/param_write.h"
#include "memory/config/test_engine.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/step_result.h"
#include "memory/training/engines/margin_reduce.h"
#include "memory/training/engines/margin_table.h"

namespace {

constexpr UINT8 NoPass = 127;              // P before the first pass
constexpr UINT8 LimitMarker[2] = {0xFE, 0xFF};  // a pass at the limit: the edge is the limit
constexpr UINT8 ZeroMarker = 7;            // a fail at offset 0: both logs at the threshold
constexpr UINT32 SelectOwnLane = 0x100;    // error-counter select: count the lane in bits 0-6
constexpr UINT32 CounterMask = 0x7FFFFF;
// A side cannot take more steps than this without a state the walk rules cannot produce:
// each step moves a pointer of every unfinished lane by one inside 0..limit.
constexpr UINT32 MaxStepsPerSide = 2 * 256 + 8;

// The walk of one lane (per-byte search) or channel (per-rank search) on one side.
struct EdgeWalk {
  // H and L start at the same offset; H only grows and L only shrinks. The offset under test has
  // to equal one of them, or JudgeStep rejects the step.
  UINT8 H;        // outer pointer
  UINT8 L;        // inner pointer
  UINT8 P;        // last passing offset, NoPass until the first
  UINT8 Limit;
  UINT32 E;       // error logs of P - 1, P, P + 1, P + 2 (bytes 0 to 3)
  // Set once an offset and its inner neighbour have both passed, or once offset 0 was tested. A
  // fail of the inner pointer at or below P clears it again.
  bool C;         // inner side settled
  // Set once the offset two beyond P or the limit was tested, or once the inner pointer failed. A
  // fail of the outer pointer nearer than two beyond P reopens it, except at the limit.
  bool D;         // outer side settled
  bool Broken;    // a state the rules cannot produce: the walk of this lane stops
};

bool Done(const EdgeWalk &W) { return W.C && W.D; }

// A walk state the rules cannot produce, reported as a minor memory error: instance
// 0x100 | channel << 4 | lane.
constexpr EFI_STATUS_CODE_VALUE MarginSearchErrorCode = EFI_COMPUTING_UNIT_MEMORY | 0x0000;  // non-specific
// Channel 1, lane 3 is reported as instance 0x113.
void ReportMarginSearchError(MemInitContext *Context, UINT8 Channel, UINT8 Lane) {
  const EFI_PEI_SERVICES **ps = Context->Settings.PeiServices;
  if (ps == nullptr || *ps == nullptr) return;
  (*ps)->ReportStatusCode(ps, EFI_ERROR_CODE | EFI_ERROR_MINOR, MarginSearchErrorCode,
                          0x100u | static_cast<UINT32>(Channel) << 4 | Lane, nullptr, nullptr);
}

UINT8 LogByte(UINT32 E, UINT32 Index) { return static_cast<UINT8>(E >> (8 * Index)); }
void SetLogByte(UINT32 &E, UINT32 Index, UINT8 Value) {
  E = (E & ~(0xFFu << (8 * Index))) | static_cast<UINT32>(Value) << (8 * Index);
}

UINT8 ErrorLog(UINT32 Count) {
  const UINT32 log = ApproxLog8Times10(Count);
  return static_cast<UINT8>(log > 0xFF ? 0xFF : log);
}

// The rules of one step for a lane that sat at Cur and passed or failed with Count errors.
// PerRank selects the per-rank variant of a fail at the inner pointer before any pass.
// False for a state the rules cannot produce.
bool JudgeStep(EdgeWalk &W, UINT8 Cur, bool Pass, UINT32 Count, bool PerRank) {
  // While P is still NoPass, the difference is negative for offsets below 127; that is how the
  // first test is recognised.
  const INT8 diff = static_cast<INT8>(static_cast<UINT8>(Cur - W.P));
  const UINT8 log = Pass ? 0 : ErrorLog(Count);
  if (Cur == W.H) {
    if (Pass) {
      if (diff < 0) {
        W.P = Cur;  // the first test
      } else if (diff == 1) {
        // The window slides along with P: the log that stood two beyond the old P now stands one
        // beyond the new one, in byte 2.
        W.E >>= 8;
        SetLogByte(W.E, 1, 0);
        W.C = true;
        W.P = Cur;
      } else if (diff == 2) {
        // A pass beyond a failing offset does not extend the edge. P stays, and the log of 0 makes
        // the interpolation settle on P + 1: with P = 11, a fail at 12 and a pass at 13 give 120.
        SetLogByte(W.E, 3, 0);
        W.D = true;
      } else {
        return false;
      }
    } else if (diff < 2) {
      // The outer side stays open, because the interpolation also wants the log of the next offset
      // out.
      SetLogByte(W.E, 2, log);
      W.D = false;
    } else if (diff == 2) {
      SetLogByte(W.E, 3, log);
      W.D = true;
    } else {
      return false;
    }
  } else if (Cur == W.L) {
    if (Pass) {
      if (W.C) {
        // the inner side is settled: nothing new
      } else if (diff == -1) {
        SetLogByte(W.E, 0, 0);
        W.C = true;
      } else {
        // First pass found on the way inward. C has to wait until the offset below this one passes
        // as well.
        W.P = Cur;
      }
    } else {
      if (W.P == NoPass || diff > 0) {
        // With no pass yet, the per-rank walk keeps the previous fail as the outer log: after
        // fails at 10 and 9, byte 3 holds the log of 10 and byte 2 that of 9. The per-byte walk
        // stores 0 instead, which leads the interpolation to P + 1.
        SetLogByte(W.E, 3, PerRank ? LogByte(W.E, 2) : 0);
        SetLogByte(W.E, 2, log);
      } else {
        // Re-anchor the window on the new last pass, Cur - 1: Cur's log lands in byte 2.
        const UINT32 shift = 8u * static_cast<UINT32>(1 - diff);
        // With P = 10 and a fail at 9, diff is -1 and the shift 16, so the log of 10 moves from
        // byte 1 to byte 3 and P becomes 8. That offset is not tested yet, which is why C is
        // cleared below. Shifting a 32-bit value by 32 or more is undefined, hence the explicit 0.
        W.E = shift >= 32 ? 0 : W.E << shift;
        SetLogByte(W.E, 2, log);
        W.P = static_cast<UINT8>(Cur - 1);
      }
      // A fail below the outer pointer already bounds the edge, so walking further out would add
      // nothing.
      if (W.L < W.H) W.D = true;
      if (diff <= 0) W.C = false;
    }
  } else {
    return false;
  }

  if (Cur == W.Limit) W.D = true;
  // Runs after the rules above because it needs the updated P and C. The markers make the
  // interpolation add 70 / 254 = 0, so a limit of 20 yields exactly 200.
  if (Pass && W.P == W.Limit && W.C) {
    SetLogByte(W.E, 2, LimitMarker[0]);
    SetLogByte(W.E, 3, LimitMarker[1]);
  }
  // Nothing lies inward of offset 0, so the inner pointer must not move again.
  if (Cur == 0) {
    W.C = true;
    if (!Pass) {
      W.D = true;
      // Also replaces the 255 that Cur - 1 gives above when Cur is 0.
      W.P = 0;
      SetLogByte(W.E, 2, ZeroMarker);
      SetLogByte(W.E, 3, ZeroMarker);
    }
  }
  return true;
}

// A walk that cannot go on: the lane keeps what it has (0 when it never passed) and the
// error is reported as a minor memory error whose instance names channel and lane.
void StopBrokenWalk(MemInitContext *Context, EdgeWalk &W, UINT8 Channel, UINT8 Lane) {
  W.Broken = true;
  // Both flags make Done true, so the search loop can end and later steps skip this walk.
  W.C = W.D = true;
  if (W.P == NoPass) W.P = 0;
  ReportMarginSearchError(Context, Channel, Lane);
}

UINT32 FinalEdge(const EdgeWalk &W, UINT8 Interpolate) {
  if (Interpolate != 0) return InterpolateMarginEdge(W.P, LogByte(W.E, 2), LogByte(W.E, 3));
  return static_cast<UINT32>(W.P) * 10;
}

UINT32 LaneCounter(MemInitContext *Context, UINT32 Channel, UINT32 Lane) {
  return ReadMcRegister32(Context, TestLaneErrorCounter + TestChannelStride * Channel + 4 * Lane) & CounterMask;
}

// The limit of one side for a lane (the per-rank search passes the lane range it wants
// the smallest limit of).
UINT8 SideLimit(MemInitContext *Context, UINT8 Param, UINT8 Channel, UINT8 RankSelection, UINT8 Lane, UINT8 Side,
                UINT8 Limit) {
  // RankSelection is read in two ways: as a rank number by GetParamLimitFromStored and as a rank
  // mask by GetVrefSweepLimit. 1 therefore means rank 1 in one and rank 0 in the other, while 0xFF
  // means every rank in both.
  if (Param == ReadTiming || Param == ReadVoltage || Param == ReceiveEnableDelay)
    return GetParamLimitFromStored(Context, Param, Channel, RankSelection, Lane, Side, Limit);
  if (Param == CommandVoltage || IsWriteVoltageFamily(Param))
    return GetVrefSweepLimit(Context, Channel, RankSelection, Param, Side, Limit);
  return Limit;
}

UINT8 Smaller(UINT8 A, UINT8 B) { return A < B ? A : B; }

// Whether a later channel of the mask than Channel is still to be written in this step.
UINT32 LaterChannelPending(UINT8 Mask, UINT32 Channel) { return (Mask >> (Channel + 1)) != 0 ? 1u : 0u; }

}  // namespace

UINT32 InterpolateMarginEdge(UINT8 LastPass, UINT8 FirstLog, UINT8 SecondLog) {
  const UINT32 a = LastPass;
  const UINT32 b = FirstLog;
  const UINT32 c = SecondLog;
  // Logs that do not rise offer no slope to follow, so the edge is one step past the last pass.
  // This also rules out a division by zero below.
  if (c <= b) return (a + 1) * 10;
  if (c < ZeroMarker) {
    // Both logs are under the threshold, so the line through them is extended, by one step at
    // most: P = 11 with logs 2 and 5 gives 130 + 20 / 3 = 136.
    const UINT32 part = (ZeroMarker - c) * 10 / (c - b);
    return (a + 2) * 10 + (part < 10 ? part : 10);
  }
  // The threshold lies between the two logs: P = 11 with logs 3 and 11 gives 120 + 40 / 8 = 125.
  if (b <= ZeroMarker) return (a + 1) * 10 + (ZeroMarker - b) * 10 / (c - b);
  // The first fail is already above the threshold, so the edge falls within the step after the
  // last pass: P = 11 with logs 10 and 14 gives 110 + 70 / 10 = 117.
  return a * 10 + 70 / (c - b > b ? c - b : b);
}

UINT32 SearchMarginPerByte(MemInitContext *Context, MarginTable *Table, UINT8 ChannelMask, UINT8 Rank,
                           UINT8 RankSelection, UINT8 Param, const UINT8 *LaneSelect, UINT8 Interpolate, UINT8 Limit) {
  const UINT8 group = MarginKindToIndex(Param);
  const bool voltageFamily = IsWriteVoltageFamily(Param);
  const UINT32 lanes = MarginLanes(Context);
  const UINT16 laneMask = static_cast<UINT16>((1u << lanes) - 1);
  const UINT8 cellRank = MarginCellRank(Context, Param, Rank);
  const UINT8 channels = MarginSearchChannels(Context, ChannelMask);
  // One test run for parameters below 16, two for 16 and 17, three for 32 and 33. The run index
  // goes into each parameter write.
  const UINT32 subRuns = (Param >> 4) + 1u;
  const bool ddr4Voltage = voltageFamily && Context->Results.DramType == DramTypeDdr4;
  UINT32 status = StepOk;

  for (UINT8 side = 0; side < MarginEdgeCount; side++) {
    const INT32 sign = side == 0 ? -1 : 1;
    EdgeWalk walk[MarginChannelCount][MarginLaneCount] = {};
    UINT8 pairH[MarginChannelCount] = {0, 0};  // the write-voltage family: one pointer pair per channel
    UINT8 pairL[MarginChannelCount] = {0, 0};

    for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
      const bool selected = ((channels >> ch) & 1) != 0;
      UINT8 pairStart = 0xFF;
      for (UINT8 l = 0; l < MarginLaneCount; l++) {
        EdgeWalk &w = walk[ch][l];
        if (!selected || l >= lanes) {
          // Lanes that take no part count as finished, otherwise the walk would wait for them
          // until the step cap.
          w.C = w.D = true;
          continue;
        }
        w.Limit = SideLimit(Context, Param, ch, RankSelection, l, side, Limit);
        const UINT32 cell = GetMarginCell(Table, group, cellRank, ch, l, side);
        // Tenths become whole steps within the limit: a cell of 134 starts at 13, and one of 250
        // with a limit of 20 starts at 20. The cell keeps this unit until FinalEdge.
        const UINT8 start = static_cast<UINT8>(cell / 10 < w.Limit ? cell / 10 : w.Limit);
        SetMarginCell(Table, group, cellRank, ch, l, side, start);
        w.P = NoPass;
        w.E = 0;
        w.H = w.L = start;
        pairStart = Smaller(pairStart, start);
        WriteMcRegister32(Context, TestErrorCounterSelect + TestChannelStride * ch + 4 * l,
                          (static_cast<UINT32>(LaneSelect[l]) & 0x7F) | SelectOwnLane);
      }
      if (selected && voltageFamily) {
        // This family is written once per channel, so all lanes share one offset and start from
        // the smallest of their starts.
        pairH[ch] = pairL[ch] = pairStart;
        for (UINT8 l = 0; l < lanes; l++) {
          walk[ch][l].H = walk[ch][l].L = pairStart;
          SetMarginCell(Table, group, cellRank, ch, l, side, pairStart);
        }
      }
    }

    for (UINT32 step = 0;; step++) {
      bool allDone = true;
      for (UINT8 ch = 0; ch < MarginChannelCount; ch++)
        for (UINT8 l = 0; l < MarginLaneCount; l++) allDone = allDone && Done(walk[ch][l]);
      if (allDone) break;
      if (step >= MaxStepsPerSide) {
        for (UINT8 ch = 0; ch < MarginChannelCount; ch++)
          for (UINT8 l = 0; l < lanes; l++)
            if (!Done(walk[ch][l])) StopBrokenWalk(Context, walk[ch][l], ch, l);
        break;
      }

      WriteMcRegister32(Context, TestControlRegister, 4);
      for (UINT32 s = 0; s < subRuns; s++) {
        for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
          if (((channels >> ch) & 1) == 0) continue;
          for (UINT8 l = 0; l < (voltageFamily ? 1u : lanes); l++) {
            // Walks count distance from the trained value; the sign turns it into a downward
            // offset on side 0 and an upward one on side 1.
            const INT32 offset = static_cast<INT32>(GetMarginCell(Table, group, cellRank, ch, l, side)) * sign;
            status = SetMarginParameter(Context, Param, offset, s, 0, ch, Rank, l, 0, 0,
                                        LaterChannelPending(channels, ch), 1);
          }
        }
        RunTestAndCollect(Context, channels, Context->Results.TestRunMode, s == 0 ? 1 : 0, 0);
        // Without interpolation only pass or fail matters, so once every lane of the searched
        // channels has failed, further runs cannot change the verdict. With interpolation the
        // error counts matter too, and all runs are made.
        if (Interpolate == 0 && s + 1 < subRuns) {
          bool allFail = true;
          for (UINT8 ch = 0; ch < MarginChannelCount; ch++)
            if (((channels >> ch) & 1) != 0)
              allFail = allFail && (ReadMcRegister32(Context, TestLaneErrors + TestChannelStride * ch) & laneMask) ==
                                       laneMask;
          if (allFail) break;
        }
      }

      for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
        if (((channels >> ch) & 1) == 0) continue;
        bool allInnerSettled = true;
        bool channelDone = true;
        for (UINT8 l = 0; l < lanes; l++) {
          EdgeWalk &w = walk[ch][l];
          // A finished lane keeps its cell, so its last offset is written again while the other
          // lanes go on.
          if (Done(w)) continue;
          const UINT8 cur = static_cast<UINT8>(GetMarginCell(Table, group, cellRank, ch, l, side));
          // The channel's pair moves after each step while the lanes' copies do not, so they are
          // refreshed before JudgeStep compares against them.
          if (voltageFamily) {
            w.H = pairH[ch];
            w.L = pairL[ch];
          }
          const UINT32 count = LaneCounter(Context, ch, l);
          const bool pass = count == 0;
          w.Limit = SideLimit(Context, Param, ch, RankSelection, l, side, Limit);
          if (!JudgeStep(w, cur, pass, count, false)) {
            StopBrokenWalk(Context, w, ch, l);
            continue;
          }
          if (voltageFamily || Done(w)) continue;
          // After a pass the walk goes outward unless that side is settled; after a fail it goes
          // inward unless that side is settled. The cell write below repeats the condition, which
          // still holds because moving a pointer changes neither flag.
          if (pass ? w.D : !w.C)
            w.L--;
          else
            w.H++;
          SetMarginCell(Table, group, cellRank, ch, l, side, (pass ? w.D : !w.C) ? w.L : w.H);
        }
        if (!voltageFamily) continue;
        for (UINT8 l = 0; l < lanes; l++) {
          allInnerSettled = allInnerSettled && walk[ch][l].C;
          channelDone = channelDone && Done(walk[ch][l]);
        }
        if (channelDone) continue;
        // The shared pair goes inward until every lane has its inner side settled, and only then
        // outward until every lane is done.
        const UINT8 next = allInnerSettled ? ++pairH[ch] : --pairL[ch];
        for (UINT8 l = 0; l < lanes; l++) SetMarginCell(Table, group, cellRank, ch, l, side, next);
      }
    }

    for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
      if (((channels >> ch) & 1) == 0) continue;
      // Turns the cells back into tenths. The last tested offset they held is overwritten by the
      // edge derived from P and the logs.
      for (UINT8 l = 0; l < lanes; l++) SetMarginCell(Table, group, cellRank, ch, l, side, FinalEdge(walk[ch][l], Interpolate));
    }
  }

  // Back to the trained value everywhere; on DDR4 every device gets its own stored code.
  status = SetMarginParameter(Context, Param, 0, 0, 1, 0, Rank, ddr4Voltage ? LaneWordMarker : 0, 0, 0, 0, 2);
  if (ddr4Voltage && Param == WriteVoltage) {
    for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
      if (((channels >> ch) & 1) == 0) continue;
      for (UINT8 l = 0; l < lanes; l++) {
        // 40 tenths are four steps. A lane with edges 60 and 35 gets no write of its own here. The
        // check has to precede the correction below, which shifts these edges.
        if (GetMarginCell(Table, group, cellRank, ch, l, 0) >= 40 && GetMarginCell(Table, group, cellRank, ch, l, 1) >= 40)
          status = SetMarginParameter(Context, WriteVoltage, 0, 0, 0, ch, Rank, 1u << l, 0, 0, 0, 2);
      }
    }
    // Only the cells this search wrote: one rank, the searched channels.
    ApplyVrefCorrectionToChannels(Context, Table, WriteVoltage, static_cast<UINT8>(1u << cellRank), channels);
  }
  for (UINT32 b = 0; b < MarginLaneCount; b++) WriteMcRegister32(Context, TestErrorCounterSelectAll + 4 * b, 0);
  return status;
}

UINT32 SearchMarginPerRank(MemInitContext *Context, MarginTable *Table, UINT8 ChannelMask, UINT8 RankSelection,
                           UINT8 Rank, UINT8 Param, UINT8 Interpolate, UINT8 Limit) {
  const UINT8 group = MarginKindToIndex(Param);
  const bool voltageFamily = IsWriteVoltageFamily(Param);
  const bool ddr4 = Context->Results.DramType == DramTypeDdr4;
  const UINT32 lanes = MarginLanes(Context);
  const UINT8 cellRank = MarginCellRank(Context, Param, Rank);
  const UINT8 channels = MarginSearchChannels(Context, ChannelMask);
  // As in the per-byte search: one run below 16, two for 16 and 17, three for 32 and 33.
  const UINT32 subRuns = (Param >> 4) + 1u;
  const bool commandVoltage = Param == CommandVoltage;
  // DDR3 and LPDDR3 have one command voltage for both channels.
  const bool shared = commandVoltage && !ddr4 && channels == 3;
  UINT32 status = StepOk;

  for (UINT8 side = 0; side < MarginEdgeCount; side++) {
    const INT32 sign = side == 0 ? -1 : 1;
    EdgeWalk walk[MarginChannelCount] = {};

    for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
      EdgeWalk &w = walk[ch];
      if (((channels >> ch) & 1) == 0) {
        w.C = w.D = true;
        continue;
      }
      UINT8 limit = SideLimit(Context, Param, ch, RankSelection, 0, side, Limit);
      // All lanes move by the same offset here, so the lane with the least room sets the limit for
      // the channel.
      if (Param == ReadTiming || Param == ReadVoltage)
        for (UINT8 l = 1; l < lanes; l++) limit = Smaller(limit, SideLimit(Context, Param, ch, RankSelection, l, side, Limit));
      w.Limit = limit;
      const UINT32 cell = GetMarginCell(Table, group, cellRank, ch, 0, side);
      const UINT8 start = static_cast<UINT8>(cell / 10 < limit ? cell / 10 : limit);
      SetMarginCell(Table, group, cellRank, ch, 0, side, start);
      w.P = NoPass;
      w.H = w.L = start;
      // No lane is selected; the lane-0 counter is read below as the verdict for the channel as a
      // whole.
      WriteMcRegister32(Context, TestErrorCounterSelect + TestChannelStride * ch, 0);
    }
    if (shared) {
      // One voltage serves both channels, so both walks have to start at the same offset, the
      // smaller one.
      const UINT8 start = Smaller(walk[0].H, walk[1].H);
      for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
        walk[ch].H = walk[ch].L = start;
        SetMarginCell(Table, group, cellRank, ch, 0, side, start);
      }
    }

    // Channels outside the mask were marked done above, so testing both entries also works for a
    // single channel.
    for (UINT32 step = 0; !(Done(walk[0]) && Done(walk[1])); step++) {
      if (step >= MaxStepsPerSide) {
        for (UINT8 ch = 0; ch < MarginChannelCount; ch++)
          if (!Done(walk[ch])) StopBrokenWalk(Context, walk[ch], ch, 0);
        break;
      }
      WriteMcRegister32(Context, TestControlRegister, 4);
      for (UINT32 s = 0; s < subRuns; s++) {
        for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
          if (((channels >> ch) & 1) == 0) continue;
          const INT32 offset = static_cast<INT32>(GetMarginCell(Table, group, cellRank, ch, 0, side)) * sign;
          if (commandVoltage) {
            if (shared && ch == 1) continue;  // written once for both
            ApplyVrefOffset(Context, CommandVoltageTarget(Context, ch), 0, offset, 0, 0, 0, 0);
            // Runs after each change of the command voltage and before the test, so the DRAM is
            // initialised again at every offset tried.
            InitializeDram(Context);
            continue;
          }
          for (UINT8 l = 0; l < (voltageFamily ? 1u : lanes); l++)
            status = SetMarginParameter(Context, Param, offset, s, 0, ch, Rank, l, 0, 0,
                                        LaterChannelPending(channels, ch), 1);
        }
        const UINT8 failing = RunTestAndCollect(Context, channels, Context->Results.TestRunMode, s == 0 ? 1 : 0, 0);
        // Every searched channel has failed, and without interpolation the counts are not needed.
        if (Interpolate == 0 && s + 1 < subRuns && failing == channels) break;
      }

      bool pass[MarginChannelCount] = {false, false};
      for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
        EdgeWalk &w = walk[ch];
        if (Done(w)) continue;
        const UINT32 count = LaneCounter(Context, ch, 0);
        pass[ch] = count == 0;
        w.Limit = SideLimit(Context, Param, ch, RankSelection, 0, side, Limit);
        if (Param == ReadTiming || Param == ReadVoltage)
          for (UINT8 l = 1; l < lanes; l++)
            w.Limit = Smaller(w.Limit, SideLimit(Context, Param, ch, RankSelection, l, side, Limit));
        const UINT8 cur = static_cast<UINT8>(GetMarginCell(Table, group, cellRank, ch, 0, side));
        if (!JudgeStep(w, cur, pass[ch], count, true)) StopBrokenWalk(Context, w, ch, 0);
      }

      if (shared) {
        // One pointer pair for both channels: the rule reads both channels' bits.
        const bool c = walk[0].C && walk[1].C;
        const bool d = walk[0].D && walk[1].D;
        // A channel that is done is no longer judged, yet the shared pointers keep moving until
        // the other one has finished too.
        if (c && d) continue;
        UINT8 next;
        if (c) {
          next = ++walk[0].H;
        } else {
          next = --walk[0].L;
        }
        // Channel 1 needs the same pointers, because JudgeStep compares the tested offset with the
        // walk's own H and L.
        walk[1].H = walk[0].H;
        walk[1].L = walk[0].L;
        for (UINT8 ch = 0; ch < MarginChannelCount; ch++) SetMarginCell(Table, group, cellRank, ch, 0, side, next);
        continue;
      }
      for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
        EdgeWalk &w = walk[ch];
        if (Done(w)) continue;
        // Inward until the inner side is settled, then outward; unlike the per-byte walk, the last
        // verdict itself does not steer the direction.
        if (w.C)
          w.H++;
        else
          w.L--;
        SetMarginCell(Table, group, cellRank, ch, 0, side, w.C ? w.H : w.L);
      }
    }

    for (UINT8 ch = 0; ch < MarginChannelCount; ch++)
      if (((channels >> ch) & 1) != 0) SetMarginCell(Table, group, cellRank, ch, 0, side, FinalEdge(walk[ch], Interpolate));
  }

  // Command voltage never goes through SetMarginParameter in this search, so its returned status
  // stays StepOk.
  if (commandVoltage) {
    ApplyVrefOffset(Context, 2, 0, 0, 0, 0, 0, 0);
    if (ddr4) ApplyVrefOffset(Context, 3, 0, 0, 0, 0, 0, 0);
  } else {
    status = SetMarginParameter(Context, Param, 0, 0, 1, 0, Rank,
                                voltageFamily && ddr4 ? LaneWordMarker : 0, 0, 0, 0, 2);
  }
  // One write is enough, as this search sets up only the lane-0 select, while the per-byte search
  // has to clear one for each lane.
  WriteMcRegister32(Context, TestErrorCounterSelectAll, 0);
  return status;
}

UINT8 GetParamLimitFromStored(MemInitContext *Context, UINT8 Param, UINT8 Channel, UINT8 RankSelection, UINT8 Lane,
                              UINT8 Side, UINT8 Limit) {
  if (Channel >= MarginChannelCount || Lane >= MarginLaneCount) return Limit;
  if (Param != ReadTiming && Param != ReadVoltage && Param != ReceiveEnableDelay) return Limit;
  const ChannelState &s = Context->Results.ChannelStates[Channel];
  // The room a stored value leaves towards the searched side of a range 0..Range.
  auto room = [Side](INT32 Value, INT32 Range) -> INT32 {
    const INT32 r = Side == 0 ? Value : Range - Value;
    return r < 0 ? 0 : r;
  };
  INT32 limit = Limit;
  // The comparison is made in units of the stored value. For ReadVoltage a limit of 24 becomes 12;
  // a stored code of 20 sits at 52 of 63 and leaves 11 on the high side, which gives 22 after
  // scaling back.
  if (Param == ReadVoltage) limit /= 2;
  if (Param == ReceiveEnableDelay) limit *= 4;
  for (UINT8 r = 0; r < MaxRanksPerChannel; r++) {
    if (RankSelection < MaxRanksPerChannel && r != RankSelection) continue;
    if (((s.RankMask >> r) & 1) == 0) continue;
    INT32 allowed;
    if (Param == ReadTiming) {
      // Both strobe delays move together, so the tighter one counts: A = 20 and B = 25 leave 20 on
      // the low side, but 38 on the high side, set by B.
      allowed = room(s.RxStrobeDelayA[r][Lane], 63);
      const INT32 b = room(s.RxStrobeDelayB[r][Lane], 63);
      if (b < allowed) allowed = b;
    } else if (Param == ReadVoltage) {
      allowed = room(SignedField(static_cast<UINT8>(s.RxVrefCode[Lane]), 6) + 32, 63);
    } else {
      // In quarter steps: a limit of 24 becomes 96, a delay of 450 leaves 61 on the high side, and
      // 61 / 4 gives 15.
      allowed = room(s.ReceiveEnableDelay[r][Lane] & 0x1FF, 511);
    }
    if (allowed < limit) limit = allowed;
    if (Param == ReadVoltage) break;  // one code per lane: the first populated rank decides
  }
  if (Param == ReadVoltage) limit *= 2;
  if (Param == ReceiveEnableDelay) limit /= 4;
  return static_cast<UINT8>(limit);
}

UINT8 GetVrefSweepLimit(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT8 Param, UINT8 Side,
                        UINT8 Limit) {
  if (Channel >= MarginChannelCount) return Limit;
  const bool ddr4 = Context->Results.DramType == DramTypeDdr4;
  if (ddr4 && IsWriteVoltageFamily(Param)) {
    const ChannelState &s = Context->Results.ChannelStates[Channel];
    INT32 limit = Limit;
    for (UINT8 r = 0; r < MaxRanksPerChannel; r++) {
      // RankMask is a bit mask here; if it selects no populated rank, the limit comes back
      // unchanged.
      if ((((RankMask & s.RankMask) >> r) & 1) == 0) continue;
      const INT32 v = DecodeVrefDqCode(static_cast<UINT8>(s.Dimms[r / 2].Ranks[r % 2].ModeRegister[6] & 0x7F));
      // The decoded value runs from -36 to 37. At 20 there is room for 17 steps up and 56 down, so
      // a limit of 24 is cut to 17 on the high side only.
      const INT32 allowed = Side == 0 ? v + 36 : 37 - v;
      if (allowed < limit) limit = allowed < 0 ? 0 : allowed;
    }
    return static_cast<UINT8>(limit);
  }
  UINT32 shift;
  // DDR4 write voltage has returned above, so the field at bit 7 is the command voltage of channel
  // 1 on DDR4 and the write voltage of channel 1 otherwise.
  if (Param == CommandVoltage)
    shift = (ddr4 && Channel == 1) ? 7 : 0;
  else
    shift = Channel == 0 ? 14 : 7;
  const INT32 v = SignedField((Context->Shadow->VrefWord >> shift) & 0x7F, 7);
  // Keeps the moved value within -63 to 63: at -50 with a limit of 24 the low side is cut to 13,
  // and at 50 the high side is.
  if (Side == 0) return v - Limit < -63 ? static_cast<UINT8>(v + 63) : Limit;
  return v + Limit > 63 ? static_cast<UINT8>(63 - v) : Limit;
}
