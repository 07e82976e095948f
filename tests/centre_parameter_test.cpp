// The sweep-and-centre engine: against the eye for several eye seeds (where it leaves each
// lane, the margins it records), and with scripted pass/fail patterns for the window
// rules of the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "eye_rig.h"
#include "memory/config/param_write.h"
#include "memory/memory_config.h"
#include "memory/training/engines/centre_parameter.h"
#include "memory/training/engines/margin_table.h"
#include "memory/training/steps/sense_amp_offset.h"

namespace {

using eyetest::EyeRig;
using mctest::Seat;

struct Quantity {
  UINT8 param;
  const char *name;
  double step;  // eye units of one step of the trained value
};

TEST(CentreParameterEye, EveryLaneEndsWithinOneStepOfTheCentre) {
  const Quantity quantities[] = {{ReadTiming, "read_timing", 1},
                                 {WriteTiming, "write_timing", 1},
                                 {ReadVoltage, "read_voltage", 2},  // the receive reference code moves two steps
                                 {WriteVoltage, "write_voltage", 1},  // the DDR4 devices' VrefDQ
                                 {ReceiveEnableDelay, "receive_enable", 4}};
  for (uint64_t seed : eyetest::kEyeSeeds) {
    EyeRig rig(eyetest::TwoDdr4(), seed);
    rig.Run([&](MemInitContext *c) {
      ASSERT_EQ(TrainSenseAmpOffsetStep(c), StepOk);
      for (const Quantity &q : quantities) {
        ASSERT_EQ(CentreParameter(c, 3, q.param, 1, 10, 0), StepOk) << q.name;
        if (q.param == WriteVoltage) {
          EXPECT_EQ(+c->Results.PerDeviceVrefFlag, 1) << "the devices' codes are trained";
        }
        const UINT8 g = MarginKindToIndex(q.param);
        for (UINT32 ch = 0; ch < 2; ch++)
          for (UINT32 l = 0; l < 8; l++) {
            SCOPED_TRACE(std::string(q.name) + " seed " + std::to_string(seed) + " channel " + std::to_string(ch) +
                         " lane " + std::to_string(l));
            double low, high;
            ASSERT_TRUE(rig.eye().LaneEdges(q.name, ch, 0, l, low, high));
            // The middle of the lane's passing window, as the eye has it, against where the
            // lane was left.
            EXPECT_LE(std::fabs(high - low) / 2, q.step);
            // Margins in tenths of a sweep step (receive enable: four units a step).
            const double unit = q.param == ReceiveEnableDelay ? 4 : 1;
            EXPECT_NEAR(GetMarginCell(&c->Results.MarginTable, g, 0, ch, l, 0) / 10.0, low / unit, q.step / unit);
            EXPECT_NEAR(GetMarginCell(&c->Results.MarginTable, g, 0, ch, l, 1) / 10.0, high / unit, q.step / unit);
          }
      }
    });
  }
}

// ---- scripted pass/fail patterns ------------------------------------------------------------

// Offsets a lane passes at, per channel and lane (missing lanes pass everywhere).
using PassFn = std::function<bool(unsigned channel, unsigned lane, int offset)>;

// Runs CentreParameter with the eye detached and the test engine failing lanes as `passes`
// says for the offset of each run (the sweep's runs in order, `runsPerOffset` each).
class ScriptedRig : public mctest::SeatedRig {
 public:
  explicit ScriptedRig(const std::vector<Seat> &seats) : SeatedRig(seats) { mc().eye = nullptr; }

  void Script(int low, int step, unsigned runsPerOffset, unsigned offsetsPerRank, PassFn passes) {
    const unsigned base = mc().testsStarted;
    mc().testEngine.laneErrors = [=](unsigned channel, unsigned run) -> uint16_t {
      const unsigned index = (run - base) / runsPerOffset;
      const int offset = low + step * static_cast<int>(index % offsetsPerRank);
      uint16_t failing = 0;
      for (unsigned l = 0; l < 9; l++)
        if (!passes(channel, l, offset)) failing = static_cast<uint16_t>(failing | (1u << l));
      return failing;
    };
  }
};

bool Between(int v, int lo, int hi) { return v >= lo && v <= hi; }

TEST(CentreParameterWindows, WidestRunDecidesCentreAndMargins) {
  struct Case {
    const char *name;
    PassFn lane3;  // lane 3 of channel 0; every other lane passes -10..+10
    int centre;
    UINT32 low, high;
    bool narrow;
  };
  const Case cases[] = {
      {"two runs, the wider first", [](unsigned, unsigned, int v) { return Between(v, -31, 5) || Between(v, 10, 12); },
       -13, 180, 180, false},
      {"isolated points only", [](unsigned, unsigned, int v) { return v == -4 || v == 4; }, 0, 0, 0, true},
      {"equal runs keep the lower", [](unsigned, unsigned, int v) { return Between(v, -20, -11) || Between(v, 5, 14); },
       -16, 40, 50, false},
      {"nothing passes", [](unsigned, unsigned, int) { return false; }, 0, 0, 0, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    for (bool returnErrors : {false, true}) {
      ScriptedRig rig(eyetest::TwoDdr4());
      if (returnErrors) rig.board().SetConfigU32(MC_OFFSET_OPTIONS2, MC_OPTION2_RETURN_TRAINING_ERRORS);
      StepResult result = 0;
      rig.Run(
          [&](MemInitContext *c) {
            rig.Script(-31, 1, 1, 63, [&](unsigned ch, unsigned l, int v) {
              return ch == 0 && l == 3 ? k.lane3(ch, l, v) : Between(v, -10, 10);
            });
            result = CentreParameter(c, 3, ReadTiming, 0, 10, 0);
            const ChannelState &s = c->Results.ChannelStates[0];
            EXPECT_EQ(+s.RxStrobeDelayA[0][3], 32 + k.centre);
            EXPECT_EQ(+s.RxStrobeDelayB[0][3], 32 + k.centre);
            EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, 1, 0, 0, 3, 0), k.low);
            EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, 1, 0, 0, 3, 1), k.high);
            EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, 1, 0, 1, 3, 0), 100u) << "a plain lane";
          },
          eyetest::PrepareLanes);
      EXPECT_EQ(result, returnErrors && k.narrow ? StepWindowTooNarrow : StepOk);
    }
  }
}

TEST(CentreParameterWindows, MinimumWidthByRateAndFineFlag) {
  struct Case {
    const char *name;
    UINT8 type;
    UINT32 rate;
    UINT8 profile, fine;
    UINT8 width;
  };
  const Case cases[] = {
      {"DDR4 2400", DramTypeDdr4, 2400, 0, 0, 4}, {"DDR4 2133", DramTypeDdr4, 2133, 0, 0, 8},
      {"DDR3 2400", DramTypeDdr3, 2400, 0, 0, 8}, {"fine, user profile", DramTypeDdr3, 1600, 1, 1, 1},
      {"fine, SPD profile", DramTypeDdr4, 2400, 0, 1, 4},
  };
  for (const Case &k : cases) {
    MemInitContext c{};
    c.Results.DramType = k.type;
    c.Results.DataRate = k.rate;
    c.Settings.Config[MC_OFFSET_TIMING_PROFILE] = k.profile;
    EXPECT_EQ(GetMinWindowWidth(&c, k.fine), k.width) << k.name;
  }
}

// A window of five steps is wide enough on DDR4 at 2400 MT/s; rank 0 narrow fails the call
// with ReturnTrainingErrors set even though rank 1 is wide.
TEST(CentreParameterWindows, NarrowRankZeroFailsTheCallWithTrainingErrors) {
  const sim::SpdBytes dual = sim::SpdBuilder(sim::SpdKind::Ddr4).Organization(8, 2).Build();
  for (int width : {5, 4}) {
    ScriptedRig rig({Seat(0, 0, dual)});
    rig.board().SetConfigU32(MC_OFFSET_OPTIONS2, MC_OPTION2_RETURN_TRAINING_ERRORS);
    StepResult result = 0;
    rig.Run(
        [&](MemInitContext *c) {
          ASSERT_EQ(+c->Results.ChannelStates[0].RankMask, 3);
          ASSERT_EQ(+c->Results.DataRate, 2400u);
          // Rank 0's sweep comes first: its windows are `width` wide, rank 1's 20.
          const unsigned base = rig.mc().testsStarted;
          rig.mc().testEngine.laneErrors = [=](unsigned, unsigned run) -> uint16_t {
            const unsigned index = run - base;
            const int v = -31 + static_cast<int>(index % 63);
            const bool pass = index < 63 ? Between(v, 0, width - 1) : Between(v, -10, 10);
            return pass ? 0 : 0x1FF;
          };
          result = CentreParameter(c, 1, WriteTiming, 0, 10, 0);
        },
        eyetest::PrepareLanes);
    EXPECT_EQ(result, width == 4 ? StepWindowTooNarrow : StepOk) << width;
  }
}

// Receive enable: four delay units a step, one centre for every rank of the channel, the
// 9-bit delay kept in range, and a channel whose ranks start at 2 is centred too.
TEST(CentreParameterWindows, ReceiveEnableMovesEveryRankAndEveryChannel) {
  const sim::SpdBytes dual = sim::SpdBuilder(sim::SpdKind::Ddr4).Organization(8, 2).Build();
  ScriptedRig rig({Seat(0, 0, dual), Seat(1, 1, dual)});
  rig.Run(
      [&](MemInitContext *c) {
        ASSERT_EQ(+c->Results.ChannelStates[1].RankMask, 0xC);
        c->Results.ChannelStates[0].ReceiveEnableDelay[1][5] = 500;  // + 4 x 6 would pass 511
        // Mode 15 runs every offset eight times; both channels pass 0..+12 (centre +6).
        rig.Script(-28, 1, 8, 57, [](unsigned, unsigned, int v) { return Between(v, 0, 12); });
        ASSERT_EQ(CentreParameter(c, 3, ReceiveEnableDelay, 0, 10, 0), StepOk);
        const ChannelState &s0 = c->Results.ChannelStates[0];
        const ChannelState &s1 = c->Results.ChannelStates[1];
        EXPECT_EQ(+s0.ReceiveEnableDelay[0][2], 64 + 24);
        EXPECT_EQ(+s0.ReceiveEnableDelay[1][2], 64 + 24);
        EXPECT_EQ(+s0.ReceiveEnableDelay[1][5], 511) << "clamped";
        EXPECT_EQ(+s1.ReceiveEnableDelay[2][0], 64 + 24) << "the channel without rank 0";
        EXPECT_EQ(+s1.ReceiveEnableDelay[3][7], 64 + 24);
        for (UINT32 r : {2u, 3u}) EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, 4, r, 1, 0, 0), 60u);
      },
      eyetest::PrepareLanes);
}

// The DDR3 write voltage and the command voltage: the cells hold the window's edges from
// the present value (which the caller moves), and for the write voltage which side of it
// the window lies on. The command voltage steps by 2, or by 1 with another timing profile,
// and initialises the DRAM at every point.
TEST(CentreParameterWindows, HostVoltagesRecordWhereTheWindowLies) {
  struct Case {
    UINT8 param;
    int lo, hi;  // the passing window
    UINT8 profile;
    UINT32 low, high;
    UINT8 above, below;
  };
  const Case cases[] = {
      {WriteVoltage, 5, 20, 0, 50, 200, 1, 0},    {WriteVoltage, -30, -10, 0, 300, 100, 0, 1},
      {WriteVoltage, -7, 9, 0, 70, 90, 0, 0},     {CommandVoltage, -21, 30, 0, 210, 290, 0, 0},  // odd offsets only
      {CommandVoltage, -21, 30, 1, 210, 300, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "param " << +k.param << " window " << k.lo << ".." << k.hi);
    ScriptedRig rig(eyetest::TwoDdr3());
    rig.board().SetConfigU8(MC_OFFSET_TIMING_PROFILE, k.profile);
    size_t resets = 0;
    rig.Run(
        [&](MemInitContext *c) {
          const bool command = k.param == CommandVoltage;
          const int step = command && k.profile == 0 ? 2 : 1;
          rig.Script(-63, step, command ? 7 : 1, static_cast<unsigned>(126 / step + 1),
                     [&](unsigned, unsigned, int v) { return Between(v, k.lo, k.hi); });
          const size_t before = rig.board().platform().dramResetLevels.size();
          ASSERT_EQ(CentreParameter(c, 3, k.param, 0, 10, 1), StepOk);
          resets = rig.board().platform().dramResetLevels.size() - before;
          const UINT8 g = MarginKindToIndex(k.param);
          for (UINT32 ch = 0; ch < 2; ch++) {
            EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, g, 0, ch, 4, 0), k.low);
            EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, g, 0, ch, 4, 1), k.high);
            if (!command) {
              EXPECT_EQ(+c->Results.MarginTable.WindowSide[0][ch][4][0], k.above);
              EXPECT_EQ(+c->Results.MarginTable.WindowSide[0][ch][4][1], k.below);
            }
          }
          EXPECT_EQ(c->Shadow->VrefWord & 0x7F, 0u) << "the caller moves the voltage";
        },
        eyetest::PrepareLanes);
    if (k.param == CommandVoltage)
      EXPECT_GT(resets, (k.profile == 0 ? 64u : 127u)) << "a DRAM initialisation at every point";
    else
      EXPECT_EQ(resets, 0u);
  }
}

TEST(CentreParameterWindows, PerBitResetAndUnknownParameter) {
  for (UINT8 reset : {0, 1}) {
    ScriptedRig rig(eyetest::TwoDdr4());
    rig.Run(
        [&](MemInitContext *c) {
          c->Results.ChannelStates[0].ReadBitRecords[0][1][2].Code = 3;
          rig.Script(-31, 1, 1, 63, [](unsigned, unsigned, int v) { return Between(v, -10, 10); });
          ASSERT_EQ(CentreParameter(c, 3, ReadTiming, reset, 10, 0), StepOk);
          EXPECT_EQ(+c->Results.ChannelStates[0].ReadBitRecords[0][1][2].Code, reset ? 8 : 3);
          EXPECT_EQ(CentreParameter(c, 3, WriteTimingB, 0, 10, 0), StepBadParameter);
        },
        eyetest::PrepareLanes);
  }
}

}  // namespace
