// Channel timing programming on contexts decoded from real SPD images on the simulated
// board: the real front end reads the modules, the real decode step fills the timing
// sets, then the channel timing functions run on the live context and the controller
// writes they make are read back from the machine's access log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "mc_board.h"
#include "memory/config/channel_timing.h"
#include "memory/config/spd_decode_step.h"
#include "memory/context.h"
#include "memory/core/step_skip.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"
#include "support/spd_builder.h"

namespace {

using mctest::McBoard;

constexpr const char *kDdr4At2400 = "ddr4-sodimm-8g-1rx8-2400.bin";
constexpr const char *kDdr4Dual = "ddr4-sodimm-16g-2rx8-3200-datasheet.bin";
constexpr const char *kDdr3At1600 = "ddr3l-sodimm-2g-1rx16-1600.bin";
constexpr const char *kLpddr3 = "lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";

constexpr UINT32 kCh1 = 0x400;

using mctest::Seat;

// The default board with the given modules seated; Run decodes them with the real decode
// step and hands the live context to the test with the access log cleared.
class Rig : public mctest::SeatedRig {
 public:
  using SeatedRig::SeatedRig;

  void SetConfigU8(UINTN offset, UINT8 value) { board_.SetConfigU8(offset, value); }

  // Front end, decode step, the unit interval the DDR I/O set-up would have stored, then
  // `program`; the controller writes of `program` are kept.
  void Run(const std::function<void(MemInitContext *)> &program) {
    SeatedRig::Run(program, [](MemInitContext *context) {
      context->Results.UiPs = static_cast<UINT16>(context->Results.Tck / 2000);
    });
  }

  std::optional<UINT32> Written(UINT32 offset) {
    const std::optional<uint64_t> last = mctest::McLastWrite(Log(), offset);
    return last ? std::optional<UINT32>(static_cast<UINT32>(*last)) : std::nullopt;
  }
  size_t Writes(UINT32 offset) { return mctest::McWritesTo(Log(), offset).size(); }
  size_t McReads() { return mctest::CountMc(Log(), sim::Dir::Read); }
};

TimingSet &Selected(MemInitContext *c, int channel) {
  return c->Results.ChannelStates[channel].Timings[ConfigU8(c->Settings.Config, MC_OFFSET_TIMING_PROFILE)];
}

UINT32 Bits(UINT32 value, int low, int high) { return (value >> low) & ((1u << (high - low + 1)) - 1); }
UINT32 FieldOf(UINT32 word, int field) { return (word >> (8 * field)) & 0xFF; }

UINT32 LaneReg6C(UINT32 channel, UINT32 lane) { return ((channel + 2 * lane) << 8) | 0x6C; }

// ---- registers from a real DDR4-2400 module ---------------------------------------------------

TEST(ChannelTimingDdr4, RegistersOfRealDdr4At2400) {
  Rig rig({{0, 0, kDdr4At2400}});
  RegisterShadow *shadow = nullptr;
  rig.Run([&](MemInitContext *c) {
    const TimingSet &t = Selected(c, 0);
    ASSERT_EQ(UINT32(c->Results.DataRate), 2400u);
    ASSERT_EQ(UINT32(c->Results.DramType), DramTypeDdr4);
    ASSERT_EQ(UINT32(t.Tcl), 17u);
    ASSERT_EQ(UINT32(t.Tcwl), 16u);
    ASSERT_EQ(UINT32(t.TwtrL), 9u);
    ASSERT_EQ(UINT32(t.TwtrS), 3u);
    ProgramChannelTimings(c);
    shadow = c->Shadow;
    EXPECT_EQ(UINT32(shadow->ChannelRegs[0].Reg4000), *rig.Written(0x4000));
    EXPECT_EQ(UINT32(shadow->ChannelRegs[0].Reg4004), *rig.Written(0x4004));
    EXPECT_EQ(UINT32(shadow->ChannelRegs[0].Reg4070), *rig.Written(0x4070));
    for (UINT32 w = 0; w < 4; w++)
      EXPECT_EQ(UINT32(shadow->ChannelRegs[0].Turnaround[w]), *rig.Written(0x400C + 4 * w));
  });
  // Word 0: rr 6 (DDR4 at 2400), 4, s 6, s + 1.
  EXPECT_EQ(rig.Written(0x400C), 0x07060406u);
  // Word 1: t = 17 - 16 + 7 + 2 = 10 in fields 0-2, 11 in field 3.
  EXPECT_EQ(rig.Written(0x4010), 0x0B0A0A0Au);
  // Word 2: 16 + 6 + tWTR_L 9 = 31, 16 + 6 + tWTR_S 3 = 25, v = 16 - 17 + 7 = 6 twice.
  EXPECT_EQ(rig.Written(0x4014), 0x0606191Fu);
  EXPECT_EQ(rig.Written(0x4018), 0x07070406u);
  // tRCD/tRP 17, tRAS 39, tRTP 9, tWR 18 + CWL 16 + 4 = 38.
  EXPECT_EQ(rig.Written(0x4000), 17u | 39u << 8 | 9u << 16 | 38u << 24);
  // tFAW 26, tRRD_L 6, tRRD_S 4, bit 17.
  EXPECT_EQ(rig.Written(0x4004), 26u | 6u << 8 | 4u << 12 | 1u << 17);
  // CL - CWL 1, CL 17, CWL - 1 = 15, ceil(8.5 ns / 0.833 ns) = 11; bits 8-10 0 on this processor.
  EXPECT_EQ(rig.Written(0x4070), 1u << 4 | 17u << 16 | 15u << 21 | 11u << 26);
  // 6 at 2400, 8 from the rate table, ceil(24 ns / tCK) 29, 2 from 2133, CL + 5, CWL + tWR + 4.
  EXPECT_EQ(rig.Written(0x4008), 6u | 8u << 4 | 29u << 8 | 2u << 14 | 22u << 16 | 38u << 24);
  // CWL - 1 = 15 is not below 7.
  EXPECT_EQ(rig.Written(0x4278), 0x800000AAu);
  // Nothing on the empty channel, and the writes are built from the copies alone.
  EXPECT_EQ(rig.Writes(0x4000 + kCh1), 0u);
  EXPECT_EQ(rig.Writes(0x4278 + kCh1), 0u);
  EXPECT_EQ(rig.McReads(), 0u);
}

// One timing changed after decoding: the field it lands in, clamped.
TEST(ChannelTimingDdr4, FieldClamps) {
  struct Case {
    const char *what;
    std::function<void(TimingSet &)> change;
    UINT32 reg;
    int low, high;
    UINT32 expected;
  };
  const std::vector<Case> cases = {
      {"tRTP 5 is written as 6", [](TimingSet &t) { t.Trtp = 5; }, 0x4000, 16, 19, 6},
      {"tRAS 70 is written as 64", [](TimingSet &t) { t.Tras = 70; }, 0x4000, 8, 14, 64},
      {"tWR + CWL + 4 = 20 is written as 23", [](TimingSet &t) { t.Twr = 4, t.Tcwl = 12; }, 0x4000, 24, 30, 23},
      {"tRCD/tRP 70 is written as 63", [](TimingSet &t) { t.TrcdTrp = 70; }, 0x4000, 0, 5, 63},
      {"tFAW 10 is written as 16", [](TimingSet &t) { t.Tfaw = 10; }, 0x4004, 0, 5, 16},
      {"tRRD_S 2 is written as 4", [](TimingSet &t) { t.TrrdS = 2; }, 0x4004, 12, 15, 4},
      {"CL 24 - CWL 16 is capped at 7", [](TimingSet &t) { t.Tcl = 24; }, 0x4070, 4, 6, 7},
      {"CWL 3 gives a write latency of 4", [](TimingSet &t) { t.Tcwl = 3; }, 0x4070, 21, 25, 4},
      {"CL 40 is written as 31", [](TimingSet &t) { t.Tcl = 40; }, 0x4070, 16, 20, 31},
      // A slow module at 2400: v = 16 - 24 + 7 = -1, clamped as a signed value.
      {"CL 24: word 2 field 2 is 4", [](TimingSet &t) { t.Tcl = 24; }, 0x4014, 16, 21, 4},
      {"CL 24: word 2 field 3 is 4", [](TimingSet &t) { t.Tcl = 24; }, 0x4014, 24, 29, 4},
      {"tWTR_L 80: word 2 field 0 capped at 86", [](TimingSet &t) { t.TwtrL = 80; }, 0x4014, 0, 6, 86},
      {"tWTR_S 80: word 2 field 1 capped at 54", [](TimingSet &t) { t.TwtrS = 80; }, 0x4014, 8, 13, 54},
      {"CL 90: power-down read field capped at 95", [](TimingSet &t) { t.Tcl = 90; }, 0x4008, 16, 22, 95},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Rig rig({{0, 0, kDdr4At2400}});
    rig.Run([&](MemInitContext *c) {
      k.change(Selected(c, 0));
      ProgramChannelTimings(c);
    });
    ASSERT_TRUE(rig.Written(k.reg).has_value());
    EXPECT_EQ(Bits(*rig.Written(k.reg), k.low, k.high), k.expected);
  }
}

TEST(ChannelTimingDdr4, ShortWriteLatencySelectsTheOtherSpacingWord) {
  Rig rig({{0, 0, kDdr4At2400}});
  rig.Run([&](MemInitContext *c) {
    Selected(c, 0).Tcwl = 7;  // write latency 6
    ProgramChannelTimings(c);
  });
  EXPECT_EQ(rig.Written(0x4278), 0x55u);
}

// ---- LPDDR3 -----------------------------------------------------------------------------------

TEST(ChannelTimingLpddr3, LatencyWordAndTurnaroundsFollowHighRateMode) {
  // The real module runs at 2133 MT/s: tCK 938 ps, so ceil(1750 / 938) = 2,
  // ceil(3500 / 938) = 4, ceil(5500 / 938) = 6.
  struct Case {
    UINT8 highRate;
    UINT16 tcwl;
    UINT32 bits8to10, bits12to14, bit31, word3f2;
  };
  for (const Case &k : {Case{0, 9, 0, 9 - 4 - 1, 0, 7}, Case{1, 9, 2 + 1, 9 - 4 - 1, 1, 9},
                        // CWL 4: 4 - 4 - 1 is negative and, taken unsigned, capped at 7.
                        Case{0, 4, 0, 7, 0, 7}}) {
    SCOPED_TRACE(testing::Message() << "high rate " << int(k.highRate) << " CWL " << k.tcwl);
    Rig rig({{0, 0, kLpddr3}});
    rig.Run([&](MemInitContext *c) {
      ASSERT_EQ(UINT32(c->Results.DramType), DramTypeLpddr3);
      ASSERT_EQ(UINT32(c->Results.DataRate), 2133u);
      ASSERT_EQ(UINT32(c->Results.UiPs), 469u);
      c->Results.HighRateMode = k.highRate;
      Selected(c, 0).Tcwl = k.tcwl;
      ProgramChannelTimings(c);
    });
    const UINT32 v = *rig.Written(0x4070);
    EXPECT_EQ(Bits(v, 8, 10), k.bits8to10);
    EXPECT_EQ(Bits(v, 12, 14), k.bits12to14);
    EXPECT_EQ(Bits(v, 31, 31), k.bit31);
    EXPECT_EQ(Bits(v, 21, 25), std::max(4u, k.tcwl - 2u));  // CWL - 2 on LPDDR3
    EXPECT_EQ(FieldOf(*rig.Written(0x4018), 2), k.word3f2);
    EXPECT_EQ(FieldOf(*rig.Written(0x4018), 3), k.word3f2);
  }
}

TEST(ChannelTimingLpddr3, RealModuleWordsAndAllBankPrechargeDifference) {
  struct Case {
    UINT16 trpAb;  // 0: keep the decoded value (tRCD/tRP 20, tRPab 23)
    UINT32 bits6to7;
  };
  for (const Case &k : {Case{0, 3}, Case{21, 1}, Case{1, 3} /* below tRCD/tRP */, Case{40, 3}}) {
    SCOPED_TRACE(k.trpAb);
    Rig rig({{0, 0, kLpddr3}});
    rig.Run([&](MemInitContext *c) {
      if (k.trpAb != 0) Selected(c, 0).TrpAb = k.trpAb;
      ProgramChannelTimings(c);
    });
    EXPECT_EQ(Bits(*rig.Written(0x4000), 6, 7), k.bits6to7);
    // t = CL 16 + 6 + 6 - CWL 9 = 19; v = 9 - 16 + 8 clamped to 4; word 2 field 0 = 9 + 6 + tWTR 8.
    EXPECT_EQ(rig.Written(0x4010), 0x14131313u);
    EXPECT_EQ(rig.Written(0x4014), 0x04041717u);
    EXPECT_EQ(rig.Written(0x400C), 0x08070404u);  // rr 4, s 7
    // Power-down: ceil(7.5 ns / tCK) = 8 twice, CL + 5 + 6.
    EXPECT_EQ(Bits(*rig.Written(0x4008), 0, 7), 0x88u);
    EXPECT_EQ(Bits(*rig.Written(0x4008), 16, 22), 27u);
  }
}

// ---- two-DIMM command spacing -----------------------------------------------------------------

TEST(ChannelTimingSpacing, TwoDimmCommandSpacing) {
  struct Case {
    const char *what;
    UINT32 moduleType;
    UINT8 rawCard0, rawCard1;
    UINT32 cpu;
    UINT32 bits0to2;  // 0x4070 bits 0-2 at the end
    size_t writes4070;
    int growth;  // of the kind-8 fields
  };
  const std::vector<Case> cases = {
      {"raw cards 5 and 1: spacing 7", 3, 5, 1, 0x806E0, 1, 2, 1},
      {"module type 8, raw cards 1 and 5: spacing 7", 8, 1, 5, 0x806E0, 1, 2, 1},
      {"equal raw cards 5: spacing 6", 3, 5, 5, 0x806E0, 0, 2, 0},
      {"no raw card 5: spacing 6", 3, 1, 2, 0x806E0, 0, 2, 0},
      {"unbuffered module type: spacing 6", 2, 5, 1, 0x806E0, 0, 2, 0},
      {"spacing 6 on 0x906E0: then 8", 3, 1, 1, 0x906E0, 2, 3, 0},
      {"spacing 6 on 0x506E0: then 8", 3, 1, 1, 0x506E0, 2, 3, 0},
      {"spacing 7 on 0x906E0: no second write", 3, 5, 1, 0x906E0, 1, 2, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Rig rig({{0, 0, kDdr4Dual}, {0, 1, kDdr4Dual}});
    UINT32 before[4] = {}, after[4] = {};
    rig.Run([&](MemInitContext *c) {
      ChannelState &ch = c->Results.ChannelStates[0];
      ASSERT_EQ(UINT32(ch.DimmCount), 2u);
      ch.Dimms[0].ModuleType = k.moduleType;
      ch.Dimms[1].ModuleType = k.moduleType == 8 ? 2 : k.moduleType;  // one DIMM of the type is enough
      ch.Dimms[0].RawCard = k.rawCard0;
      ch.Dimms[1].RawCard = k.rawCard1;
      c->Settings.CpuSignature = k.cpu;
      // The computed words, as the first programming of the channel leaves them.
      ComputeTurnaroundTimings(c, 0);
      for (int w = 0; w < 4; w++) before[w] = c->Shadow->ChannelRegs[0].Turnaround[w];
      ProgramChannelTimings(c);
      for (int w = 0; w < 4; w++) after[w] = c->Shadow->ChannelRegs[0].Turnaround[w];
    });
    EXPECT_EQ(Bits(*rig.Written(0x4070), 0, 2), k.bits0to2);
    EXPECT_EQ(rig.Writes(0x4070), k.writes4070);
    // Kind 8 on DDR4: word 0 fields 2 and 3, all four fields of word 1; words 2 and 3 untouched.
    for (int f = 0; f < 4; f++) {
      const int grown0 = (f >= 2) ? k.growth : 0;
      EXPECT_EQ(int(FieldOf(after[0], f)) - int(FieldOf(before[0], f)), grown0) << "word 0 field " << f;
      EXPECT_EQ(int(FieldOf(after[1], f)) - int(FieldOf(before[1], f)), k.growth) << "word 1 field " << f;
    }
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[3], before[3]);
    EXPECT_EQ(rig.Written(0x4010), after[1]);
  }
}

TEST(ChannelTimingSpacing, OffsetsOnDdr3LeaveTheSameBankGroupField) {
  Rig rig({{0, 0, kDdr3At1600}});
  rig.Run([&](MemInitContext *c) {
    ProgramChannelTimings(c);
    const UINT32 w1 = c->Shadow->ChannelRegs[0].Turnaround[1];
    const UINT32 w2 = c->Shadow->ChannelRegs[0].Turnaround[2];
    // At 1600 MT/s: t = CL - CWL + 7 + 1, and power-down bits 4-7 take extra 3 + 4.
    const TimingSet &t = Selected(c, 0);
    ASSERT_EQ(UINT32(c->Results.DataRate), 1600u);
    EXPECT_EQ(FieldOf(w1, 0), UINT32(t.Tcl - t.Tcwl + 8));
    EXPECT_EQ(FieldOf(w1, 3), UINT32(t.Tcl - t.Tcwl + 9));
    EXPECT_EQ(Bits(*rig.Written(0x4008), 4, 7), 7u);
    AddTurnaroundOffsets(c, 0, TurnaroundKindWriteToRead, 2);
    const UINT32 w2after = c->Shadow->ChannelRegs[0].Turnaround[2];
    // Type 14 on DDR3 moves field 1 with field 0 (both from field 0's value).
    EXPECT_EQ(FieldOf(w2after, 0), FieldOf(w2, 0) + 2);
    EXPECT_EQ(FieldOf(w2after, 1), FieldOf(w2, 0) + 2);
    EXPECT_EQ(FieldOf(w2after, 2), FieldOf(w2, 2) + 2);
    EXPECT_EQ(FieldOf(w2after, 3), FieldOf(w2, 3) + 2);
    // Any other kind does nothing.
    AddTurnaroundOffsets(c, 0, 7, 5);
    EXPECT_EQ(UINT32(c->Shadow->ChannelRegs[0].Turnaround[1]), w1);
    EXPECT_EQ(UINT32(c->Shadow->ChannelRegs[0].Turnaround[2]), w2after);
  });
}

// ---- overrides through the sequencer ------------------------------------------------------------

TEST(ChannelTimingOverrides, AppliedWhenStep71IsAskedAbout) {
  struct Case {
    const char *what;
    const char *file;
    std::vector<std::pair<int, UINT8>> overrides;  // field index 0..15, byte
    int word;
    UINT32 f0, f1;  // fields 0 and 1 of `word` afterwards; 0xFF: the computed value
    int checkField;
    UINT32 checkValue;  // another field of `word`
  };
  const std::vector<Case> cases = {
      {"no overrides keep the computed fields", kDdr4At2400, {}, 1, 10, 10, 3, 11},
      {"60 becomes 54", kDdr4At2400, {{2, 60}}, 0, 6, 4, 2, 54},
      {"90 for word 2 field 0 becomes 86", kDdr4At2400, {{8, 90}}, 2, 86, 25, 2, 6},
      {"54 for word 2 field 1 stays", kDdr4At2400, {{9, 54}}, 2, 31, 54, 3, 6},
      {"DDR4 keeps its own field 1", kDdr4At2400, {{4, 9}}, 1, 9, 10, 2, 10},
      {"DDR3: field 1 follows field 0", kDdr3At1600, {{4, 9}}, 1, 9, 9, 2, 0xFF},
      {"DDR3: a field 1 override without field 0 is dropped", kDdr3At1600, {{13, 9}}, 3, 0xFF, 4, 0, 0xFF},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Rig rig({{0, 0, k.file}});
    for (const auto &[index, value] : k.overrides) rig.SetConfigU8(MC_OFFSET_TURNAROUND_OVERRIDES + index, value);
    UINT32 computed = 0;
    UINT8 maxima[16] = {};
    rig.Run([&](MemInitContext *c) {
      ProgramChannelTimings(c);
      computed = c->Shadow->ChannelRegs[0].Turnaround[k.word];
      EXPECT_EQ(ShouldSkipStep(c, 71), 0u);
      std::memcpy(maxima, c->Results.TurnaroundMaxima, 16);
    });
    const UINT32 reg = 0x400C + 4 * k.word;
    ASSERT_TRUE(rig.Written(reg).has_value());
    const UINT32 w = *rig.Written(reg);
    EXPECT_EQ(FieldOf(w, 0), k.f0 == 0xFF ? FieldOf(computed, 0) : k.f0);
    EXPECT_EQ(FieldOf(w, 1), k.f1 == 0xFF ? FieldOf(computed, 1) : k.f1);
    EXPECT_EQ(FieldOf(w, k.checkField), k.checkValue == 0xFF ? FieldOf(computed, k.checkField) : k.checkValue);
    // The maxima were refreshed from the written words.
    for (int f = 0; f < 4; f++) EXPECT_EQ(maxima[4 * k.word + f], FieldOf(w, f)) << "field " << f;
    // All four words are written, in order.
    EXPECT_EQ(rig.Writes(0x400C), 2u);
    EXPECT_EQ(rig.Writes(0x4018), 2u);
  }
}

TEST(ChannelTimingOverrides, MaximaAreNotClearedAndSpanChannels) {
  Rig rig({{0, 0, kDdr4At2400}, {1, 0, kDdr4At2400}});
  rig.Run([&](MemInitContext *c) {
    ProgramChannelTimings(c);
    c->Results.TurnaroundMaxima[0] = 50;  // above every computed field
    c->Shadow->ChannelRegs[1].Turnaround[1] = 0x3F3F3F3F;  // channel 1 larger, with upper bits set
    c->Shadow->ChannelRegs[1].Turnaround[2] = 0x000000FF;
    CollectTurnaroundMaxima(c);
    EXPECT_EQ(c->Results.TurnaroundMaxima[0], 50);
    EXPECT_EQ(c->Results.TurnaroundMaxima[4], 0x3F);
    EXPECT_EQ(c->Results.TurnaroundMaxima[7], 0x3F);
    EXPECT_EQ(c->Results.TurnaroundMaxima[8], 0x7F);  // 7 bits for word 2 field 0
    EXPECT_EQ(c->Results.TurnaroundMaxima[9], 25);    // channel 0's value
    EXPECT_EQ(c->Results.TurnaroundMaxima[12], 6);
  });
}

// ---- single-field writes ------------------------------------------------------------------------

TEST(ChannelTimingField, LaneWindowFieldsAreRelativeAndClamped) {
  struct Case {
    UINT32 type;
    UINT32 start, width;  // current contents of the lane's cached word
    INT32 value;
    UINT32 low, high;     // the field pair written
    UINT32 expected;      // in both copies
  };
  for (const Case &k : {Case{10, 5, 2, 3, 14, 17, 6}, Case{10, 5, 2, -12, 14, 17, 0xC /* -4 */},
                        Case{10, 0xE /* -2 */, 2, 1, 14, 17, 0xF /* -1 */}, Case{11, 5, 6, 3, 18, 20, 7},
                        Case{11, 5, 6, -9, 18, 20, 0}, Case{11, 5, 2, 1, 18, 20, 3}}) {
    SCOPED_TRACE(testing::Message() << "type " << k.type << " value " << k.value);
    Rig rig({{0, 0, kDdr4At2400}});
    const UINT32 lane = 3;
    const UINT32 other = 0x80000101u;  // bits outside the window fields survive
    const UINT32 cached = other | k.start << 14 | k.start << 21 | k.width << 18 | k.width << 25;
    UINT32 kept = 0, stored = 0;
    rig.Run([&](MemInitContext *c) {
      c->Shadow->ChannelRegs[1].Lane6C[lane] = cached;  // the other channel's copy is not used
      c->Shadow->ChannelRegs[0].Lane6C[lane] = cached;
      EXPECT_EQ(SetChannelTimingField(c, 0, lane, k.type, k.value, 0, 1), StepOk);
      kept = c->Shadow->ChannelRegs[0].Lane6C[lane];
      EXPECT_EQ(SetChannelTimingField(c, 0, lane, k.type, k.value, 1, 1), StepOk);
      stored = c->Shadow->ChannelRegs[0].Lane6C[lane];
    });
    EXPECT_EQ(kept, cached);  // without store the copy stays
    const UINT32 w = *rig.Written(LaneReg6C(0, lane));
    EXPECT_EQ(stored, w);
    const UINT32 span = k.high - k.low;
    EXPECT_EQ(Bits(w, k.low, k.high), k.expected);
    EXPECT_EQ(Bits(w, k.low + 7, k.high + 7), k.expected);
    const UINT32 untouched = ~(((1u << (span + 1)) - 1) << k.low | ((1u << (span + 1)) - 1) << (k.low + 7));
    EXPECT_EQ(w & untouched, cached & untouched);
  }
}

TEST(ChannelTimingField, LatencyCodesAndTurnaroundFields) {
  struct Case {
    UINT32 type;
    INT32 value;
    UINT32 reg;
    int low, high;
    UINT32 expected;
  };
  for (const Case &k : {Case{8, 6, 0x4070, 0, 2, 0}, Case{8, 7, 0x4070, 0, 2, 1}, Case{8, 8, 0x4070, 0, 2, 2},
                        Case{9, 7, 0x4070, 8, 10, 1}, Case{9, 5, 0x4070, 8, 10, 7}, Case{0, 20, 0x400C, 16, 23, 20},
                        Case{1, 70, 0x400C, 24, 31, 70 & 0x3F}, Case{2, 12, 0x4018, 16, 23, 12},
                        Case{3, 13, 0x4018, 24, 31, 13}, Case{4, 14, 0x4010, 16, 23, 14},
                        Case{5, 15, 0x4010, 24, 31, 15}, Case{6, 16, 0x4014, 16, 23, 16},
                        Case{7, 17, 0x4014, 24, 31, 17}, Case{13, 9, 0x400C, 0, 15, 9 | 9 << 8},
                        Case{14, 100, 0x4014, 0, 15, 100 | 25 << 8} /* DDR4: field 1 stays */,
                        Case{15, 30, 0x4014, 0, 15, 31 | 30 << 8}, Case{16, 20, 0x4010, 0, 15, 20 | 10 << 8},
                        Case{17, 21, 0x4010, 0, 15, 10 | 21 << 8}}) {
    SCOPED_TRACE(testing::Message() << "type " << k.type << " value " << k.value);
    Rig rig({{0, 0, kDdr4At2400}, {1, 0, kDdr4At2400}});
    UINT32 before = 0;
    rig.Run([&](MemInitContext *c) {
      ProgramChannelTimings(c);
      before = *rig.Written(k.reg + kCh1);
      EXPECT_EQ(SetChannelTimingField(c, 1, 0, k.type, k.value, 1, 1), StepOk);
    });
    const UINT32 w = *rig.Written(k.reg + kCh1);
    EXPECT_EQ(Bits(w, k.low, k.high), k.expected);
    const UINT32 mask = (k.high - k.low == 31) ? 0 : ~(((1u << (k.high - k.low + 1)) - 1) << k.low);
    EXPECT_EQ(w & mask, before & mask);
  }
}

TEST(ChannelTimingField, RoundtripTypeMovesBothLatencies) {
  struct Case {
    UINT8 io, rt;
    INT32 value;
    UINT8 ioAfter;
  };
  for (const Case &k : {Case{6, 30, 35, 11}, Case{2, 40, 30, 0}, Case{14, 30, 35, 15}}) {
    SCOPED_TRACE(testing::Message() << int(k.io) << "/" << int(k.rt) << " to " << k.value);
    Rig rig({{0, 0, kDdr4Dual}});
    rig.Run([&](MemInitContext *c) {
      ChannelState &ch = c->Results.ChannelStates[0];
      for (int r = 0; r < 4; r++) ch.IoLatency[r] = k.io, ch.RoundtripLatency[r] = k.rt;
      EXPECT_EQ(SetChannelTimingField(c, 0, 0, TimingFieldRoundtrip, k.value, 1, 0x2), StepOk);
      EXPECT_EQ(UINT32(ch.IoLatency[1]), k.ioAfter);
      EXPECT_EQ(UINT32(ch.RoundtripLatency[1]), k.value);
      EXPECT_EQ(UINT32(ch.IoLatency[0]), k.io);  // not in the rank mask
      EXPECT_EQ(UINT32(ch.RoundtripLatency[0]), k.rt);
    });
    // No register of the timing words is touched.
    EXPECT_EQ(rig.Writes(0x400C) + rig.Writes(0x4070), 0u);
  }
}

TEST(ChannelTimingField, BadArgumentsWriteNothing) {
  Rig rig({{0, 0, kDdr4At2400}});
  rig.Run([&](MemInitContext *c) {
    RegisterShadow before = *c->Shadow;
    EXPECT_EQ(SetChannelTimingField(c, 0, 0, 18, 1, 1, 1), StepBadParameter);
    EXPECT_EQ(SetChannelTimingField(c, 2, 0, 0, 1, 1, 1), StepBadParameter);
    EXPECT_EQ(SetChannelTimingField(c, 0, 9, TimingFieldLaneWindowStart, 1, 1, 1), StepBadParameter);
    EXPECT_EQ(SetChannelTimingField(c, 0, 9, TimingFieldLaneWindowWidth, 1, 1, 1), StepBadParameter);
    EXPECT_EQ(std::memcmp(&before, c->Shadow, sizeof(before)), 0);
  });
  EXPECT_FALSE(rig.Written(0x3000 + 0x6C).has_value());
  EXPECT_FALSE(rig.Written(0x400C).has_value());
}

TEST(ChannelTimingField, ClocksByDataRate) {
  struct Case {
    UINT32 flag, rate, extra, clocks;
  };
  for (const Case &k : {Case{0, 1600, 0, 5}, Case{0, 1601, 0, 6}, Case{0, 1867, 0, 6}, Case{0, 1868, 0, 7},
                        Case{0, 2133, 0, 7}, Case{0, 2134, 0, 8}, Case{1, 1333, 3, 7}, Case{1, 1600, 1, 5},
                        Case{1, 1867, 2, 6}, Case{1, 1867, 3, 7}, Case{1, 2133, 3, 7}, Case{1, 2400, 3, 8}}) {
    EXPECT_EQ(GetClocksByDataRate(k.flag, k.rate, k.extra), k.clocks)
        << "flag " << k.flag << " rate " << k.rate << " extra " << k.extra;
  }
}

// ---- lane register 0x6C from trained values ---------------------------------------------------

TEST(ChannelTimingLanes, DelayWindowFromReceiveEnableDelays) {
  struct Case {
    UINT16 uiPs;
    INT16 rank0, rank1;
    INT32 start;
    UINT32 width;
  };
  // UI 416 ps: L = 192; UI 1000 ps: L = 80, raised to 128.
  const std::vector<Case> cases = {
      {416, 300, 300, 0, 5},    // hi 5, floor(108 / 64) - 1 = 0
      {416, 100, 100, -3, 5},   // hi 2, floor(-92 / 64) - 1 = -3
      {416, 50, 500, -4, 7},    // hi 8, floor(-142 / 64) - 1 = -4; 12 capped at 7
      {416, 511, 511, 3, 5},    // hi 8, floor(319 / 64) - 1 = 3
      {1000, 511, 511, 4, 4},   // L 128: floor(383 / 64) - 1 = 4
      {200, 511, 511, 0, 7},    // L 400: floor(111 / 64) - 1 = 0, hi 8
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "UI " << k.uiPs << " delays " << k.rank0 << ", " << k.rank1);
    Rig rig({{0, 0, kDdr4Dual}});
    rig.Run([&](MemInitContext *c) {
      ChannelState &ch = c->Results.ChannelStates[0];
      ASSERT_EQ(UINT32(ch.RankMask), 0x3u);
      c->Results.UiPs = k.uiPs;
      c->Results.LaneCount = 8;
      for (int lane = 0; lane < 9; lane++) {
        ch.ReceiveEnableDelay[0][lane] = k.rank0;
        ch.ReceiveEnableDelay[1][lane] = k.rank1;
        ch.ReceiveEnableDelay[2][lane] = 0;  // absent rank, not counted
        c->Shadow->ChannelRegs[0].Lane6C[lane] = 0xF0000080u;
      }
      ProgramByteRankDelayWindow(c);
      EXPECT_EQ(UINT32(c->Shadow->ChannelRegs[0].Lane6C[7]), *rig.Written(LaneReg6C(0, 7)));
    });
    const UINT32 w = *rig.Written(LaneReg6C(0, 7));
    const UINT32 start = static_cast<UINT32>(k.start) & 0xF;
    EXPECT_EQ(w, 0xF0000080u | start << 14 | k.width << 18 | start << 21 | k.width << 25);
    EXPECT_FALSE(rig.Written(LaneReg6C(0, 8)).has_value());  // beyond the lane count
  }
}

TEST(ChannelTimingLanes, MuxFieldFromLargestReceiveStrobeDelay) {
  struct Case {
    UINT8 a0, b0, a1, b1;
    UINT32 mux;
  };
  for (const Case &k : {Case{0x25, 0x10, 0x01, 0x02, 1}, Case{0x05, 0x03, 0x20, 0x45, 3},
                        Case{0x0F, 0x00, 0x00, 0x0F, 3}, Case{0x30, 0x3F, 0x1F, 0x00, 0}}) {
    SCOPED_TRACE(testing::Message() << int(k.a0) << " " << int(k.b0) << " " << int(k.a1) << " " << int(k.b1));
    Rig rig({{1, 0, kDdr4Dual}});
    rig.Run([&](MemInitContext *c) {
      ChannelState &ch = c->Results.ChannelStates[1];
      c->Results.LaneCount = 8;
      ch.RxStrobeDelayA[0][2] = k.a0, ch.RxStrobeDelayB[0][2] = k.b0;
      ch.RxStrobeDelayA[1][2] = k.a1, ch.RxStrobeDelayB[1][2] = k.b1;
      ch.RxStrobeDelayA[3][2] = 0xFF;  // absent rank
      c->Shadow->ChannelRegs[1].Lane6C[2] = 0x0FFFFFFFu;
      ProgramByteRankMuxField(c);
      EXPECT_EQ(UINT32(c->Shadow->ChannelRegs[1].Lane6C[2]), *rig.Written(LaneReg6C(1, 2)));
    });
    const UINT32 w = *rig.Written(LaneReg6C(1, 2));
    EXPECT_EQ(w, (0x0FFFFFFFu & ~0x380u) | k.mux << 8);
  }
}

}  // namespace
