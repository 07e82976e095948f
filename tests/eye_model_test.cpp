// The simulated eye itself, driven through the module's own register writes and test
// runs: what takes effect when, how errors grow past an edge, what the masks and counter
// selects do, the command eye, and that the hidden centres follow the eye seed alone.
#include <gtest/gtest.h>

#include <cmath>

#include "eye_rig.h"
#include "memory/config/dram_init.h"
#include "memory/config/param_write.h"
#include "memory/config/test_engine.h"
#include "memory/training/steps/sense_amp_offset.h"

namespace {

using eyetest::EyeRig;

constexpr UINT32 Ch1 = 0x400;

// A data test of rank 0 on both channels, run once with errors cleared.
UINT8 RunOnce(MemInitContext *c) { return RunTestAndCollect(c, 3, TestRunOnce, 1, 0); }
void SetUpRankZero(MemInitContext *c) {
  ASSERT_EQ(SetUpDataPatternTest(c, 3, 10, 0), StepOk);
  MapRanksForTest(c, 0, 1);
  MapRanksForTest(c, 1, 1);
}

TEST(EyeModel, LaneWritesCountOnlyOnceTakenOverUnlessLenient) {
  for (bool lenient : {false, true}) {
    EyeRig rig(eyetest::TwoDdr4(), 5);
    rig.eye().lenient = lenient;
    rig.Run([&](MemInitContext *c) {
      double before, after, centre;
      rig.eye().LanePoint("read_timing", 0, 0, 3, 0, before, centre);
      c->Results.ChannelStates[0].RxStrobeDelayA[0][3] = 40;
      WriteReceiveTimingRegister(c, 0, 0, 3, 0xFF, 0);  // no take-over yet
      rig.eye().LanePoint("read_timing", 0, 0, 3, 0, after, centre);
      EXPECT_EQ(after, lenient ? before + 8 : before) << "lenient " << lenient;
      const size_t takeOvers = rig.eye().TakeOvers().size();
      ForceTimingUpdate(c, 0, 0, 0, 0, 3, 1, 0);  // lane 3, rank 0, receive
      rig.eye().LanePoint("read_timing", 0, 0, 3, 0, after, centre);
      EXPECT_EQ(after, before + 8);
      ASSERT_EQ(rig.eye().TakeOvers().size(), takeOvers + 1);
      const sim::EyeTakeOver &t = rig.eye().TakeOvers().back();
      EXPECT_EQ(t.lanes, 1u << 3);
      EXPECT_TRUE(t.receive);
      EXPECT_FALSE(t.transmit);
      // A transmit take-over of another rank leaves the receive side alone.
      c->Results.ChannelStates[0].RxStrobeDelayA[0][3] = 32;
      WriteReceiveTimingRegister(c, 0, 0, 3, 0xFF, 0);
      ForceTimingUpdate(c, 0, 0, 1, 0, 3, 0, 1);
      rig.eye().LanePoint("read_timing", 0, 0, 3, 0, after, centre);
      EXPECT_EQ(after, lenient ? before : before + 8);
    });
  }
}

// Errors grow by eight per step past the edge, floor(4 x 8^x) x steps out, and stop at
// the 23-bit maximum; each lane's flags and bit flags follow its count.
TEST(EyeModel, ErrorsGrowPastTheEdge) {
  for (uint64_t seed : eyetest::kEyeSeeds) {
    EyeRig rig(eyetest::TwoDdr4(), seed);
    rig.Run([&](MemInitContext *c) {
      ASSERT_EQ(TrainSenseAmpOffsetStep(c), StepOk);
      SetUpRankZero(c);
      for (UINT32 l = 0; l < 8; l++) WriteMcRegister32(c, TestErrorCounterSelect + Ch1 + 4 * l, 0x100 | l);
      double low, high;
      ASSERT_TRUE(rig.eye().LaneEdges("read_timing", 1, 0, 6, low, high));
      ASSERT_GT(high, 2) << "lane 6 passes at its trained point";
      for (int k : {static_cast<int>(std::floor(high)), static_cast<int>(std::ceil(high)),
                    static_cast<int>(std::ceil(high)) + 1, 31}) {
        SetMarginParameter(c, ReadTiming, k, 0, 0, 1, 0, 6, 0, 0, 0, 0);
        RunOnce(c);
        const double x = k - high;
        const UINT32 expected = x <= 0 ? 0 : static_cast<UINT32>(std::min(8388607.0, std::floor(4 * std::pow(8, x))));
        const UINT32 count = ReadMcRegister32(c, TestLaneErrorCounter + Ch1 + 4 * 6) & 0x7FFFFF;
        EXPECT_EQ(count, expected) << "seed " << seed << " offset " << k << " edge " << high;
        const UINT32 lanes = ReadMcRegister32(c, TestLaneErrors + Ch1);
        EXPECT_EQ((lanes >> 6) & 1, count ? 1u : 0u);
        const UINT32 bits = ReadMcRegister32(c, 0x4344 + Ch1) >> 16 & 0xFF;  // lane 6: data bits 48-55
        EXPECT_EQ(bits != 0, count != 0);
      }
      SetMarginParameter(c, ReadTiming, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0);
    });
  }
}

// Bit positions the error control does not enable, and data bits the mask holds, never
// count; a lane's counter counts its own lane with bit 8 of the select, else the channel.
TEST(EyeModel, MasksAndCounterSelects) {
  EyeRig rig(eyetest::TwoDdr4(), 11);
  rig.Run([&](MemInitContext *c) {
    ASSERT_EQ(TrainSenseAmpOffsetStep(c), StepOk);
    SetUpRankZero(c);
    // Lane 2 of channel 0 far out on the read strobe: all its bits fail.
    c->Results.ChannelStates[0].RxStrobeDelayA[0][2] = c->Results.ChannelStates[0].RxStrobeDelayB[0][2] = 63;
    WriteReceiveTimingAndUpdate(c, 0, 0, 2, 0xFF, 0);
    WriteMcRegister32(c, TestErrorCounterSelect + 4 * 2, 0x100 | 2);
    WriteMcRegister32(c, TestErrorCounterSelect + 4 * 5, 0x100 | 5);
    WriteMcRegister32(c, TestErrorCounterSelect + 4 * 7, 0);  // the whole channel
    EXPECT_EQ(RunOnce(c) & 1, 1);
    EXPECT_EQ(ReadMcRegister32(c, 0x4340) >> 16 & 0xFF, 0xFFu);
    const UINT32 lane2 = ReadMcRegister32(c, TestLaneErrorCounter + 4 * 2);
    EXPECT_GT(lane2, 0u);
    EXPECT_EQ(ReadMcRegister32(c, TestLaneErrorCounter + 4 * 5), 0u);
    EXPECT_EQ(ReadMcRegister32(c, TestLaneErrorCounter + 4 * 7), lane2);

    // Only the even bit positions compared, and data bit 18 masked.
    WriteMcRegister32(c, 0x4330, 0xFF550001);
    WriteMcRegister64(c, 0x4338, 1u << 18, 0);
    RunOnce(c);
    EXPECT_EQ(ReadMcRegister32(c, 0x4340) >> 16 & 0xFF, 0x51u);
    // Everything masked: nothing fails.
    WriteMcRegister64(c, 0x4338, 0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(RunOnce(c) & 1, 0);
    EXPECT_EQ(ReadMcRegister32(c, TestLaneErrors), 0u);
  });
}

// A command point outside the command eye loses the rank: every lane fails, even after the
// point is back, until the DRAM is initialised again (by the devices when the board has
// them, else as the eye hears of it).
TEST(EyeModel, ACommandPointOutsideLosesTheRankUntilInitialised) {
  for (bool devices : {true, false}) {
    SCOPED_TRACE(devices ? "with the DRAM devices" : "the eye alone");
    EyeRig rig(eyetest::TwoDdr4(), 23);
    if (!devices) rig.eye().loseRank = nullptr;  // the eye keeps the lost rank itself
    rig.Run([&](MemInitContext *c) {
      SetUpRankZero(c);
      EXPECT_EQ(RunOnce(c), 0);
      SetCmdCtlClkTiming(c, 1, CommandTimingGroup1, 1, 3, 127, 0);  // far from the clock
      EXPECT_EQ(RunOnce(c), 2);
      EXPECT_EQ(ReadMcRegister32(c, TestLaneErrors + Ch1), 0xFFu);
      EXPECT_EQ(ReadMcRegister32(c, TestLaneErrorCounter + Ch1), 0x7FFFFFu);
      SetCmdCtlClkTiming(c, 1, CommandTimingGroup1, 1, 3, 64, 0);
      EXPECT_EQ(RunOnce(c), 2) << "still lost";
      if (devices) {
        EXPECT_FALSE(rig.board().dram()->Initialised(1, 0));
        ASSERT_EQ(InitializeDram(c), StepOk);
        EXPECT_TRUE(rig.board().dram()->Initialised(1, 0));
      } else {
        EXPECT_TRUE(rig.eye().RankLost(1, 0));
        rig.eye().OnDramInitialised(1, 0);
      }
      EXPECT_EQ(RunOnce(c), 0);
    });
  }
}

// The hidden centres follow the eye seed, not the machine's.
TEST(EyeModel, CentresFollowTheEyeSeedOnly) {
  auto centres = [](uint64_t eyeSeed, uint64_t machineSeed) {
    mctest::McBoard board(machineSeed);
    sim::EyeModel &eye = *board.hw().eye;
    eye.seed = eyeSeed;
    std::vector<double> out;
    for (const char *q : {"read_timing", "read_voltage", "write_timing", "receive_enable"}) {
      double position, centre;
      eye.LanePoint(q, 1, 0, 4, -1, position, centre);
      out.push_back(centre);
    }
    out.push_back(eye.BalanceCode(0, 2, 5));
    return out;
  };
  EXPECT_EQ(centres(7, 1), centres(7, 99));
  EXPECT_NE(centres(7, 1), centres(8, 1));
}

}  // namespace
