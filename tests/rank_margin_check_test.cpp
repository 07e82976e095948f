// Entry 49, the rank-margin check: its per-rank margins against the eye's channel-wide
// edges, the minimum rule and the raised targets with scripted edges, and the retried walk
// of a boot whose eye is too small.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "eye_rig.h"
#include "memory/config/param_write.h"
#include "memory/training/engines/margin_table.h"
#include "memory/training/steps/rank_margin_check.h"
#include "memory/training/steps/sense_amp_offset.h"
#include "sim/platform/boot.h"

namespace {

using eyetest::EyeRig;
using mctest::Seat;

constexpr uint32_t kClassA = 0x000806E9;  // signature 0x806E0, stepping 9

struct Checked {
  UINT8 param;
  const char *quantity;
};

TEST(RankMarginCheckEye, MarginsMatchTheChannelWideEdges) {
  struct Board {
    const char *name;
    std::vector<Seat> seats;
    std::vector<Checked> params;
  };
  const Board boards[] = {
      {"DDR4",
       eyetest::TwoDdr4(),
       {{ReadTiming, "read_timing"}, {WriteTiming, "write_timing"}, {ReadVoltage, "read_voltage"}, {WriteVoltage, "write_voltage"}}},
      {"DDR3",
       eyetest::TwoDdr3(),
       {{ReadTiming, "read_timing"}, {WriteTiming, "write_timing"}, {ReadVoltage, "read_voltage"}, {WriteVoltage, "write_voltage"}}},
  };
  for (const Board &board : boards)
    for (uint64_t seed : eyetest::kEyeSeeds) {
      EyeRig rig(board.seats, seed);
      rig.board().machine().SetCpuid(1, kClassA, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF);
      rig.Run([&](MemInitContext *c) {
        ASSERT_EQ(+c->Settings.CpuClassA, 1);
        ASSERT_EQ(TrainSenseAmpOffsetStep(c), StepOk);
        double low[4][2], high[4][2];
        bool fails[4][2] = {};
        for (size_t p = 0; p < board.params.size(); p++)
          for (UINT32 ch = 0; ch < 2; ch++) {
            low[p][ch] = high[p][ch] = 1e9;
            for (UINT32 l = 0; l < 8; l++) {
              double lo, hi;
              rig.eye().LaneEdges(board.params[p].quantity, ch, 0, l, lo, hi);
              fails[p][ch] = fails[p][ch] || lo < 0 || hi < 0;
              low[p][ch] = std::min(low[p][ch], lo);
              high[p][ch] = std::min(high[p][ch], hi);
            }
          }
        CheckRankMarginsStep(c);
        for (size_t p = 0; p < board.params.size(); p++)
          for (UINT32 ch = 0; ch < 2; ch++) {
            SCOPED_TRACE(std::string(board.name) + " " + board.params[p].quantity + " seed " + std::to_string(seed) +
                         " channel " + std::to_string(ch));
            const UINT8 g = MarginKindToIndex(board.params[p].param);
            const UINT32 cellLow = GetMarginCell(&c->Results.MarginTable, g, 0, ch, 0, 0);
            const UINT32 cellHigh = GetMarginCell(&c->Results.MarginTable, g, 0, ch, 0, 1);
            if (fails[p][ch]) {
              EXPECT_EQ(cellLow, 10u);
              EXPECT_EQ(cellHigh, 10u);
              continue;
            }
            // Read and write timing run twice per step (the turnaround steps), which doubles
            // the error counts: the interpolated edge comes up to a third of a step early.
            EXPECT_NEAR(cellLow, 10 * low[p][ch], 8.0);
            EXPECT_NEAR(cellHigh, 10 * high[p][ch], 8.0);
          }
      });
    }
}

// The scripted board: the test engine fails channel 0's lane 0 once its read-timing offset
// (lane register 0x7C bits 6-11) is more than `reach` steps out; everything else passes.
class ScriptedReadEdge : public mctest::SeatedRig {
 public:
  explicit ScriptedReadEdge(int reach) : SeatedRig(eyetest::TwoDdr4()) {
    mc().eye = nullptr;
    mc().testEngine.laneErrors = [this, reach](unsigned channel, unsigned) -> uint16_t {
      const uint32_t word = static_cast<uint32_t>(mc().Get(sim::DdrIo::LaneBase(channel, 0) | 0x7C, 4));
      const int offset = static_cast<int8_t>(static_cast<uint8_t>(word >> 6) << 2) >> 2;
      return channel == 0 && std::abs(offset) > reach ? 1 : 0;
    };
  }
};

TEST(RankMarginCheckScripted, AnEdgeAtTheMinimumFailsAndRaisesItsClass) {
  struct Case {
    int reach;
    StepResult result;
  };
  for (const Case &k : {Case{8, StepRetryWalk}, Case{9, StepOk}}) {
    ScriptedReadEdge rig(k.reach);
    rig.Run(
        [&](MemInitContext *c) {
          MarginTargetTable targets = MarginTargetDefaults;
          targets.Rows[0].Column[1] = 0xFFF0;  // ReadTiming, near the top: capped when raised
          c->Shadow->TargetTable = &targets;
          EXPECT_EQ(CheckRankMarginsStep(c), k.result) << k.reach;
          // Edge (reach + 1) x 10: at the minimum of 9 steps for reach 8.
          EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, 1, 0, 0, 0, 0), 10u * (k.reach + 1));
          const bool raised = k.result == StepRetryWalk;
          for (UINT32 row = 0; row < MarginTargetRowCount; row++) {
            const MarginTargetRow &now = targets.Rows[row];
            const MarginTargetRow &was = MarginTargetDefaults.Rows[row];
            const bool readClass = now.Param == ReadTiming || now.Param == ReadVoltage;
            for (UINT32 col = 0; col < 2; col++) {
              UINT32 expected = was.Column[col] + (raised && readClass ? 80u : 0u);
              if (row == 0 && col == 1) expected = raised ? 0xFFFFu : 0xFFF0u;
              EXPECT_EQ(+now.Column[col], expected) << "row " << row << " column " << col;
            }
            EXPECT_EQ(+now.Column[2], +was.Column[2]);
          }
        },
        eyetest::PrepareLanes);
  }
}

// A small eye: the check asks for another walk, which runs without it, with the raised
// targets of the failed classes.
TEST(RankMarginCheckBoot, SmallEyeWalksAgainWithRaisedTargets) {
  sim::BootOptions options;
  options.simSettings["eye-scale"] = 40;
  options.shape = [](sim::Platform &p) { p.machine().SetCpuid(1, kClassA, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF); };
  const sim::BootResult boot = sim::Boot(options);
  ASSERT_TRUE(boot.ReachedInstallPeiMemory()) << boot.EndDescription();
  size_t checks = 0, senseAmp = 0;
  for (uint16_t code : boot.checkpoints) {
    checks += code == 0xDD58;
    senseAmp += code == 0xDD29;
  }
  EXPECT_EQ(checks, 1u) << "entry 49 runs in the first walk only";
  EXPECT_EQ(senseAmp, 2u) << "two walks";
  ASSERT_EQ(boot.targetsByWalk.size(), 2u);
  ASSERT_FALSE(boot.marginsByStep.empty());
  EXPECT_EQ(boot.marginsByStep.back().index, 49);
  EXPECT_EQ(boot.marginsByStep.back().walk, 0);
  unsigned raisedRows = 0;
  for (UINT32 row = 0; row < MarginTargetRowCount; row++) {
    const MarginTargetRow &first = boot.targetsByWalk[0].Rows[row];
    const MarginTargetRow &second = boot.targetsByWalk[1].Rows[row];
    EXPECT_EQ(+first.Column[0], +MarginTargetDefaults.Rows[row].Column[0]);
    const bool checked = first.Param == ReadTiming || first.Param == ReadVoltage || first.Param == WriteTiming ||
                         first.Param == WriteVoltage;
    if (second.Column[0] != first.Column[0]) {
      EXPECT_TRUE(checked) << "row " << row;
      EXPECT_EQ(+second.Column[0], first.Column[0] + 80);
      EXPECT_EQ(+second.Column[1], first.Column[1] + 80);
      raisedRows++;
    }
    EXPECT_EQ(+second.Column[2], +first.Column[2]);
  }
  EXPECT_GE(raisedRows, 2u) << "at least one class of two rows";
}

}  // namespace
