// The SPD decode step and the timing derivation, run on the default simulated board: the
// real front end reads the SPD images from the board's EEPROMs and fills the context,
// then the decode step runs on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "guids.h"
#include "memory/config/frequency.h"
#include "memory/config/spd_decode.h"
#include "memory/config/spd_decode_step.h"
#include "memory/config/spd_timing.h"
#include "memory/context.h"
#include "memory/core/mem_init.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"
#include "sim/hw/machine.h"
#include "sim/pei/foundation.h"
#include "sim/pei/guard.h"
#include "sim/platform/board.h"
#include "sim/platform/boot.h"
#include "sim/platform/platform.h"
#include "mc_board.h"
#include "support/spd_builder.h"

namespace {

using sim::SpdBuilder;
using sim::SpdBytes;
using sim::SpdKind;
using sim::SpdTiming;

// ---- the harness: the board, the front end and a walk that runs only the decode step ----

class DecodeStep : public ::testing::Test {
 protected:
  DecodeStep() {
    board_.EmptyBoard();  // no modules: each test seats its own
    platform_.WireHostServicesConfig();
  }

  sim::PolicyBuilder &policy() { return board_.policy(); }

  // Seats a module on the EEPROM of slot (channel, DIMM).
  void Put(int channel, int dimm, const SpdBytes &image) { board_.Put(channel, dimm, image); }
  void Put(int channel, int dimm, const std::string &file) { board_.Put(channel, dimm, file); }
  // Slot codes: 0 both DIMMs, 1 DIMM 0 off, 2 DIMM 1 off, 3 channel off.
  void SetSlotCodes(uint8_t channel0, uint8_t channel1) { board_.SetSlotCodes(channel0, channel1); }
  void SetConfigU8(UINTN offset, uint8_t value) { board_.SetConfigU8(offset, value); }

  // Runs the front end on a full boot; the decode step's result.
  StepResult Run() {
    ctx_ = std::make_unique<MemInitContext>();
    const bool ran = board_.RunDecodeStep([&](MemInitContext *context, StepResult decode) {
      result_ = decode;
      std::memcpy(ctx_.get(), context, sizeof(MemInitContext));
    });
    EXPECT_TRUE(ran) << "the front end never reached the walk";
    return result_;
  }

  MemInitContext *ctx() { return ctx_.get(); }
  const MemInitResults &results() { return ctx_->Results; }
  const ChannelState &Channel(int c) { return ctx_->Results.ChannelStates[c]; }
  const DimmState &Dimm(int c, int d) { return ctx_->Results.ChannelStates[c].Dimms[d]; }
  const TimingSet &Set(int profile, int c = 0, int d = 0) { return Dimm(c, d).Timings[profile]; }

  mctest::McBoard board_{7};
  sim::BoardHardware &hw_ = board_.hw();
  sim::Platform &platform_ = board_.platform();
  std::unique_ptr<MemInitContext> ctx_;
  StepResult result_ = 0xFFFF;
};

SpdBytes Ddr3(uint32_t tckPs, uint32_t taaPs, std::vector<unsigned> cls) {
  return SpdBuilder(SpdKind::Ddr3).Time(SpdTiming::TckMin, tckPs).Time(SpdTiming::Taa, taaPs).CasLatencies(cls).Build();
}
SpdBytes Ddr4(uint32_t tckPs, uint32_t taaPs, std::vector<unsigned> cls) {
  return SpdBuilder(SpdKind::Ddr4).Time(SpdTiming::TckMin, tckPs).Time(SpdTiming::Taa, taaPs).CasLatencies(cls).Build();
}

// ---- a real module --------------------------------------------------------------------------

TEST_F(DecodeStep, RealDdr4ModuleGivesItsJedecTimingsAt2400) {
  Put(0, 0, "ddr4-udimm-2g-1rx16-2400.bin");
  ASSERT_EQ(Run(), StepOk);
  const MemInitResults &r = results();
  EXPECT_EQ(+r.DramType, DramTypeDdr4);
  EXPECT_EQ(+r.Tck, 833333u);
  EXPECT_EQ(+r.DataRate, 2400u);
  EXPECT_EQ(+r.PopulatedChannels, 1);
  EXPECT_EQ(+r.ControllerStatus, 2u);
  EXPECT_EQ(+Channel(0).Status, 2u);
  EXPECT_EQ(+Channel(1).Status, 0u);
  EXPECT_EQ(+Channel(0).RankMask, 0x1);
  EXPECT_EQ(+Channel(0).DimmCount, 1u);
  EXPECT_EQ(+r.ProfileVdd[0], 1200u);

  // tAA = tRCD = tRP 13.75 ns, tRAS 32, tRFC1/2/4 260/160/110, tFAW 30, tRRD_S/L 5.3/6.4 ns.
  const TimingSet &t = Set(0);
  EXPECT_EQ(+t.TckFs, 833333u);
  EXPECT_EQ(+t.Tcl, 17);
  EXPECT_EQ(+t.Tcwl, 16);
  EXPECT_EQ(+t.TrcdTrp, 17);
  EXPECT_EQ(+t.Tras, 39);
  EXPECT_EQ(+t.Trfc, 312);
  EXPECT_EQ(+t.Trfc2, 192);
  EXPECT_EQ(+t.Trfc4, 132);
  EXPECT_EQ(+t.Tfaw, 36);
  EXPECT_EQ(+t.TrrdS, 7);
  EXPECT_EQ(+t.TrrdL, 8);
  EXPECT_EQ(+t.Trefi, 9364);  // ceil(7800000 ps / 833 ps)
  EXPECT_EQ(+t.Twr, 18);
  EXPECT_EQ(+t.Trtp, 9);
  EXPECT_EQ(+t.TwtrL, 9);
  EXPECT_EQ(+t.TwtrS, 3);
  EXPECT_EQ(+t.Trrd, 4);
  EXPECT_EQ(+t.Twtr, 0);
  EXPECT_EQ(+t.CommandRate, 1);
  // The worst case is written into every record, the empty slots' and channel 1's too;
  // only the CAS latency goes to the populated DIMMs and their channels alone.
  EXPECT_EQ(std::memcmp(&Channel(0).Timings[0], &t, sizeof t), 0);
  EXPECT_EQ(+Set(0, 1, 1).Tras, 39);
  EXPECT_EQ(+Set(0, 1, 1).Trefi, 9364);
  EXPECT_EQ(+Set(0, 1, 1).TckFs, 833333u);
  EXPECT_EQ(+Set(0, 1, 1).Tcl, 0);
  // Profile 1 without user timings derives the same values.
  EXPECT_EQ(std::memcmp(&Set(1), &t, sizeof t), 0);
}

TEST_F(DecodeStep, WorstCaseOverTwoModulesAndTheLowestActivateLimit) {
  Put(0, 0, "ddr4-udimm-2g-1rx16-2400.bin");
  SpdBuilder slow(SpdKind::Ddr4);
  slow.Time(SpdTiming::Taa, 15000).Time(SpdTiming::Trfc, 350000).Bits(7, 0, 4, 3);  // 500k activates
  slow.Organization(8, 2);
  Put(1, 0, slow.Build());
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+Set(0).Tcl, 18);     // 15 ns at 0.833 ns
  EXPECT_EQ(+Set(0).Trfc, 420);   // 350 ns
  EXPECT_EQ(+Set(0, 0, 0).Trfc, 420);
  EXPECT_EQ(+results().PopulatedChannels, 2);
  EXPECT_EQ(+Channel(1).RankMask, 0x3);
  EXPECT_EQ(+results().MinActivateCount, 5);
}

TEST_F(DecodeStep, RealDdr3ModuleGivesItsJedecTimingsAt1600) {
  // tAA = tRCD = tRP 13.125 ns, tRAS 35, tRRD 7.5, tRFC 260, tWR 15, tWTR = tRTP 7.5,
  // tFAW 40 ns; 1.35 V operable; activate count untested.
  Put(0, 0, "ddr3l-sodimm-2g-1rx16-1600.bin");
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().DramType, DramTypeDdr3);
  EXPECT_EQ(+results().DataRate, 1600u);
  EXPECT_EQ(+results().MinActivateCount, 0);
  EXPECT_EQ(+results().ProfileVdd[0], 1350u);
  const TimingSet &t = Set(0);
  EXPECT_EQ(+t.TckFs, 1250000u);
  EXPECT_EQ(+t.Tcl, 11);
  EXPECT_EQ(+t.Tcwl, 8);
  EXPECT_EQ(+t.TrcdTrp, 11);
  EXPECT_EQ(+t.Tras, 28);
  EXPECT_EQ(+t.Trrd, 6);
  EXPECT_EQ(+t.Trfc, 208);
  EXPECT_EQ(+t.Twr, 12);
  EXPECT_EQ(+t.Twtr, 6);
  EXPECT_EQ(+t.Trtp, 6);
  EXPECT_EQ(+t.Tfaw, 32);
  EXPECT_EQ(+t.Trefi, 6240);
  EXPECT_EQ(+t.CommandRate, 1);
  // The DDR4-only fields stay 0.
  EXPECT_EQ(t.Trfc2 | t.Trfc4 | t.TrrdL | t.TrrdS | t.TwtrL | t.TwtrS, 0);
}

// ---- LPDDR3: fixed times and the all-bank precharge window ---------------------------------

struct Lpddr3Case {
  const char *name;
  SpdKind kind;
  uint8_t trpAbNs;  // 0 = keep the preset's 21 ns
  uint16_t trpAb;
  uint16_t trrd;    // type 0x0F: 10 ns; type 0xF1: SPD byte 19 (6 ns)
};

class Lpddr3Timings : public DecodeStep, public ::testing::WithParamInterface<Lpddr3Case> {};

TEST_P(Lpddr3Timings, At1867) {
  const Lpddr3Case &c = GetParam();
  SpdBuilder b(c.kind);
  const unsigned trpAbByte = c.kind == SpdKind::Lpddr3Type0F ? 27 : 39;
  if (c.trpAbNs != 0) b.Byte(trpAbByte, static_cast<uint8_t>(c.trpAbNs * 8));
  Put(0, 0, b.Build());
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().DramType, DramTypeLpddr3);
  EXPECT_EQ(+results().DataRate, 1867u);
  EXPECT_EQ(+results().ProfileVdd[0], 1200u);
  // 1.071429 ns: tAA 15 ns is CL 14 (1 % rule), tRCD = tRP 18 ns 17 clocks, tRAS 42 ns,
  // tFAW 50 ns, tRTP = tWTR 7.5 ns, tWR 15 ns, tRFC 210 ns, tREFI 3.9 us.
  const TimingSet &t = Set(0);
  EXPECT_EQ(+t.Tcl, 14);
  EXPECT_EQ(+t.Tcwl, 9);
  EXPECT_EQ(+t.TrcdTrp, 17);
  EXPECT_EQ(+t.TrpAb, c.trpAb);
  EXPECT_EQ(+t.Tras, 40);
  EXPECT_EQ(+t.Tfaw, 47);
  EXPECT_EQ(+t.Trrd, c.trrd);
  EXPECT_EQ(+t.Trtp, 7);
  EXPECT_EQ(+t.Twtr, 7);
  EXPECT_EQ(+t.Twr, 14);
  EXPECT_EQ(+t.Trfc, 196);
  EXPECT_EQ(+t.Trefi, 3642);  // ceil(3900000 ps / 1071 ps)
}

// tRPab counts only from tRP (17 clocks) to tRP + 3.
INSTANTIATE_TEST_SUITE_P(DecodeStep, Lpddr3Timings,
                         ::testing::Values(Lpddr3Case{"Type0F", SpdKind::Lpddr3Type0F, 0, 20, 10},
                                           Lpddr3Case{"TypeF1", SpdKind::Lpddr3TypeF1, 0, 20, 6},
                                           Lpddr3Case{"AllBankBelowTrp", SpdKind::Lpddr3Type0F, 16, 0, 10},
                                           Lpddr3Case{"AllBankEqualTrp", SpdKind::Lpddr3Type0F, 18, 17, 10},
                                           Lpddr3Case{"AllBankFarAboveTrp", SpdKind::Lpddr3TypeF1, 23, 0, 6}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- CAS latency ----------------------------------------------------------------------------

struct ClCase {
  uint32_t taaPs;
  uint16_t cl;
};

class ClAt1600 : public DecodeStep, public ::testing::WithParamInterface<ClCase> {};

TEST_P(ClAt1600, OnePercentRuleAndTwentyNanosecondLimit) {
  Put(0, 0, Ddr3(1250, GetParam().taaPs, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().Tck, 1250000u);
  EXPECT_EQ(+Set(0).Tcl, GetParam().cl);
}

// 13.76 ns exceeds 11 clocks by less than 1 % of a clock; CL 16 x 1.25 ns is exactly 20 ns.
INSTANTIATE_TEST_SUITE_P(DecodeStep, ClAt1600,
                         ::testing::Values(ClCase{13750, 11}, ClCase{13760, 11}, ClCase{13770, 12},
                                           ClCase{12510, 10}, ClCase{20000, 16}));

// tAA 13.125 ns needs CL 11 at 1600 MT/s, which the module does not offer: the step-down
// goes to 1333 MT/s (CL 9), or, with option bit 4 permitting half rows, to 1467 (CL 10).
struct StepDownCase {
  const char *name;
  bool halfRows;
  uint32_t tck;
  uint32_t rate;
  uint16_t cl;
  uint8_t halfStep;
};

class Ddr3StepDown : public DecodeStep, public ::testing::WithParamInterface<StepDownCase> {};

TEST_P(Ddr3StepDown, WhenNoLatencyFitsAt1600) {
  const StepDownCase &c = GetParam();
  if (c.halfRows) {
    UINT8 *config = board_.Block(MemoryConfigGuid);
    ConfigSetU32(config, MC_OFFSET_OPTIONS, ConfigU32(config, MC_OFFSET_OPTIONS) | MC_OPTION_HALF_STEP);
  }
  Put(0, 0, Ddr3(1250, 13125, {9, 10}));
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().Tck, c.tck);
  EXPECT_EQ(+results().DataRate, c.rate);
  EXPECT_EQ(+results().HalfStep, c.halfStep);
  EXPECT_EQ(+Set(0).Tcl, c.cl);
  EXPECT_EQ(+Set(0).TckFs, c.tck);
  EXPECT_EQ(+Channel(0).Timings[0].Tcl, c.cl);
  EXPECT_EQ(+Set(0).Tcwl, 7);
}

INSTANTIATE_TEST_SUITE_P(DecodeStep, Ddr3StepDown,
                         ::testing::Values(StepDownCase{"IntegerRowsOnly", false, 1500000, 1333, 9, 0},
                                           StepDownCase{"HalfRowsPermitted", true, 1363636, 1467, 10, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The half-ratio flag must describe the row the selected profile ends on: the memory
// clock is programmed from the data rate and that flag.
struct HalfStepCase {
  const char *name;
  uint8_t profile;
  std::vector<unsigned> cls;
  uint32_t rate;
  uint16_t cl;
  uint8_t halfStep;
};

class HalfStepOfTheChosenRow : public DecodeStep, public ::testing::WithParamInterface<HalfStepCase> {};

TEST_P(HalfStepOfTheChosenRow, FollowsTheRate) {
  const HalfStepCase &c = GetParam();
  SetConfigU8(MC_OFFSET_TIMING_PROFILE, c.profile);
  // 1.0 ns: 2000 MT/s, a half ratio on 133 1/3 MHz; tAA 13.75 ns is CL 14 there, CL 13 at 1867.
  Put(0, 0, Ddr4(1000, 13750, c.cls));
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().RefClock, 0u);
  EXPECT_EQ(+results().DataRate, c.rate);
  EXPECT_EQ(+Set(c.profile).Tcl, c.cl);
  EXPECT_EQ(+results().HalfStep, c.halfStep);
}

INSTANTIATE_TEST_SUITE_P(
    DecodeStep, HalfStepOfTheChosenRow,
    ::testing::Values(HalfStepCase{"SpdProfileOnAHalfRow", 0, {13, 14}, 2000, 14, 1},
                      // No CL 14: down to 1867, an integer ratio.
                      HalfStepCase{"SpdProfileStepsDownToAnIntegerRow", 0, {13}, 1867, 13, 0},
                      // The user profile without a requested ratio runs on the SPD's rate too.
                      HalfStepCase{"UserProfileWithoutRatioOnAHalfRow", 1, {13, 14}, 2000, 14, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DecodeStep, NoLatencyWithinTwentyNanosecondsAtAnyRateStopsTheStep) {
  // 20.1 ns is more than 20 ns at every rate: the selected profile gets no CAS latency.
  Put(0, 0, Ddr3(1250, 20100, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(Run(), StepFatal);
  EXPECT_EQ(+results().PopulatedChannels, 0);
}

TEST_F(DecodeStep, Ddr4LatencyOf23BecomesTwentyFour) {
  Put(0, 0, Ddr4(833, 19000, {20, 21, 22, 23, 24}));
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+Set(0).Tcl, 24);
  EXPECT_EQ(+results().DataRate, 2400u);
}

TEST_F(DecodeStep, Lpddr3TakesNoOddLatencyAboveTwelve) {
  // 16 ns at 1.25 ns is CL 13; the SPD announces 12, 14 and 16, and LPDDR3 has no RL 13.
  Put(0, 0, SpdBuilder(SpdKind::Lpddr3Type0F)
                .Time(SpdTiming::TckMin, 1250)
                .Time(SpdTiming::Taa, 16000)
                .CasLatencies({12, 14, 16})
                .Build());
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().DramType, DramTypeLpddr3);
  EXPECT_EQ(+Set(0).Tcl, 14);
  EXPECT_EQ(+Set(0).Tcwl, 7);
}

// ---- CAS write latency ------------------------------------------------------------------------

struct CwlCase {
  SpdKind kind;
  uint32_t tckPs;
  uint32_t taaPs;
  uint32_t rate;
  uint16_t cl;
  uint16_t cwl;
};

class CwlByRate : public DecodeStep, public ::testing::WithParamInterface<CwlCase> {};

TEST_P(CwlByRate, FollowsTypeRateAndLatency) {
  const CwlCase &c = GetParam();
  SpdBuilder b(c.kind);
  b.Time(SpdTiming::TckMin, c.tckPs).Time(SpdTiming::Taa, c.taaPs);
  if (c.kind == SpdKind::Ddr3) b.CasLatencies({5, 6, 7, 8, 9, 10, 11});
  if (c.kind == SpdKind::Ddr4) b.CasLatencies({7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  Put(0, 0, b.Build());
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().DataRate, c.rate);
  EXPECT_EQ(+Set(0).Tcl, c.cl);
  EXPECT_EQ(+Set(0).Tcwl, c.cwl);
  EXPECT_EQ(+Channel(0).Timings[0].Tcwl, c.cwl);
}

INSTANTIATE_TEST_SUITE_P(
    DecodeStep, CwlByRate,
    ::testing::Values(CwlCase{SpdKind::Ddr3, 1250, 13750, 1600, 11, 8}, CwlCase{SpdKind::Ddr3, 1500, 13500, 1333, 9, 7},
                      CwlCase{SpdKind::Ddr3, 1875, 13125, 1067, 7, 6}, CwlCase{SpdKind::Ddr3, 2500, 12500, 800, 5, 5},
                      CwlCase{SpdKind::Ddr4, 833, 14160, 2400, 17, 16}, CwlCase{SpdKind::Ddr4, 833, 12500, 2400, 15, 14},
                      CwlCase{SpdKind::Ddr4, 1250, 12500, 1600, 10, 9}, CwlCase{SpdKind::Ddr4, 1250, 15000, 1600, 12, 11},
                      // Below 1067 MT/s DDR4 keeps its lowest write latency rather than 0.
                      CwlCase{SpdKind::Ddr4, 1875, 13125, 1067, 7, 9}, CwlCase{SpdKind::Ddr4, 2500, 15000, 800, 7, 9},
                      // LPDDR3 at 1067 MT/s: CWL 7 and CL 10 whatever the SPD says (CL 8 here).
                      CwlCase{SpdKind::Lpddr3Type0F, 1875, 15000, 1067, 10, 7}));

// ---- write recovery and read to precharge ------------------------------------------------------

TEST(Ddr4WriteRecovery, IsTwiceReadToPrechargeOnEveryTableRate) {
  struct {
    uint32_t periodFs;
    uint32_t twr, trtp;
  } const cases[] = {{833333, 18, 9}, {681818, 24, 12}, {625000, 24, 12}, {938000, 16, 8},
                     {750000, 20, 10}, {1500000, 10, 5},  {2500000, 10, 5}};
  for (const auto &c : cases) {
    EXPECT_EQ(ClocksForTwrDdr4(c.periodFs), c.twr) << c.periodFs;
    EXPECT_EQ(ClocksForTrtpDdr4(c.periodFs), c.trtp) << c.periodFs;
  }
  for (UINT32 row = FrequencyFirstRow; row <= FrequencyLastRow; row++) {
    const UINT32 period = FrequencyTable[row].PeriodFs;
    EXPECT_EQ(ClocksForTwrDdr4(period), 2 * ClocksForTrtpDdr4(period)) << FrequencyTable[row].DataRate;
  }
}

TEST(TimeToClocks, ZeroPeriodAndSaturatedTimes) {
  EXPECT_EQ(TimeToClocks(13750000, 0), 0u);
  EXPECT_EQ(TimeToClocks(0, 1250000), 0u);
  // A saturated SPD time stays huge instead of wrapping to a few clocks.
  EXPECT_EQ(TimeToClocks(0xFFFFFFFFu, 1250000), 3436u);
}

TEST_F(DecodeStep, Ddr3WriteRecoveryIsMadeEven) {
  // 15 ns at 1.5 ns is 10 clocks; 16.5 ns at 1.5 ns is 11, which DDR3 cannot encode.
  Put(0, 0, SpdBuilder(SpdKind::Ddr3).Time(SpdTiming::TckMin, 1500).Time(SpdTiming::Twr, 16500).Build());
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().DataRate, 1333u);
  EXPECT_EQ(+Set(0).Twr, 12);
  EXPECT_EQ(+Set(0).Trefi, 5200);  // 7800000 ps / 1500 ps
}

// ---- user timings ---------------------------------------------------------------------------

TEST_F(DecodeStep, UserTimingsOverrideProfileOneOnly) {
  Put(0, 0, "ddr4-udimm-2g-1rx16-2400.bin");
  SetConfigU8(MC_OFFSET_TIMING_PROFILE, TimingProfileUser);
  policy().SetU16(MemoryConfigGuid, MC_OFFSET_USER_TCL, 19);
  policy().SetU16(MemoryConfigGuid, MC_OFFSET_USER_TRAS, 50);
  policy().SetU16(MemoryConfigGuid, MC_OFFSET_USER_VDD_MV, 1350);
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+Set(1).Tcl, 19);
  EXPECT_EQ(+Set(1).Tras, 50);
  EXPECT_EQ(+Set(1).TrcdTrp, 17);  // no user value: derived
  EXPECT_EQ(+Set(0).Tcl, 17);
  EXPECT_EQ(+Set(0).Tras, 39);
  EXPECT_EQ(+results().ProfileVdd[1], 1350u);
  EXPECT_EQ(+results().ProfileVdd[0], 1200u);
  EXPECT_EQ(+results().Tck, 833333u);
}

// ---- the rate ceiling -----------------------------------------------------------------------

struct CeilingCase {
  const char *name;
  uint32_t capA, capC;
  uint16_t maxRate;  // MemoryConfig 0x4C
  uint8_t passMode;
  uint32_t rate;
  uint16_t cl, twr, trtp;
};

class RateCeiling : public DecodeStep, public ::testing::WithParamInterface<CeilingCase> {};

TEST_P(RateCeiling, CapabilitiesAndConfigurationLimitTheRate) {
  const CeilingCase &c = GetParam();
  hw_.hostBridge->Set(0xE4, 4, c.capA);
  hw_.hostBridge->Set(0xEC, 4, c.capC);
  policy().SetU16(MemoryConfigGuid, MC_OFFSET_MAX_DATA_RATE, c.maxRate);
  SetConfigU8(MC_OFFSET_PASS_MODE, c.passMode);
  // A DDR4-2933 module, tAA 13.75 ns.
  Put(0, 0, Ddr4(682, 13750, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24}));
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().DataRate, c.rate);
  EXPECT_EQ(+results().Tck, GetTckForDataRate(c.rate));
  EXPECT_EQ(+Set(0).Tcl, c.cl);
  EXPECT_EQ(+Set(0).Twr, c.twr);
  EXPECT_EQ(+Set(0).Trtp, c.trtp);
}

INSTANTIATE_TEST_SUITE_P(
    DecodeStep, RateCeiling,
    ::testing::Values(CeilingCase{"ConfiguredMaximum", 0, 0, 2400, 0, 2400, 17, 18, 9},
                      CeilingCase{"Ddr4RatioLimit", 0, 3u << 17, 2400, 0, 2133, 15, 16, 8},
                      CeilingCase{"RatioOptionLiftsTheLimit", 1u << 3, 3u << 17, 2933, 0, 2933, 21, 24, 12},
                      CeilingCase{"NoLimitWithoutRatioOption", 0, 0, 0, 0, 2667, 19, 20, 10},
                      CeilingCase{"PassZeroOnly", 0, 0, 2400, 1, 1333, 10, 10, 5}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DecodeStep, UserProfileWithARatioRunsThereAndTakesItsLatencyAsItIs) {
  Put(0, 0, "ddr4-udimm-2g-1rx16-2400.bin");
  SetConfigU8(MC_OFFSET_TIMING_PROFILE, TimingProfileUser);
  SetConfigU8(MC_OFFSET_USER_RATIO, 8);            // 8 x 266 2/3 MT/s
  policy().SetU16(MemoryConfigGuid, MC_OFFSET_USER_TCL, 30);  // above what DDR4 encodes
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().DataRate, 2133u);
  EXPECT_EQ(+results().Tck, 938000u);
  EXPECT_EQ(+Set(1).Tcl, 24);
  EXPECT_EQ(+Set(1).TckFs, 938000u);
  EXPECT_EQ(+Set(0).Tcl, 17);  // profile 0 keeps its own rate
  EXPECT_EQ(+Set(0).TckFs, 833333u);
}

// ---- overclocking profiles --------------------------------------------------------------------

SpdBytes Ddr4WithProfile(uint32_t taaPs, uint32_t serial) {
  sim::SpdProfile p;
  p.TckPs = 833;
  p.TaaPs = taaPs;
  p.TrcdPs = 13750;
  p.TrpPs = 13750;
  p.TrasPs = 32000;
  p.TrcPs = 45750;
  p.TrfcPs = 350000;
  p.TfawPs = 21000;
  p.CasMask = 0x3FFFF;
  p.VddMv = 1350;
  return SpdBuilder(SpdKind::Ddr4).Identity(0x802C, 0x1530, serial).ProfileHeader(0x20, 0x1).Profile(0, p).Build();
}

TEST_F(DecodeStep, MatchingOverclockingProfilesStayEnabled) {
  Put(0, 0, Ddr4WithProfile(13750, 1));
  Put(1, 0, Ddr4WithProfile(13750, 2));
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().ProfileMask, 0x1);
  EXPECT_EQ(IsProfileEnabled(ctx(), 2), 1u);
  EXPECT_EQ(IsProfileEnabled(ctx(), 3), 0u);
  EXPECT_EQ(+results().ProfileTck[0], 833000u);
  EXPECT_EQ(+Set(2).TckFs, 833333u);
  EXPECT_EQ(+Set(2).Tcl, 17);
  EXPECT_EQ(+Set(2, 1, 0).Tcl, 17);
  EXPECT_EQ(+results().ProfileVdd[2], 1350u);
  EXPECT_EQ(+Dimm(1, 0).VddMv[2], 1350u);
  EXPECT_EQ(+Set(3).Tcl, 0);  // not carried
}

TEST_F(DecodeStep, DifferingOverclockingProfilesLeaveOnlyProfilesZeroAndOne) {
  Put(0, 0, Ddr4WithProfile(13750, 1));
  Put(1, 0, Ddr4WithProfile(15000, 2));
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().ProfileMask, 0);
  EXPECT_EQ(IsProfileEnabled(ctx(), 0), 1u);
  EXPECT_EQ(IsProfileEnabled(ctx(), 1), 1u);
  EXPECT_EQ(IsProfileEnabled(ctx(), 2), 0u);
  // The handlers after the mismatch leave the profile alone.
  EXPECT_EQ(+Set(2).Tcwl, 0);
  EXPECT_EQ(+Set(2).Tras, 0);
  EXPECT_EQ(IsDimmProfileSupported(&Dimm(0, 0), 2), 1u);
  EXPECT_EQ(IsDimmProfileSupported(&Dimm(0, 0), 3), 0u);
}

TEST_F(DecodeStep, AModuleWithoutTheProfileClearsTheSystemMask) {
  Put(0, 0, Ddr4WithProfile(13750, 1));
  Put(1, 0, SpdBuilder(SpdKind::Ddr4).Build());
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+Dimm(0, 0).ProfileMask, 0x1);
  EXPECT_EQ(+results().ProfileMask, 0);
}

// A selected overclocking profile the system loses during the decode (a module without
// it, or a later handler finding the modules disagree) leaves the decode on the SPD
// timings, complete, instead of a profile with zeros from the mismatch on.
struct FallBackCase {
  const char *name;
  bool secondHasProfile;
  uint32_t secondTaaPs;
};

class SelectedProfileSwitchedOff : public DecodeStep, public ::testing::WithParamInterface<FallBackCase> {};

TEST_P(SelectedProfileSwitchedOff, FallsBackToTheSpdTimings) {
  const FallBackCase &c = GetParam();
  SetConfigU8(MC_OFFSET_TIMING_PROFILE, TimingProfileOverclock1);
  Put(0, 0, Ddr4WithProfile(13750, 1));
  Put(1, 0, c.secondHasProfile ? Ddr4WithProfile(c.secondTaaPs, 2) : SpdBuilder(SpdKind::Ddr4).Build());
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().ProfileMask, 0);
  EXPECT_EQ(ConfigU8(ctx()->Settings.Config, MC_OFFSET_TIMING_PROFILE), TimingProfileSpd);
  EXPECT_EQ(+results().Tck, 833333u);
  EXPECT_EQ(+results().DataRate, 2400u);
  for (int ch = 0; ch < 2; ch++) {
    SCOPED_TRACE(ch);
    const TimingSet &t = Channel(ch).Timings[TimingProfileSpd];
    EXPECT_EQ(+t.TckFs, 833333u);
    EXPECT_EQ(+t.Tcl, 17);
    EXPECT_EQ(+t.Tcwl, 16);
    EXPECT_NE(+t.Trefi, 0);
    EXPECT_NE(+t.Trfc, 0);
    EXPECT_NE(+t.Twr, 0);
    EXPECT_NE(+t.Tfaw, 0);
    EXPECT_EQ(+t.CommandRate, 1);
  }
  EXPECT_EQ(+results().ProfileVdd[TimingProfileSpd], 1200u);
  EXPECT_EQ(+Dimm(0, 0).VddMv[TimingProfileSpd], 1200u);
}

INSTANTIATE_TEST_SUITE_P(DecodeStep, SelectedProfileSwitchedOff,
                         ::testing::Values(FallBackCase{"ModuleWithoutTheProfile", false, 0},
                                           FallBackCase{"CasLatencyDiffers", true, 15000}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DecodeStep, Ddr3OverclockingProfileOfARealModule) {
  // The 1.5 V overclocking-profile module made 1.35 V operable: profile 1 of its extension (revision 0x12,
  // timebase 1/8 ns) runs at 1.25 ns, 9-9-9-24, 1.5 V; its JEDEC timings are 1333 MT/s.
  SpdBytes image = sim::ToSpdBytes(sim::LoadSpdFile("ddr3-udimm-8g-2rx8-1333-oc1600.bin"));
  image[6] = 0x02;
  Put(0, 0, image);
  SetConfigU8(MC_OFFSET_TIMING_PROFILE, TimingProfileOverclock1);
  ASSERT_EQ(Run(), StepOk);
  const MemInitResults &r = results();
  EXPECT_EQ(+Dimm(0, 0).ProfileRevision, 0x12);
  EXPECT_EQ(+r.ProfileMask, 0x1);
  EXPECT_EQ(+r.ProfileTck[0], 1250000u);
  EXPECT_EQ(+r.Tck, 1250000u);
  EXPECT_EQ(+r.DataRate, 1600u);
  EXPECT_EQ(+r.ProfileVdd[2], 1500u);
  const TimingSet &t = Set(2);
  EXPECT_EQ(+t.TckFs, 1250000u);
  EXPECT_EQ(+t.Tcl, 9);          // tAA 10.875 ns, CL 9 the only one announced
  EXPECT_EQ(+t.Tcwl, 7);         // byte 190: 8.75 ns
  EXPECT_EQ(+t.TrcdTrp, 9);
  EXPECT_EQ(+t.Tras, 24);        // 29.625 ns
  EXPECT_EQ(+t.Twr, 12);
  EXPECT_EQ(+t.Trfc, 208);
  EXPECT_EQ(+t.Trtp, 6);
  EXPECT_EQ(+t.Trrd, 5);         // byte 202: 6 ns
  EXPECT_EQ(+t.Tfaw, 24);
  EXPECT_EQ(+t.Twtr, 6);
  EXPECT_EQ(+t.Trefi, 6300);     // 63 x 1000 medium units: 7.875 us, beyond 32 bits in fs
  EXPECT_EQ(+t.CommandRate, 2);  // byte 208: 2 ns
  EXPECT_EQ(+Set(0).TckFs, 1500000u);
  EXPECT_EQ(+Set(0).Tcl, 9);
  EXPECT_EQ(+Set(3).TckFs, 0u) << "the second profile is not enabled";
}

struct ReferenceCase {
  const char *name;
  uint8_t selected;
  uint32_t profileTckPs;
  uint32_t refClock, rate;
  uint32_t profileTckFs;
  uint16_t profileCl, profileCwl;
};

class OverclockReference : public DecodeStep, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(OverclockReference, HundredMegahertzWhenItIsFaster) {
  const ReferenceCase &c = GetParam();
  hw_.hostBridge->Set(0xE4, 4, 1u << 3);  // ratio option: both references allowed
  hw_.hostBridge->Set(0xE8, 4, 1u << 21);
  hw_.hostBridge->Set(0xEC, 4, 0);
  policy().SetU16(MemoryConfigGuid, MC_OFFSET_MAX_DATA_RATE, 0);
  SetConfigU8(MC_OFFSET_TIMING_PROFILE, c.selected);
  sim::SpdProfile p;
  p.TckPs = c.profileTckPs;
  p.TaaPs = 13750;
  p.CasMask = 0x3FFFF;
  Put(0, 0, SpdBuilder(SpdKind::Ddr4).ProfileHeader(0x20, 0x1).Profile(0, p).Build());
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().DualRefAllowed, 1);
  EXPECT_EQ(+results().RefClock, c.refClock);
  EXPECT_EQ(+results().DataRate, c.rate);
  EXPECT_EQ(+results().HalfStep, 0);
  EXPECT_EQ(+Set(2).TckFs, c.profileTckFs);
  EXPECT_EQ(+Set(2).Tcl, c.profileCl);
  EXPECT_EQ(+Set(2).Tcwl, c.profileCwl);
}

// 0.667 ns: 3000 MT/s exists only on 100 MHz; on 133 1/3 MHz it would be 2933.
INSTANTIATE_TEST_SUITE_P(
    DecodeStep, OverclockReference,
    ::testing::Values(ReferenceCase{"SelectedProfileSwitches", 2, 667, 1, 3000, 666667, 21, 18},
                      ReferenceCase{"OtherProfileLeavesTheReference", 0, 667, 0, 2400, 666667, 21, 18},
                      // Slower than 1333 MT/s DDR4 keeps its lowest write latency, 9.
                      ReferenceCase{"SlowProfileStaysOn133", 2, 1875, 0, 1067, 1875000, 8, 9}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- vendor flags ---------------------------------------------------------------------------

struct VendorCase {
  const char *name;
  uint16_t manufacturer;
  uint16_t date;
  unsigned density;
  uint8_t byte344;
  bool dramMakerOnly;  // the code only in the DRAM manufacturer bytes 350, 351
  uint8_t fixA, fixB;
};

class VendorFlags : public DecodeStep, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorFlags, FollowManufacturerDateAndDie) {
  const VendorCase &c = GetParam();
  SpdBuilder b(SpdKind::Ddr4);
  b.Identity(c.dramMakerOnly ? 0x0198 : c.manufacturer, c.date, 7).Density(c.density).Byte(344, c.byte344);
  if (c.dramMakerOnly) b.Byte(350, c.manufacturer >> 8).Byte(351, c.manufacturer & 0xFF);
  Put(0, 0, b.Build());
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().VendorFixA, c.fixA);
  EXPECT_EQ(+results().VendorFixB, c.fixB);
}

INSTANTIATE_TEST_SUITE_P(DecodeStep, VendorFlags,
                         ::testing::Values(VendorCase{"EarlyDate", 0x80AD, 0x1511, 5, 0, false, 1, 0},
                                           VendorCase{"DateLimit", 0x80AD, 0x1512, 5, 0, false, 0, 0},
                                           VendorCase{"DramMakerOnly", 0x80AD, 0x1401, 5, 0, true, 1, 0},
                                           VendorCase{"FourGbitRevA", 0x802C, 0x1530, 4, 0x41, false, 0, 1},
                                           VendorCase{"FourGbitRevB", 0x802C, 0x1530, 4, 0x42, false, 0, 0},
                                           VendorCase{"EightGbitRevA", 0x802C, 0x1530, 5, 0x41, false, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DecodeStep, VendorFlagsAreForDdr4Only) {
  Put(0, 0, SpdBuilder(SpdKind::Ddr3).Identity(0x80AD, 0x1001, 1).Build());
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+results().VendorFixA, 0);
}

// ---- what stops the step ----------------------------------------------------------------------

TEST_F(DecodeStep, MixedMemoryTypesGive26) {
  Put(0, 0, SpdBuilder(SpdKind::Ddr3).Build());
  Put(1, 0, SpdBuilder(SpdKind::Ddr4).Build());
  EXPECT_EQ(Run(), StepMixedTypes);
}

TEST_F(DecodeStep, RegisteredModuleGives30AndNoFurtherDimmIsDecoded) {
  Put(0, 0, "ddr4-rdimm-4g-1rx8-ecc-2133.bin");
  Put(1, 0, SpdBuilder(SpdKind::Ddr4).Build());
  EXPECT_EQ(Run(), StepUnsupportedDimm);
  EXPECT_EQ(+Dimm(1, 0).Status, 0u);
  EXPECT_EQ(+results().PopulatedChannels, 0);
}

TEST_F(DecodeStep, NoModuleAtAllIsFatal) {
  EXPECT_EQ(Run(), StepFatal);
  EXPECT_EQ(+results().DramType, DramTypeUnknown);
  EXPECT_EQ(+results().MinActivateCount, 8);
}

TEST_F(DecodeStep, RejectedModuleDoesNotStopTheOthers) {
  Put(0, 0, SpdBuilder(SpdKind::Ddr3).Byte(6, 0x00).Build());  // no 1.35 V: rejected
  Put(1, 0, SpdBuilder(SpdKind::Ddr3).Build());
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+Dimm(0, 0).Status, 1u);
  EXPECT_EQ(+Channel(0).Status, 0u);
  EXPECT_EQ(+Channel(1).Status, 2u);
}

TEST_F(DecodeStep, DisabledSlotIsDecodedAndCountedButAddsNoRanks) {
  Put(0, 0, SpdBuilder(SpdKind::Ddr4).Build());
  Put(0, 1, SpdBuilder(SpdKind::Ddr4).Organization(8, 2).Build());
  SetSlotCodes(2, 0);  // channel 0 DIMM 1 off
  ASSERT_EQ(Run(), StepOk);
  EXPECT_EQ(+Dimm(0, 1).Status, 1u);
  EXPECT_EQ(+Dimm(0, 1).RankCount, 2);
  EXPECT_EQ(+Channel(0).DimmCount, 2u);
  EXPECT_EQ(+Channel(0).RankMask, 0x1);
}

TEST_F(DecodeStep, OnlyDisabledSlotsDecodedLeavesNoMemoryAndIsFatal) {
  Put(0, 0, SpdBuilder(SpdKind::Ddr4).Build());
  SetSlotCodes(1, 3);  // channel 0 DIMM 0 off, channel 1 off
  EXPECT_EQ(Run(), StepFatal);
  EXPECT_EQ(+Dimm(0, 0).Status, 1u);
  EXPECT_EQ(+results().PopulatedChannels, 0);
  EXPECT_EQ(+results().ControllerStatus, 0u);
}

TEST_F(DecodeStep, CommandTrainingOptionIsForDdr4Only) {
  SetConfigU8(MC_OFFSET_COMMAND_VREF_MODE, 1);
  Put(0, 0, SpdBuilder(SpdKind::Ddr3).Build());
  EXPECT_EQ(Run(), StepBadParameter);
  Put(0, 0, SpdBuilder(SpdKind::Ddr4).Build());
  EXPECT_EQ(Run(), StepOk);
}

// Garbage in every timing byte (timebases with zero divisors, saturating times, empty
// CAS masks, overclocking blocks) on otherwise valid modules: the step ends with a
// documented result, and on success the selected rate is a real row whose half-ratio flag
// is the one kept. The sanitizers catch any division by zero or index out of range.
TEST_F(DecodeStep, GarbageTimingBytesNeverBreakTheStep) {
  std::mt19937 random(20240611);
  const SpdKind kinds[] = {SpdKind::Ddr3, SpdKind::Ddr4, SpdKind::Lpddr3Type0F, SpdKind::Lpddr3TypeF1};
  int succeeded = 0;
  for (int round = 0; round < 120; round++) {
    const SpdKind kind = kinds[round % 4];
    const bool ddr3Layout = kind == SpdKind::Ddr3 || kind == SpdKind::Lpddr3TypeF1;
    const uint8_t profile = static_cast<uint8_t>(random() % 4);
    SetConfigU8(MC_OFFSET_TIMING_PROFILE, profile);
    SCOPED_TRACE("round " + std::to_string(round) + " profile " + std::to_string(profile));
    for (int channel = 0; channel < 2; channel++) {
      SpdBuilder b(kind);
      b.ProfileHeader(static_cast<uint8_t>(0x12 + random() % 2), static_cast<uint8_t>(random() % 4));
      if (ddr3Layout) {
        for (unsigned at = 9; at <= 40; at++) b.Byte(at, static_cast<uint8_t>(random()));
        for (unsigned at = 180; at <= 255; at++) b.Byte(at, static_cast<uint8_t>(random()));
      } else {
        b.ProfileHeader(0x20, static_cast<uint8_t>(random() % 4));
        for (unsigned at = 17; at <= 40; at++) b.Byte(at, static_cast<uint8_t>(random()));
        for (unsigned at = 117; at <= 125; at++) b.Byte(at, static_cast<uint8_t>(random()));
        for (unsigned at = 393; at <= 511; at++) b.Byte(at, static_cast<uint8_t>(random()));
      }
      b.Bits(ddr3Layout ? 41 : 7, 0, 4, 8);  // keep the activate count valid
      Put(channel, 0, b.Build());
    }
    const StepResult result = Run();
    ASSERT_TRUE(result == StepOk || result == StepFatal) << result;
    if (result != StepOk) continue;
    succeeded++;
    const MemInitResults &r = results();
    UINT8 half = 0xFF;
    EXPECT_EQ(FindFrequencyForTck(ctx(), r.RefClock, r.Tck, nullptr, nullptr, &half), +r.DataRate);
    EXPECT_EQ(GetTckForDataRate(r.DataRate), +r.Tck);
    EXPECT_EQ(half, +r.HalfStep);
  }
  EXPECT_GT(succeeded, 10) << "too few images got through to the timing derivation";
}

// ---- LPDDR3 board maps ------------------------------------------------------------------------

struct MapCase {
  const char *name;
  int recordByte;  // byte of channel 0's 12-byte record to change, -1 none
  uint8_t value;
  int laneEntry;   // byte-lane map entry of channel 0 to change, -1 none
  uint8_t lane;
  StepResult result;
};

class Lpddr3Maps : public DecodeStep, public ::testing::WithParamInterface<MapCase> {};

TEST_P(Lpddr3Maps, AreCheckedOnPopulatedChannels) {
  const MapCase &c = GetParam();
  if (c.recordByte >= 0) platform_.channelRecords[c.recordByte] = c.value;
  if (c.laneEntry >= 0) platform_.byteLaneMaps[c.laneEntry] = c.lane;
  Put(0, 0, SpdBuilder(SpdKind::Lpddr3Type0F).Build());
  EXPECT_EQ(Run(), c.result);
}

INSTANTIATE_TEST_SUITE_P(DecodeStep, Lpddr3Maps,
                         ::testing::Values(MapCase{"BoardDefaults", -1, 0, -1, 0, StepOk},
                                           MapCase{"LaneMaskIncomplete", 0, 0x7F, -1, 0, StepBadParameter},
                                           MapCase{"PairMismatch", 6, 0x0F, -1, 0, StepBadParameter},
                                           MapCase{"LaneRepeated", -1, 0, 3, 2, StepBadParameter},
                                           MapCase{"LaneOutOfRangeLeavesAGap", -1, 0, 7, 9, StepBadParameter}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DecodeStep, Lpddr3MapsOfAnUnpopulatedChannelDoNotMatter) {
  platform_.channelRecords[12] = 0;  // channel 1
  Put(0, 0, SpdBuilder(SpdKind::Lpddr3Type0F).Build());
  EXPECT_EQ(Run(), StepOk);
}

// ---- the step in a real boot ------------------------------------------------------------------

TEST(DecodeStepBoot, SequencerRunsTheStepAndThePlatformTracesTheDimms) {
  sim::BootOptions options;
  options.spd[{0, 0}] = sim::ToSpdBytes(sim::LoadSpdFile("ddr4-udimm-2g-1rx16-2400.bin"));
  const sim::BootResult r = sim::Boot(options);
  ASSERT_NE(std::find(r.checkpoints.begin(), r.checkpoints.end(), 0xDD20), r.checkpoints.end());
  const auto &dimms = r.platform->dimms;
  ASSERT_EQ(dimms.size(), 4u);
  const sim::DimmTraceRecord &d = dimms[0];
  EXPECT_EQ(d.channel, 0);
  EXPECT_EQ(d.dimm, 0);
  EXPECT_EQ(d.status, 2u);
  EXPECT_EQ(d.result, std::optional<uint32_t>(0));
  EXPECT_EQ(d.sizeMb, 2048u);
  EXPECT_EQ(d.deviceWidth, 16u);
  EXPECT_EQ(d.bankGroups, 2u);
  EXPECT_EQ(d.tckFs, 833333u);
  EXPECT_EQ(d.dataRate, 2400u);
  EXPECT_EQ(d.timings.tcl, 17u);
  EXPECT_EQ(d.timings.trefi, 9364u);
  // The board's own 8 GB module on channel 1; the empty slots fail their screen.
  EXPECT_EQ(dimms[2].sizeMb, 8192u);
  EXPECT_EQ(dimms[1].status, 3u);
  EXPECT_EQ(dimms[1].result, std::optional<uint32_t>(StepFatal));
}

TEST(DecodeStepBoot, TraceShowsTheSelectedProfilesTimings) {
  sim::BootOptions options;
  SpdBytes image = sim::ToSpdBytes(sim::LoadSpdFile("ddr3-udimm-8g-2rx8-1333-oc1600.bin"));
  image[6] = 0x02;  // 1.35 V operable
  options.spd[{0, 0}] = image;
  options.spd[{1, 0}] = image;
  options.shape = [](sim::Platform &p) {
    p.policy().SetU8(MemoryConfigGuid, MC_OFFSET_TIMING_PROFILE, TimingProfileOverclock1);
  };
  const sim::BootResult r = sim::Boot(options);
  const auto &dimms = r.platform->dimms;
  ASSERT_EQ(dimms.size(), 4u);
  EXPECT_EQ(dimms[0].result, std::optional<uint32_t>(0));
  EXPECT_EQ(dimms[0].profile, 2u);
  EXPECT_EQ(dimms[0].dataRate, 1600u);
  EXPECT_EQ(dimms[0].timings.tckFs, 1250000u);
  EXPECT_EQ(dimms[0].timings.tcl, 9u);
  EXPECT_EQ(dimms[0].timings.trefi, 6300u);
}

TEST(DecodeStepBoot, FailingDecodeIsStillTraced) {
  sim::BootOptions options;
  options.spd[{0, 0}] = sim::ToSpdBytes(sim::LoadSpdFile("ddr4-rdimm-4g-1rx8-ecc-2133.bin"));
  const sim::BootResult r = sim::Boot(options);
  const auto &dimms = r.platform->dimms;
  ASSERT_EQ(dimms.size(), 4u);
  EXPECT_EQ(dimms[0].result, std::optional<uint32_t>(StepUnsupportedDimm));
  EXPECT_EQ(dimms[0].status, 3u);
  // The registered module ends the step: the board's module on channel 1 is never decoded.
  EXPECT_EQ(dimms[2].status, 0u);
  EXPECT_EQ(dimms[2].result, std::nullopt);
  EXPECT_FALSE(r.ReachedInstallPeiMemory());
}

}  // namespace
