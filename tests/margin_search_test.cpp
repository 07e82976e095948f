// The edge searches run by the real module against the simulated eye: the edges they
// write into the margin table against the edges the eye knows, for several eye seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "eye_rig.h"
#include "memory/config/dram_commands.h"
#include "memory/config/dram_init.h"
#include "memory/config/param_write.h"
#include "memory/config/test_engine.h"
#include "memory/training/engines/margin_search.h"
#include "memory/training/engines/margin_table.h"
#include "memory/training/steps/sense_amp_offset.h"

namespace {

using eyetest::EyeRig;
using mctest::Seat;

constexpr UINT8 kLaneSelect[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

struct Edge {
  double low, high;
};

// What a search should report for an edge the eye puts `distance` steps away: ten times the
// last passing offset, or the interpolated edge; 0 (10 interpolated) when offset 0 fails.
void ExpectEdge(UINT32 cell, double distance, bool failsAtZero, UINT8 limit, bool interpolate,
                const std::string &where) {
  SCOPED_TRACE(where);
  if (failsAtZero) {
    EXPECT_EQ(cell, interpolate ? 10u : 0u);
  } else if (distance >= limit) {
    EXPECT_EQ(cell, 10u * limit);
  } else if (interpolate) {
    EXPECT_NEAR(static_cast<double>(cell), 10 * distance, 5.0);
  } else {
    EXPECT_EQ(cell, 10u * static_cast<UINT32>(std::floor(distance)));
  }
}

// The receiver comparators calibrated first, as the step table does, then a data test of
// one rank on both channels.
void SetUpTest(MemInitContext *c, UINT8 rank) {
  ASSERT_EQ(TrainSenseAmpOffsetStep(c), StepOk);
  ASSERT_EQ(SetUpDataPatternTest(c, 3, 10, 0), StepOk);
  for (UINT8 ch = 0; ch < 2; ch++) MapRanksForTest(c, ch, static_cast<UINT8>(1u << rank));
}

void ClearGroup(MemInitContext *c, UINT8 param) {
  const UINT8 g = MarginKindToIndex(param);
  for (UINT32 r = 0; r < 4; r++)
    for (UINT32 ch = 0; ch < 2; ch++)
      for (UINT32 l = 0; l < 9; l++)
        for (UINT32 e = 0; e < 2; e++) SetMarginCell(&c->Results.MarginTable, g, r, ch, l, e, 0);
}

struct Quantity {
  UINT8 param;
  const char *name;
  UINT8 limit;
  double unitsPerStep;  // eye units per parameter step
};

// Per byte, both channels at once: read timing, read voltage and write timing, without
// and with interpolation.
TEST(MarginSearchPerByte, EdgesMatchTheEyeForEverySeed) {
  const Quantity quantities[] = {{ReadTiming, "read_timing", 31, 1},
                                 {ReadVoltage, "read_voltage", 63, 1},
                                 {WriteTiming, "write_timing", 31, 1}};
  for (uint64_t seed : eyetest::kEyeSeeds) {
    EyeRig rig(eyetest::TwoDdr4(), seed);
    rig.Run([&](MemInitContext *c) {
      SetUpTest(c, 0);
      for (const Quantity &q : quantities)
        for (UINT8 interpolate : {0, 1}) {
          Edge model[2][8];
          for (UINT32 ch = 0; ch < 2; ch++)
            for (UINT32 l = 0; l < 8; l++) rig.eye().LaneEdges(q.name, ch, 0, l, model[ch][l].low, model[ch][l].high);
          ClearGroup(c, q.param);
          ASSERT_EQ(SearchMarginPerByte(c, &c->Results.MarginTable, 3, 0, 0, q.param, kLaneSelect, interpolate, q.limit),
                    StepOk);
          const UINT8 g = MarginKindToIndex(q.param);
          for (UINT32 ch = 0; ch < 2; ch++)
            for (UINT32 l = 0; l < 8; l++) {
              const Edge &m = model[ch][l];
              const bool fails = m.low < 0 || m.high < 0;
              const std::string where = std::string(q.name) + " seed " + std::to_string(seed) + " channel " +
                                        std::to_string(ch) + " lane " + std::to_string(l) +
                                        (interpolate ? " interpolated" : "");
              ExpectEdge(GetMarginCell(&c->Results.MarginTable, g, 0, ch, l, 0), m.low, fails, q.limit, interpolate,
                         where + " low");
              ExpectEdge(GetMarginCell(&c->Results.MarginTable, g, 0, ch, l, 1), m.high, fails, q.limit, interpolate,
                         where + " high");
            }
          // The trained value is back everywhere: the eye sees its own point again.
          double low, high;
          rig.eye().LaneEdges(q.name, 1, 0, 7, low, high);
          EXPECT_DOUBLE_EQ(low, model[1][7].low);
        }
    });
  }
}

// A lane that passes to its limit gives limit x 10 either way; one that fails at offset 0
// gives 0, or 10 interpolated; start cells above ten times the limit are cut to it.
TEST(MarginSearchPerByte, LimitsAndALaneFailingAtZero) {
  EyeRig rig(eyetest::TwoDdr4(), 7);
  rig.Run([&](MemInitContext *c) {
    SetUpTest(c, 0);
    // Lane 2 of channel 1 far off: its strobes 25 steps late.
    ChannelState &s = c->Results.ChannelStates[1];
    s.RxStrobeDelayA[0][2] = s.RxStrobeDelayB[0][2] = 57;
    WriteReceiveTimingAndUpdate(c, 1, 0, 2, 0xFF, 0);
    for (UINT8 interpolate : {0, 1}) {
      ClearGroup(c, ReadTiming);
      for (UINT32 e = 0; e < 2; e++) SetMarginCell(&c->Results.MarginTable, 1, 0, 0, 0, e, 900);  // start 90 > limit
      ASSERT_EQ(SearchMarginPerByte(c, &c->Results.MarginTable, 3, 0, 0, ReadTiming, kLaneSelect, interpolate, 4),
                StepOk);
      for (UINT32 e = 0; e < 2; e++) {
        EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, 1, 0, 0, 0, e), 40u) << "limit, edge " << e;
        EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, 1, 0, 1, 2, e), interpolate ? 10u : 0u) << "fails at 0";
      }
    }
  });
}

// The DDR3 write voltage is one host voltage per channel: every step writes one value per
// channel, and each lane still ends with its own edge.
TEST(MarginSearchPerByte, WriteVoltageLanesMoveTogether) {
  for (uint64_t seed : eyetest::kEyeSeeds) {
    EyeRig rig(eyetest::TwoDdr3(), seed);
    rig.Run([&](MemInitContext *c) {
      SetUpTest(c, 0);
      Edge model[2][8];
      for (UINT32 ch = 0; ch < 2; ch++)
        for (UINT32 l = 0; l < 8; l++) rig.eye().LaneEdges("write_voltage", ch, 0, l, model[ch][l].low, model[ch][l].high);
      ClearGroup(c, WriteVoltage);
      ASSERT_EQ(SearchMarginPerByte(c, &c->Results.MarginTable, 3, 0, 0, WriteVoltage, kLaneSelect, 1, 63), StepOk);
      for (UINT32 ch = 0; ch < 2; ch++)
        for (UINT32 l = 0; l < 8; l++) {
          const bool fails = model[ch][l].low < 0 || model[ch][l].high < 0;
          const std::string where = "seed " + std::to_string(seed) + " channel " + std::to_string(ch) + " lane " +
                                    std::to_string(l);
          ExpectEdge(GetMarginCell(&c->Results.MarginTable, 2, 0, ch, l, 0), model[ch][l].low, fails, 63, true, where);
          ExpectEdge(GetMarginCell(&c->Results.MarginTable, 2, 0, ch, l, 1), model[ch][l].high, fails, 63, true, where);
        }
    });
    // One write of the channel's field between two test starts, for each channel.
    size_t starts = 0, writes[2] = {0, 0}, worst = 0;
    for (const sim::Access &a : rig.Log()) {
      if (!mctest::IsMcAccess(a) || a.dir != sim::Dir::Write) continue;
      const uint32_t off = a.address - mctest::McBoard::McAddr(0);
      if (off == 0x4800 && (a.value & 1)) {
        if (starts++ > 0) worst = std::max({worst, writes[0], writes[1]});  // the steps after the first
        writes[0] = writes[1] = 0;
      }
      if (off == VrefControlRegister) {
        if (a.value & (1u << 23)) writes[0]++;
        if (a.value & (1u << 22)) writes[1]++;
      }
    }
    EXPECT_GT(starts, 20u);
    EXPECT_EQ(worst, 1u) << "seed " << seed;
  }
}

// Per rank: one channel-wide edge pair in the lane-0 cells, the smallest over the lanes.
TEST(MarginSearchPerRank, ChannelEdgesMatchTheEye) {
  for (uint64_t seed : eyetest::kEyeSeeds) {
    EyeRig rig(eyetest::TwoDdr4(), seed);
    rig.Run([&](MemInitContext *c) {
      SetUpTest(c, 0);
      for (const Quantity &q : {Quantity{ReadTiming, "read_timing", 31, 1}, Quantity{ReadVoltage, "read_voltage", 63, 1}}) {
        Edge model[2] = {{1e9, 1e9}, {1e9, 1e9}};
        bool fails[2] = {false, false};
        for (UINT32 ch = 0; ch < 2; ch++)
          for (UINT32 l = 0; l < 8; l++) {
            double low, high;
            rig.eye().LaneEdges(q.name, ch, 0, l, low, high);
            fails[ch] = fails[ch] || low < 0 || high < 0;
            model[ch] = {std::min(model[ch].low, low), std::min(model[ch].high, high)};
          }
        ClearGroup(c, q.param);
        ASSERT_EQ(SearchMarginPerRank(c, &c->Results.MarginTable, 3, 0, 0, q.param, 1, q.limit), StepOk);
        const UINT8 g = MarginKindToIndex(q.param);
        for (UINT32 ch = 0; ch < 2; ch++) {
          const std::string where = std::string(q.name) + " seed " + std::to_string(seed) + " channel " + std::to_string(ch);
          ExpectEdge(GetMarginCell(&c->Results.MarginTable, g, 0, ch, 0, 0), model[ch].low, fails[ch], q.limit, true, where);
          ExpectEdge(GetMarginCell(&c->Results.MarginTable, g, 0, ch, 0, 1), model[ch].high, fails[ch], q.limit, true, where);
        }
      }
    });
  }
}

// The DDR4 write voltage: the restore after the walk gives every device back its own stored
// code (not the rank's mean), and the per-device correction touches only the cells the
// search wrote (one rank, the searched channels).
TEST(MarginSearchPerByte, Ddr4WriteVoltageRestoresEachDeviceAndCorrectsOnlyItsCells) {
  const sim::SpdBytes dual = sim::SpdBuilder(sim::SpdKind::Ddr4).Organization(8, 2).Build();
  EyeRig rig({Seat(0, 0, dual), Seat(1, 0, dual)}, 3, 10);  // a tiny eye: every step fails, no device is rewritten
  std::vector<sim::Access> log;
  UINT8 stored[2][8] = {};
  rig.Run([&](MemInitContext *c) {
    SetUpTest(c, 0);
    for (UINT32 ch = 0; ch < 2; ch++)
      for (UINT32 r = 0; r < 2; r++) {
        RankState &rank = c->Results.ChannelStates[ch].Dimms[0].Ranks[r];
        rank.ModeRegister[6] = static_cast<UINT16>((rank.ModeRegister[6] & ~0x7Fu) | EncodeVrefDqOffset(0));
        for (UINT32 l = 0; l < 8; l++) rank.DeviceMr6[l] = EncodeVrefDqOffset(static_cast<INT32>(l) - 4);
        if (r == 0)
          for (UINT32 l = 0; l < 8; l++) stored[ch][l] = rank.DeviceMr6[l];
      }
    // Cells no search of channel 0's rank 0 writes: rank 1 of channel 0, rank 0 of channel 1.
    for (UINT32 l = 0; l < 8; l++)
      for (UINT32 e = 0; e < 2; e++) {
        SetMarginCell(&c->Results.MarginTable, 2, 1, 0, l, e, 100);
        SetMarginCell(&c->Results.MarginTable, 2, 0, 1, l, e, 100);
        SetMarginCell(&c->Results.MarginTable, 2, 0, 0, l, e, 0);
      }
    rig.board().machine().ClearLog();
    ASSERT_EQ(SearchMarginPerByte(c, &c->Results.MarginTable, 1, 0xF, 0xF, WriteVoltage, kLaneSelect, 1, 36), StepOk);
    log = rig.board().machine().LogEntries();
    for (UINT32 l = 0; l < 8; l++)
      for (UINT32 e = 0; e < 2; e++) {
        EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, 2, 1, 0, l, e), 100u) << "rank 1, lane " << l;
        EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, 2, 0, 1, l, e), 100u) << "channel 1, lane " << l;
      }
  });
  // After the last test: the per-device MR6 writes (direct commands of type 2 to MR6), the
  // last one of each device with the training bit clear.
  size_t lastStart = 0;
  for (size_t i = 0; i < log.size(); i++)
    if (mctest::IsMcAccess(log[i]) && log[i].dir == sim::Dir::Write &&
        log[i].address == mctest::McBoard::McAddr(0x4800) && (log[i].value & 1))
      lastStart = i;
  int code[2][8];
  for (auto &channel : code)
    for (int &x : channel) x = -1;
  for (size_t i = lastStart; i < log.size(); i++) {
    const sim::Access &a = log[i];
    if (!mctest::IsMcAccess(a) || a.dir != sim::Dir::Write) continue;
    const uint32_t off = a.address - mctest::McBoard::McAddr(0);
    if (off != 0x4214 && off != 0x4614) continue;
    const uint32_t v = static_cast<uint32_t>(a.value);
    if ((v & 0x800C0007u) != 0x80080006u || ((v >> 16) & 3) != 0) continue;  // rank 0 per-device MR6
    const uint32_t lanes = ~(v >> 20) & 0x1FF;
    for (UINT32 l = 0; l < 8; l++)
      if ((lanes >> l) & 1) code[off == 0x4614][l] = static_cast<int>((v >> 8) & 0xFF);
  }
  for (UINT32 ch = 0; ch < 2; ch++)
    for (UINT32 l = 0; l < 8; l++) EXPECT_EQ(code[ch][l], stored[ch][l]) << "channel " << ch << " device " << l;
}

// The command voltage per rank: on DDR3 one voltage serves both channels, written once per
// step, and both channels share one edge pair; on DDR4 each channel has its own (targets 2
// and 3). The eye is detached: the test engine fails a channel whose command-voltage field
// in 0x84 lies more than 10 (channel 1 on DDR4: 6) steps out.
TEST(MarginSearchPerRank, CommandVoltageOneWriteAndOneDramInitialisationPerStep) {
  struct Case {
    const char *name;
    std::vector<Seat> seats;
    size_t writesPerStep;
    UINT32 edge1;
  };
  const Case cases[] = {{"DDR3", eyetest::TwoDdr3(), 1, 100}, {"DDR4", eyetest::TwoDdr4(), 2, 60}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    mctest::SeatedRig rig(k.seats);
    rig.mc().eye = nullptr;
    const bool ddr4 = std::string(k.name) == "DDR4";
    size_t resetsBefore = 0, resets = 0, perInit = 0;
    rig.mc().testEngine.laneErrors = [&rig, ddr4](unsigned channel, unsigned) -> uint16_t {
      const uint32_t word = static_cast<uint32_t>(rig.mc().Get(0x84, 4));
      const unsigned shift = ddr4 && channel == 1 ? 7 : 0;
      const int field = static_cast<int8_t>(static_cast<uint8_t>((word >> shift) << 1)) >> 1;
      return std::abs(field) > (ddr4 && channel == 1 ? 6 : 10) ? 0x1FF : 0;
    };
    rig.Run(
        [&](MemInitContext *c) {
          SetUpTest(c, 0);
          ClearGroup(c, CommandVoltage);
          resetsBefore = rig.board().platform().dramResetLevels.size();
          ASSERT_EQ(InitializeDram(c), StepOk);  // what one initialisation does to the reset line
          perInit = rig.board().platform().dramResetLevels.size() - resetsBefore;
          rig.board().machine().ClearLog();
          resetsBefore = rig.board().platform().dramResetLevels.size();
          ASSERT_EQ(SearchMarginPerRank(c, &c->Results.MarginTable, 3, 0xFF, 0, CommandVoltage, 0, 63), StepOk);
          resets = rig.board().platform().dramResetLevels.size() - resetsBefore;
          for (UINT32 e = 0; e < 2; e++) {
            EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, 7, 0, 0, 0, e), 100u);
            EXPECT_EQ(GetMarginCell(&c->Results.MarginTable, 7, 0, 1, 0, e), k.edge1);
          }
        },
        eyetest::PrepareLanes);
    size_t starts = 0, writes = 0, worst = 0, least = 99;
    for (const sim::Access &a : rig.Log()) {
      if (!mctest::IsMcAccess(a) || a.dir != sim::Dir::Write) continue;
      const uint32_t off = a.address - mctest::McBoard::McAddr(0);
      if (off == 0x4800 && (a.value & 1)) {
        if (starts++ > 0) {
          worst = std::max(worst, writes);
          least = std::min(least, writes);
        }
        writes = 0;
      }
      if (off == VrefControlRegister && (a.value & (3u << 21))) writes++;  // target 2 or 3 requested
    }
    EXPECT_GT(starts, 20u);
    EXPECT_EQ(worst, k.writesPerStep);
    EXPECT_EQ(least, k.writesPerStep);
    // Each write is followed by a DRAM initialisation; the restore at the end is not.
    EXPECT_GT(perInit, 0u);
    EXPECT_EQ(resets, perInit * k.writesPerStep * starts) << "reset-line calls";
  }
}

// The DDR3 command voltage against the eye: a point outside loses the rank, the
// initialisation after the next write brings it back, and the edges are those of the
// command eye; the voltage is shared, yet each channel ends at its own edge.
TEST(MarginSearchPerRank, CommandVoltageEdgesMatchTheEye) {
  // Two seeds: every step initialises the DRAM, which makes these searches the slow ones.
  for (const char *type : {"DDR3"})
    for (uint64_t seed : {eyetest::kEyeSeeds[0], eyetest::kEyeSeeds[3]}) {
      EyeRig rig(eyetest::TwoDdr3(), seed);
      rig.Run([&](MemInitContext *c) {
        double low[2] = {0, 0}, high[2] = {0, 0};
        for (const sim::EyeFit &f : rig.eye().Fit())
          if (f.quantity == "command_voltage" && f.rank == 0) {
            low[f.channel] = *f.edgeLow;
            high[f.channel] = *f.edgeHigh;
          }
        ASSERT_EQ(SetUpCommandPatternTest(c, 3, 10, 0), StepOk);
        for (UINT8 ch = 0; ch < 2; ch++) MapRanksForTest(c, ch, 1);
        ClearGroup(c, CommandVoltage);
        ASSERT_EQ(SearchMarginPerRank(c, &c->Results.MarginTable, 3, 0xFF, 0, CommandVoltage, 0, 63), StepOk);
        for (UINT32 ch = 0; ch < 2; ch++) {
          const std::string where = std::string(type) + " seed " + std::to_string(seed) + " channel " + std::to_string(ch);
          ExpectEdge(GetMarginCell(&c->Results.MarginTable, 7, 0, ch, 0, 0), low[ch], low[ch] < 0, 63, false, where);
          ExpectEdge(GetMarginCell(&c->Results.MarginTable, 7, 0, ch, 0, 1), high[ch], high[ch] < 0, 63, false, where);
        }
        // The last point tried lay outside and the restore does not initialise the DRAM:
        // the callers do.
        EXPECT_FALSE(rig.board().dram()->Initialised(0, 0) && rig.board().dram()->Initialised(1, 0));
        ASSERT_EQ(InitializeDram(c), StepOk);
        EXPECT_TRUE(rig.board().dram()->Initialised(0, 0) && rig.board().dram()->Initialised(1, 0));
      });
    }
}

// The diagonal parameters take two (16-31) or three (32-47) sub-runs per step, each with
// its own scale; errors are cleared before the first only; without interpolation a sub-run
// that leaves every lane failing makes the step skip the rest.
TEST(MarginSearchPerByte, SubRunsOfTheDiagonalParameters) {
  struct Case {
    UINT8 param;
    unsigned scale;
    UINT8 interpolate;
    size_t runsPerStep;
  };
  const Case cases[] = {{ReadDiagonal, 100, 1, 2}, {ReadDiagonalB, 100, 1, 3}, {ReadDiagonalB, 5, 0, 1},
                        {ReadDiagonalB, 5, 1, 3}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "param " << +k.param << " scale " << k.scale << " interpolate " << +k.interpolate);
    EyeRig rig(eyetest::TwoDdr4(), 17, k.scale);
    rig.Run([&](MemInitContext *c) {
      SetUpTest(c, 0);
      ClearGroup(c, k.param);
      rig.board().machine().ClearLog();
      SearchMarginPerByte(c, &c->Results.MarginTable, 3, 0, 0, k.param, kLaneSelect, k.interpolate, 31);
    });
    // Between two clears of the error state (0x4800 = 4), the starts of one step.
    std::vector<std::vector<uint64_t>> steps;
    for (const sim::Access &a : rig.Log()) {
      if (!mctest::IsMcAccess(a) || a.dir != sim::Dir::Write || a.address != mctest::McBoard::McAddr(0x4800)) continue;
      if (a.value == 4)
        steps.emplace_back();
      else if (!steps.empty() && (a.value & 1))
        steps.back().push_back(a.value);
    }
    ASSERT_GE(steps.size(), 2u);  // one step per side at the least
    for (const std::vector<uint64_t> &starts : steps) {
      ASSERT_EQ(starts.size(), k.runsPerStep);
      EXPECT_EQ(starts[0], 5u) << "the first sub-run clears the errors";
      for (size_t i = 1; i < starts.size(); i++) EXPECT_EQ(starts[i], 1u);
    }
  }
}

// A state the walk rules cannot produce (here a cell that changes under the search) ends
// that lane's walk and is reported as a minor memory error naming channel and lane; the
// other lanes and the search itself go on.
TEST(MarginSearchPerByte, AnImpossibleStateEndsTheLaneAndIsReported) {
  EyeRig rig(eyetest::TwoDdr4(), 3);
  rig.Run([&](MemInitContext *c) {
    SetUpTest(c, 0);
    Edge before;
    rig.eye().LaneEdges("read_timing", 1, 0, 5, before.low, before.high);
    const unsigned base = rig.mc().testsStarted;
    rig.mc().testEngine.laneErrors = [&, base](unsigned, unsigned run) -> uint16_t {
      if (run == base + 2) SetMarginCell(&c->Results.MarginTable, 1, 0, 0, 4, 0, 200);
      return 0;
    };
    ClearGroup(c, ReadTiming);
    ASSERT_EQ(SearchMarginPerByte(c, &c->Results.MarginTable, 3, 0, 0, ReadTiming, kLaneSelect, 0, 31), StepOk);
    size_t reports = 0;
    for (const sim::StatusCodeRecord &r : rig.board().foundation()->StatusCodes())
      if (r.type == (EFI_ERROR_CODE | EFI_ERROR_MINOR) && r.value == EFI_COMPUTING_UNIT_MEMORY) {
        reports++;
        EXPECT_EQ(r.instance, 0x100u | 0u << 4 | 4u);
      }
    EXPECT_EQ(reports, 1u);
    EXPECT_LE(GetMarginCell(&c->Results.MarginTable, 1, 0, 0, 4, 0), 10u) << "what the lane had: its first pass";
    ExpectEdge(GetMarginCell(&c->Results.MarginTable, 1, 0, 1, 5, 0), before.low, before.low < 0 || before.high < 0,
               31, false, "another lane");
  });
}

}  // namespace
