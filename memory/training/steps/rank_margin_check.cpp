/*
 * Measures read and write margins rank by rank into the shared margin table, then compares them
 * with column 2 of the margin targets. A result at or below the minimum marks its class, read or
 * write, as failed. The targets of a failed class are raised in the table that GetMarginTarget
 * reads, so the repeated training aims higher while the minimum checked here stays the same.
 */
#include "memory/training/steps/rank_margin_check.h"

#include "memory/config/param_write.h"
#include "memory/config/test_engine.h"
#include "memory/context.h"
#include "memory/margin.h"
#include "memory/training/engines/margin_search.h"
#include "memory/training/engines/margin_table.h"
#include "memory/training/engines/margin_targets.h"

namespace {

constexpr UINT8 CheckLoopExponent = 17;
constexpr UINT32 TargetRaise = 80;  // tenths, added to columns 0 and 1 of a failing class

struct CheckedParam {
  UINT8 Param;
  UINT8 Class;  // 0 read, 1 write
};
constexpr CheckedParam Checked[] = {{ReadTiming, 0}, {WriteTiming, 1}, {ReadVoltage, 0}, {WriteVoltage, 1}};

void RaiseTargets(MemInitContext *Context, UINT8 FailedClasses) {
  MarginTargetTable *table = Context->Shadow->TargetTable;
  if (table == nullptr) return;
  for (const CheckedParam &p : Checked) {
    if (((FailedClasses >> p.Class) & 1) == 0) continue;
    for (MarginTargetRow &row : table->Rows) {
      if (row.Param != p.Param) continue;
      for (UINT32 c = 0; c < 2; c++) {
        // The sum is made in 32 bits so that a value near the top stops at 0xFFFF instead of
        // wrapping round to a small target.
        const UINT32 raised = row.Column[c] + TargetRaise;
        row.Column[c] = static_cast<UINT16>(raised > 0xFFFF ? 0xFFFF : raised);
      }
    }
  }
}

}  // namespace

StepResult CheckRankMarginsStep(MemInitContext *Context) {
  MarginTable *table = &Context->Results.MarginTable;
  const bool ddr4 = Context->Results.DramType == DramTypeDdr4;
  const UINT8 channels = MarginSearchChannels(Context, 3);
  SetUpDataPatternTest(Context, channels, CheckLoopExponent, 0);

  StepResult result = StepOk;
  for (UINT8 r = 0; r < MarginRankCount; r++) {
    UINT8 active = 0;
    for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
      if (((channels >> ch) & 1) == 0) continue;
      active |= MapRanksForTest(Context, ch, static_cast<UINT8>(1u << r));
      for (UINT32 l = 0; l < MaxByteLanes; l++) Context->Results.ChannelStates[ch].LaneMarginWord[l] = 0;
    }
    if (active == 0) continue;
    Context->Results.TestRunMode = TestRunTurnaroundTwo;
    result = SearchMarginPerRank(Context, table, active, r, r, ReadTiming, 1, 31);
    result = SearchMarginPerRank(Context, table, active, r, r, WriteTiming, 1, 31);
    Context->Results.TestRunMode = TestRunOnce;
    result = SearchMarginPerRank(Context, table, active, r, r, ReadVoltage, 1, 63);
    // The DDR4 write-voltage search takes a rank mask where the others take an index: rank 2 is
    // passed as 4. MarginCellRank turns the mask back into the index, which the check below uses
    // to find the cell.
    const UINT8 voltageRank = ddr4 ? static_cast<UINT8>(1u << r) : r;
    result = SearchMarginPerRank(Context, table, active, voltageRank, voltageRank, WriteVoltage, 1, ddr4 ? 36 : 63);
  }

  UINT8 failed = 0;  // bit 0 read class, bit 1 write class
  for (UINT8 ch = 0; ch < MarginChannelCount && failed != 3; ch++) {
    if (((channels >> ch) & 1) == 0) continue;
    for (UINT8 r = 0; r < MarginRankCount && failed != 3; r++) {
      if (((Context->Results.ChannelStates[ch].RankMask >> r) & 1) == 0) continue;
      for (const CheckedParam &p : Checked) {
        // Both sides are cut to whole steps before the comparison. With a target of 125 the
        // minimum is 12, so a cell of 129 also gives 12 and fails, while 130 gives 13 and passes.
        const UINT32 minimum = GetMarginTarget(Context, p.Param, 2) / 10u;
        const UINT8 group = MarginKindToIndex(p.Param);
        for (UINT32 e = 0; e < MarginEdgeCount; e++)
          if ((GetMarginCell(table, group, r, ch, 0, e) & 0xFFFF) / 10 <= minimum) failed |= static_cast<UINT8>(1u << p.Class);
        // Once both class bits are set no further cell can change the outcome, so the outer loops
        // end on the same value.
        if (failed == 3) break;
      }
    }
  }
  if (failed == 0) return result;
  RaiseTargets(Context, failed);
  return StepRetryWalk;
}
