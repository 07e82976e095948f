// Controller register programming on the simulated board: the real front end reads the
// real SPD images from the board's EEPROMs, the real decode step fills the context, and
// then the register programming runs on it; the checks read the controller writes from
// the machine's access log.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mc_board.h"
#include "memory/config/controller_regs.h"
#include "memory/config/spd_decode_step.h"
#include "memory/core/mc_access.h"
#include "memory/step.h"
#include "support/spd_builder.h"

namespace {

using mctest::McBoard;
using sim::Access;
using sim::Space;

constexpr UINT32 Ch1 = 0x400;  // channel 1's copy of a per-channel register

constexpr const char *Ddr4x8 = "ddr4-sodimm-8g-1rx8-2400.bin";             // 8192 MB, 16 banks
constexpr const char *Ddr4x8Dual = "ddr4-sodimm-16g-2rx8-3200-datasheet.bin";  // 16384 MB, mirrored
constexpr const char *Ddr4x16 = "ddr4-udimm-2g-1rx16-2400.bin";            // 2048 MB, 8 banks
constexpr const char *Ddr4x16At3200 = "ddr4-memdown-8g-1rx16-3200.bin";    // 8192 MB
constexpr const char *Ddr3At1333 = "ddr3l-sodimm-2g-1rx16-1333.bin";       // 2048 MB, thermal byte 0x05
constexpr const char *Ddr3At1600 = "ddr3l-sodimm-2g-1rx16-1600.bin";       // 2048 MB, thermal byte 0x81
constexpr const char *Lpddr3F1 = "lpddr3-memdown-typef1-8gbit-x32-2r-1866.bin";  // 4096 MB, 2 ranks x32
constexpr const char *Lpddr3Of = "lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";  // 2133 MT/s

using mctest::Seat;

// The default board with the given modules seated and nothing else; Run decodes them
// with the real decode step and then hands the live context to the test.
class Rig : public mctest::SeatedRig {
 public:
  using SeatedRig::SeatedRig;

  // Slot codes: 0 both DIMMs, 1 DIMM 0 off, 2 DIMM 1 off, 3 channel off.
  void SetSlotCodes(uint8_t channel0, uint8_t channel1) { board_.SetSlotCodes(channel0, channel1); }
  // The bits are added to what the board's policy already holds. This works on the policy, so it
  // has to be called before Run for the front end to pick the bits up.
  void AddOptions(UINT32 bits) {
    const UINT32 now = board_.policy().GetU32(MemoryConfigGuid, MC_OFFSET_OPTIONS);
    board_.SetConfigU32(MC_OFFSET_OPTIONS, now | bits);
  }
  // Controller register contents before the programming runs.
  void Preload(UINT32 offset, UINT32 value) { preload_.push_back({offset, value}); }

  // Front end, decode step, then `program` on the live context with the access log
  // cleared; the controller accesses of `program` are kept.
  void Run(const std::function<void(MemInitContext *)> &program) {
    // The second function puts the queued register values in place before the programming runs.
    // They do not count as writes: tests that preload a register still expect an exact list of
    // written offsets.
    SeatedRig::Run(program, [&](MemInitContext *) {
      for (const auto &[offset, value] : preload_) board_.mc().Set(offset, 4, value);
    });
  }

  // Gives the last value written, or no value when the offset was not written. A missing write is
  // thus distinct from a write of 0, and tests compare with nullopt to require that there was
  // none.
  std::optional<uint64_t> Written(UINT32 offset) const { return mctest::McLastWrite(Log(), offset); }
  std::vector<UINT32> WrittenOffsets() const { return mctest::McOffsets(Log(), sim::Dir::Write); }

 private:
  // Applied in the order queued, so a later value for the same offset replaces an earlier one.
  std::vector<std::pair<UINT32, UINT32>> preload_;
};

// Looks up the profile in the working configuration at the time of the call, so a test that
// changes the profile must do so first. The result is a reference: assigning to it changes what
// the programming functions then read.
TimingSet &Selected(MemInitContext *c, int channel) {
  return c->Results.ChannelStates[channel].Timings[ConfigU8(c->Settings.Config, MC_OFFSET_TIMING_PROFILE)];
}
DimmState &DimmOf(MemInitContext *c, int channel, int dimm) { return c->Results.ChannelStates[channel].Dimms[dimm]; }

// What the DDR I/O set-up would have stored before these run.
void SetUiFromTck(MemInitContext *c) { c->Results.UiPs = static_cast<UINT16>(c->Results.Tck / 2000); }

// ---- refresh, self-refresh and ZQ -------------------------------------------------------------

TEST(ControllerRefresh, RefreshIntervalAndWatermarkByPassMode) {
  // In pass mode 3 the interval is cut to 97.2 %: 7800 * 0.972 = 7581.6, written as 7582. The
  // watermark comes from the interval after that cut and equals 8.9 * interval / 1024 rounded
  // down: 81 for 9363, 65 for 7582, 67 for 7800. It is limited to 127, the most its seven bits
  // hold. tRFC is limited to 1023 in the same way, so that 2000 does not spill out of its field.
  struct Case {
    UINT8 passMode;
    UINT16 trefi;
    UINT16 trfc;
    UINT32 watermark;  // bits 25-31 of 0x4238
    UINT32 timing;     // 0x423C
  };
  for (const Case &k : {
           Case{0, 9363, 421, 81, 421u << 16 | 9363},
           Case{3, 7800, 350, 65, 350u << 16 | 7582},  // 97.2 %, rounded
           Case{1, 7800, 350, 67, 350u << 16 | 7800},  // one pass: no reduction
           Case{0, 65535, 2000, 127, 1023u << 16 | 65535},
           Case{3, 65535, 1023, 127, 1023u << 16 | 63700},
       }) {
    Rig rig({{0, 0, Ddr4x8}, {1, 0, Ddr4x8}});
    // Channel 0's register starts with all bits set and channel 1's does not, so one run shows
    // both which bits are kept and which are replaced.
    rig.Preload(McRefreshControlRegister, 0xFFFFFFFF);
    // The timings are changed inside the step because the decode has filled them by then; set
    // earlier, they would be overwritten.
    rig.Run([&](MemInitContext *c) {
      ConfigSetU8(c->Settings.Config, MC_OFFSET_PASS_MODE, k.passMode);
      for (int ch = 0; ch < 2; ch++) {
        Selected(c, ch).Trefi = k.trefi;
        Selected(c, ch).Trfc = k.trfc;
      }
      ProgramChannelRefreshAndZq(c);
    });
    SCOPED_TRACE(k.trefi);
    SCOPED_TRACE(+k.passMode);
    // Bits 8-24 are kept from what the register held.
    EXPECT_EQ(rig.Written(McRefreshControlRegister), 0x01FFFF40u | k.watermark << 25);
    // Nothing was preloaded here, so bits 8-24 stay clear and the fixed low byte 0x40 and the
    // watermark are left.
    EXPECT_EQ(rig.Written(McRefreshControlRegister + Ch1), 0x40u | k.watermark << 25);
    EXPECT_EQ(rig.Written(McRefreshTimingRegister), k.timing);
    EXPECT_EQ(rig.Written(McRefreshTimingRegister + Ch1), k.timing);
  }
}

TEST(ControllerRefresh, EveryPopulatedChannelGetsItsWordsInOrderAndAnAbsentOneNone) {
  Rig rig({{0, 0, Ddr4x8}});
  rig.Run([](MemInitContext *c) { ProgramChannelRefreshAndZq(c); });
  // The list is compared as a sequence, so another order fails, and so does a write for channel 1,
  // which has no module.
  const std::vector<UINT32> expected = {McRefreshControlRegister, McRefreshTimingRegister, McSelfRefreshRegister,
                                        McZqShortRegister, McRefreshExtraRegister};
  EXPECT_EQ(rig.WrittenOffsets(), expected);
  EXPECT_EQ(rig.Written(McRefreshExtraRegister), McRefreshExtraValue);
}

TEST(ControllerRefresh, SelfRefreshAndZqShortByMemoryTypeAndRate) {
  // The 10 ns field holds the clock count less 8, and 0 for counts below 8: DDR4-2400 needs 13
  // clocks and stores 5, DDR3-1333 needs 7 and stores 0. The DDR4 row expects a delay of 24
  // although ModeRegisterDelay(2400) gives 18 in a later test, so the two do not agree for DDR4;
  // the DDR3 and LPDDR3 rows match that function.
  struct Case {
    const char *file;
    UINT32 rate;        // expected data rate of the decode
    UINT32 tenNsField;  // bits 12-15
    UINT32 exitCount;   // bits 0-11; 0 = LPDDR3: 10 ns count + tRFC
    UINT32 zqLong;
    UINT32 mrd;
    UINT32 zqShort;     // 0x4248
  };
  for (const Case &k : {
           Case{Ddr4x8, 2400, 13 - 8, 768, 512, 24, 128 | 128u << 10},
           Case{Ddr3At1333, 1333, 0, 512, 256, 12, 128 | 64u << 10},  // 7 clocks cover 10 ns; 54 -> 64
           Case{Ddr3At1600, 1600, 0, 512, 256, 12, 128 | 64u << 10},
           Case{Lpddr3F1, 1867, 10 - 8, 0, 360000 / (2 * 535), 14, 256 | 84u << 10},
           Case{Lpddr3Of, 2133, 11 - 8, 0, 360000 / (2 * 469), 16, 256 | 96u << 10},
       }) {
    SCOPED_TRACE(k.file);
    Rig rig({{0, 0, k.file}});
    UINT32 trfc = 0;
    rig.Run([&](MemInitContext *c) {
      // The LPDDR3 rows need the unit interval, since their long ZQ time is 360000 / (2 *
      // interval): an interval of 535 gives 336. Without this call the value would come from the
      // data rate.
      SetUiFromTck(c);
      // tRFC is taken from the decoded module and kept in a local, since the LPDDR3 exit count
      // checked after the run is built from it.
      trfc = Selected(c, 0).Trfc;
      EXPECT_EQ(+c->Results.DataRate, k.rate);
      ProgramChannelRefreshAndZq(c);
    });
    // Adding 8 turns the stored field back into the clock count. This holds because both LPDDR3
    // rows are above 8 clocks; a count below that would be lost in the field.
    const UINT32 exit = k.exitCount != 0 ? k.exitCount : k.tenNsField + 8 + trfc;
    EXPECT_EQ(rig.Written(McSelfRefreshRegister), exit | k.tenNsField << 12 | k.zqLong << 16 | k.mrd << 26);
    EXPECT_EQ(rig.Written(McZqShortRegister), k.zqShort);
  }
}

TEST(ControllerRefresh, Ddr4ExitCountAndDdr3ZqShortFollowTheClock) {
  // The DDR4 exit count changes just above 1867 and just above 2400, so both sides of each limit
  // are tried. For DDR3 the count stays 512 even at 1867, and the short ZQ time is 80 ns in
  // clocks, rounded up: 80 / 1.071429 = 74.7 gives 75. At 1.25 ns it is exactly 64, which is also
  // the smallest value used.
  struct Case {
    const char *file;
    UINT32 rate;     // data rate forced into the results
    UINT32 tckFs;    // clock period forced into the timing set, 0 = keep
    UINT32 exitCount;
    UINT32 zqShortTime;
  };
  for (const Case &k : {
           Case{Ddr4x8, 1867, 0, 597, 128},
           Case{Ddr4x8, 1868, 0, 768, 128},
           Case{Ddr4x8, 2400, 0, 768, 128},
           Case{Ddr4x8, 2401, 0, 1024, 128},
           Case{Ddr3At1600, 1867, 1071429, 512, 75},  // 80 ns is 75 clocks: above the floor
           Case{Ddr3At1600, 1600, 1250000, 512, 64},  // exactly 64 clocks
       }) {
    SCOPED_TRACE(k.rate);
    Rig rig({{0, 0, k.file}});
    rig.Run([&](MemInitContext *c) {
      c->Results.DataRate = k.rate;
      // The rate and the period are forced separately, since the DDR4 exit count follows the data
      // rate and the DDR3 ZQ time follows the clock period of the timing set.
      if (k.tckFs != 0) Selected(c, 0).TckFs = k.tckFs;
      ProgramSelfRefreshTimings(c, 0);
      ProgramZqShortTime(c, 0);
    });
    // A missing write turns into all ones, which leaves 4095 after the mask. No row expects that,
    // so the check fails and cannot pass by chance.
    EXPECT_EQ(rig.Written(McSelfRefreshRegister).value_or(~0ull) & 0xFFF, k.exitCount);
    EXPECT_EQ(rig.Written(McZqShortRegister).value_or(~0ull) >> 10, k.zqShortTime);
  }
}

TEST(ControllerRefresh, TimingsComeFromTheSelectedProfile) {
  Rig rig({{0, 0, Ddr3At1600}});
  rig.Run([](MemInitContext *c) {
    ConfigSetU8(c->Settings.Config, MC_OFFSET_TIMING_PROFILE, TimingProfileUser);
    // The SPD set is zeroed so that a read from the wrong profile gives zero timings, which cannot
    // match the expected words.
    c->Results.ChannelStates[0].Timings[TimingProfileSpd] = {};
    TimingSet &user = c->Results.ChannelStates[0].Timings[TimingProfileUser];
    user.TckFs = 1071429;  // 10 ns = 10 clocks, 80 ns = 75 clocks
    user.Trefi = 7000;
    user.Trfc = 300;
    ProgramChannelRefreshAndZq(c);
  });
  EXPECT_EQ(rig.Written(McRefreshTimingRegister), 300u << 16 | 7000);
  // 10 ns at 1.071429 ns is 9.3 clocks, rounded up to 10, and 10 - 8 = 2 is what the field holds.
  EXPECT_EQ(rig.Written(McSelfRefreshRegister).value_or(0) >> 12 & 0xF, 2u);
  EXPECT_EQ(rig.Written(McZqShortRegister), 128u | 75u << 10);
}

TEST(ControllerRefresh, MissingClockPeriodFallsBackToTheRunsAndThenToNone) {
  // With no period in the timing set, the run's own period gives the same 2 and 75 as a set that
  // holds it. With neither, the 10 ns field is 0 and the ZQ time is its floor of 64; a zero period
  // must not end up as a divisor.
  struct Case {
    UINT32 runTck;  // MemInitResults::Tck; the timing set has none
    UINT32 tenNsField;
    UINT32 zqShortTime;
  };
  for (const Case &k : {Case{1071429, 2, 75}, Case{0, 0, 64}}) {
    Rig rig({{0, 0, Ddr3At1600}});
    rig.Run([&](MemInitContext *c) {
      Selected(c, 0).TckFs = 0;
      c->Results.Tck = k.runTck;
      ProgramSelfRefreshTimings(c, 0);
      ProgramZqShortTime(c, 0);
    });
    EXPECT_EQ(rig.Written(McSelfRefreshRegister).value_or(0) >> 12 & 0xF, k.tenNsField) << k.runTck;
    EXPECT_EQ(rig.Written(McZqShortRegister).value_or(0) >> 10, k.zqShortTime) << k.runTck;
  }
}

TEST(ControllerRefresh, ZqLongTimeAndModeRegisterDelayBoundaries) {
  struct Case {
    UINT32 rate;
    UINT32 zqLong;  // DDR3
    UINT32 mrd;
  };
  Rig rig({{0, 0, Ddr3At1600}});
  rig.Run([](MemInitContext *c) {
    // Both results move in steps at speed limits: 1601 already gets the values of 1867. The ZQ
    // times match 320 ns at the top rate of a step, rounded up: 320 * 1867 / 2000 = 298.7 gives
    // 299. The delay has more steps than the ZQ time: 2800 and 2933 share 470 but differ in delay,
    // 21 against 22, and so do 3000 and 3001, with 23 and 24.
    for (const Case &k : {Case{1600, 256, 12}, Case{1601, 299, 14}, Case{1867, 299, 14}, Case{2133, 342, 16},
                          Case{2400, 384, 18}, Case{2667, 427, 20}, Case{2800, 470, 21}, Case{2933, 470, 22},
                          Case{2934, 512, 23}, Case{3000, 512, 23}, Case{3001, 512, 24}}) {
      EXPECT_EQ(ZqLongTime(c, k.rate), k.zqLong) << k.rate;
      EXPECT_EQ(ModeRegisterDelay(k.rate), k.mrd) << k.rate;
    }
  });
}

TEST(ControllerRefresh, Lpddr3ZqLongTimeWithoutAUnitIntervalUsesTheRate) {
  Rig rig({{0, 0, Lpddr3F1}});
  rig.Run([](MemInitContext *c) {
    c->Results.UiPs = 0;
    // With no unit interval set, one is worked out from the rate: 1000000 / 1867 is 535 in whole
    // picoseconds, the same as SetUiFromTck yields.
    EXPECT_EQ(ZqLongTime(c, 1867), 360000u / (2 * 535));
    EXPECT_EQ(ZqLongTime(c, 0), 1023u);  // nothing to work from: the field's largest value
    SetUiFromTck(c);
    // Once the interval is known the rate plays no part, so a rate of 0 does no harm.
    EXPECT_EQ(ZqLongTime(c, 0), 360000u / (2 * 535));
  });
}

TEST(ControllerRefresh, ChannelOutOfRangeWritesNothing) {
  Rig rig({{0, 0, Ddr4x8}});
  rig.Run([](MemInitContext *c) {
    // Channels and DIMMs are numbered 0 and 1, so 2 is the first index out of range. The check has
    // to come before the register access, as the empty write list at the end shows.
    EXPECT_EQ(ProgramRefreshTimings(c, 2), StepBadParameter);
    EXPECT_EQ(ProgramSelfRefreshTimings(c, 2), StepBadParameter);
    EXPECT_EQ(ProgramZqShortTime(c, 2), StepBadParameter);
    EXPECT_EQ(ProgramChannelDimmDecode(c, 2), StepBadParameter);
    EXPECT_EQ(WriteDimmControlWord(c, 2, 0, 0x1234), StepBadParameter);
    EXPECT_EQ(WriteDimmControlWord(c, 0, 2, 0x1234), StepBadParameter);
  });
  EXPECT_TRUE(rig.WrittenOffsets().empty());
}

// ---- DIMM control word ------------------------------------------------------------------------

TEST(ControllerDimmControl, ExtendedTemperatureBitFollowsTheDimmsThermalOptions) {
  // Bit 14 stands for DIMM 0 and bit 15 for DIMM 1. The bit is set when the self-refresh
  // temperature option is on, the module's thermal byte shows the extended range and auto
  // self-refresh is not in use. A module that supports auto self-refresh therefore still gets the
  // bit when that option is off.
  struct Case {
    const char *name;
    const char *file;
    int dimm;
    UINT32 options;
    UINT32 preload;
    UINT32 word;
    UINT32 expected;
  };
  const UINT32 srt = MC_OPTION_SELF_REFRESH_TEMP;
  const UINT32 asr = MC_OPTION_AUTO_SELF_REFRESH;
  for (const Case &k : {
           // Byte 31 = 0x81: extended range, no auto self-refresh: self-refresh temperature in use.
           Case{"SrtDimm0", Ddr3At1600, 0, srt, 0, 0x1234, 0x4000 | 0x1234},
           Case{"SrtDimm1", Ddr3At1600, 1, srt, 0, 0x1234, 0x8000 | 0x1234},
           Case{"NoSrtOption", Ddr3At1600, 0, 0, 0, 0x1234, 0x1234},
           // Byte 31 = 0x05: auto self-refresh when allowed, which rules the temperature option out.
           Case{"AutoSelfRefresh", Ddr3At1333, 0, srt | asr, 0, 0x1234, 0x1234},
           Case{"AutoSelfRefreshNotAllowed", Ddr3At1333, 0, srt, 0, 0x1234, 0x4000 | 0x1234},
           Case{"Ddr4HasNoThermalOptions", Ddr4x8, 0, srt, 0, 0x1234, 0x1234},
           // Only bits 0-13 are replaced; bits above are kept (a set bit is never cleared).
           Case{"UpperBitsKept", Ddr4x8, 0, 0, 0xFFFFFFFF, 0, 0xFFFFC000},
           Case{"WordLimitedToFourteenBits", Ddr4x8, 0, 0, 0, 0xFFFF, 0x3FFF},
       }) {
    SCOPED_TRACE(k.name);
    // The module sits on channel 1, so the checks also show that the channel's own register is
    // used: the write list allows nothing at channel 0's offset.
    Rig rig({{1, k.dimm, k.file}});
    // Options are added to the board's defaults, so the row without the temperature option relies
    // on the defaults not having it set.
    rig.AddOptions(k.options);
    rig.Preload(McDimmControlRegister + Ch1, k.preload);
    rig.Run([&](MemInitContext *c) { EXPECT_EQ(WriteDimmControlWord(c, 1, k.dimm, k.word), StepOk); });
    EXPECT_EQ(rig.WrittenOffsets(), std::vector<UINT32>{McDimmControlRegister + Ch1});
    EXPECT_EQ(rig.Written(McDimmControlRegister + Ch1), k.expected);
  }
}

// ---- global configuration -----------------------------------------------------------------------

TEST(ControllerConfig, FixedWordsAndReadModifyWrites) {
  Rig rig({{0, 0, Ddr4x8}});
  // Starting from all ones shows which bits the updates clear: bits 4 and 5 in this register, bits
  // 2 and 3 in the next. The third starts at 1 to show that bit 0 stays while bits 10 and 13 are
  // set, giving 0x2401.
  rig.Preload(McGlobalConfig501CRegister, 0xFFFFFFFF);
  rig.Preload(McGlobalConfig5018Register, 0xFFFFFFFF);
  rig.Preload(McGlobalConfig5138Register, 0x1);
  rig.Run([](MemInitContext *c) { ProgramControllerConfig(c); });
  EXPECT_EQ(rig.Written(McGlobalConfig501CRegister), 0xFFFFFFCFu);
  EXPECT_EQ(rig.Written(McGlobalConfig5018Register), 0xFFFFFFF3u);
  EXPECT_EQ(rig.Written(McGlobalConfig5138Register), 0x2401u);
  EXPECT_EQ(rig.Written(McGlobalConfig64Register), 0x00401010383F2838ull);
  EXPECT_EQ(rig.Written(McGlobalConfig5130Register), 0x000F0B05A0B401C2ull);
  EXPECT_EQ(rig.Written(McGlobalConfig2Register), 4u);
  EXPECT_EQ(rig.Written(McGlobalConfig3Register), 0x600040u);
  // The order is part of the check: the three read-modify-write registers come first, then the
  // global words, and the channel's own words last.
  const std::vector<UINT32> order = {McGlobalConfig501CRegister, McGlobalConfig5018Register,
                                     McGlobalConfig5138Register, McGlobalConfigRegister,
                                     McGlobalConfig64Register,   McGlobalConfig5130Register,
                                     McGlobalConfig2Register,    McGlobalConfig3Register,
                                     McChannelConfigRegister,    McBankMapRegister};
  EXPECT_EQ(rig.WrittenOffsets(), order);  // channel 1 is absent: no word for it
}

TEST(ControllerConfig, ConfigurationWordsByMemoryTypeAndOptions) {
  constexpr UINT32 Base = 0x4800000;
  // The map has one hex digit per bank position. With 16 banks the digits run from 0 to F; with 8
  // banks the digits 0 to 7 appear twice, so the upper half repeats the lower.
  constexpr uint64_t Map16 = 0xFEDCBA9876543210ull;
  constexpr uint64_t Map8 = 0x7654321076543210ull;
  struct Case {
    const char *name;
    std::vector<Seat> seats;
    std::function<void(MemInitContext *)> adjust;
    UINT32 w4c28;
    UINT32 channel0;               // 0x401C
    std::optional<uint64_t> bankMap;  // 0x4980, DDR4 only
  };
  const auto none = [](MemInitContext *) {};
  // Bit 12 of the first word is set when the memory type's own switch is off: FeatureFlag2 for
  // DDR4, FeatureFlag1 for DDR3, the high-rate mode for LPDDR3. In the channel word the field at
  // bit 12 is 4 for DDR4 and 2 for LPDDR3; for DDR3 it is 1 up to 1866 and 2 at 1867. Bits 10 and
  // 11 mark an x8 module in DIMM 0 and DIMM 1, and bit 8 a mirrored DIMM 0.
  const std::vector<Case> cases = {
      {"Ddr4x8", {{0, 0, Ddr4x8}}, none, 0, Base | 4 << 12 | 1 << 10 | 0x38, Map16},
      {"Ddr4MirroredDualRank", {{0, 0, Ddr4x8Dual}}, none, 0, Base | 4 << 12 | 1 << 10 | 1 << 8 | 0x38, Map16},
      {"Ddr4x16EightBanks", {{0, 0, Ddr4x16}}, none, 0, Base | 4 << 12 | 0x38, Map8},
      {"Ddr4OptionBit10", {{0, 0, Ddr4x8}},
       [](MemInitContext *c) {
         ConfigSetU32(c->Settings.Config, MC_OFFSET_OPTIONS2,
                      ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS2) | 1u << 10);
       },
       1u << 22, Base | 4 << 12 | 1 << 10 | 0x38, Map16},
      {"Ddr4WithoutFeatureFlag2", {{0, 0, Ddr4x8}}, [](MemInitContext *c) { c->Settings.FeatureFlag2 = 0; },
       1u << 12, Base | 4 << 12 | 1 << 10 | 0x38, Map16},
      {"Ddr4SmallSteppingOf406E0", {{0, 0, Ddr4x8}},
       [](MemInitContext *c) {
         // Signature and stepping count together: with 0x406E0, stepping 1 sets bit 4 of the first
         // word and stepping 2, tried next, does not.
         c->Settings.CpuSignature = 0x406E0;
         c->Settings.CpuSteppingCode = 1;
       },
       1u << 4, Base | 4 << 12 | 1 << 10 | 0x38, Map16},
      {"Ddr4Stepping2Of406E0", {{0, 0, Ddr4x8}},
       [](MemInitContext *c) {
         c->Settings.CpuSignature = 0x406E0;
         c->Settings.CpuSteppingCode = 2;
       },
       0, Base | 4 << 12 | 1 << 10 | 0x38, Map16},
      {"Ddr3At1333", {{0, 0, Ddr3At1333}}, none, 0, Base | 1 << 12 | 0x39, std::nullopt},
      {"Ddr3At1866", {{0, 0, Ddr3At1600}}, [](MemInitContext *c) { c->Results.DataRate = 1866; }, 0,
       Base | 1 << 12 | 0x39, std::nullopt},
      {"Ddr3At1867", {{0, 0, Ddr3At1600}}, [](MemInitContext *c) { c->Results.DataRate = 1867; }, 0,
       Base | 2 << 12 | 0x39, std::nullopt},
      {"Ddr3WithoutFeatureFlag1", {{0, 0, Ddr3At1600}}, [](MemInitContext *c) { c->Settings.FeatureFlag1 = 0; },
       1u << 12, Base | 1 << 12 | 0x39, std::nullopt},
      {"Ddr3IgnoresFeatureFlag2", {{0, 0, Ddr3At1600}}, [](MemInitContext *c) { c->Settings.FeatureFlag2 = 0; },
       0, Base | 1 << 12 | 0x39, std::nullopt},
      {"Lpddr3", {{0, 0, Lpddr3F1}}, none, 1u << 22 | 1u << 12, Base | 2 << 12 | 0x3E, std::nullopt},
      {"Lpddr3HighRateMode", {{0, 0, Lpddr3F1}}, [](MemInitContext *c) { c->Results.HighRateMode = 1; }, 1u << 22,
       Base | 2 << 12 | 0x3E, std::nullopt},
      {"TwoPassFirstPass", {{0, 0, Ddr4x8}},
       [](MemInitContext *c) {
         // Bit 28 of the channel word needs both conditions: a run of two passes, and the first of
         // them. The two cases that follow drop one condition each and expect the bit clear.
         ConfigSetU8(c->Settings.Config, MC_OFFSET_PASS_MODE, PassModeBoth);
         c->Shadow->Pass = 0;
       },
       0, 1u << 28 | Base | 4 << 12 | 1 << 10 | 0x38, Map16},
      {"TwoPassSecondPass", {{0, 0, Ddr4x8}},
       [](MemInitContext *c) {
         ConfigSetU8(c->Settings.Config, MC_OFFSET_PASS_MODE, PassModeBoth);
         c->Shadow->Pass = 1;
       },
       0, Base | 4 << 12 | 1 << 10 | 0x38, Map16},
      {"PassZeroOfAOnePassRun", {{0, 0, Ddr4x8}},
       [](MemInitContext *c) {
         ConfigSetU8(c->Settings.Config, MC_OFFSET_PASS_MODE, PassModePass0Only);
         c->Shadow->Pass = 0;
       },
       0, Base | 4 << 12 | 1 << 10 | 0x38, Map16},
      // Two DIMMs: each one's width bit, and the smaller bank count decides the map.
      {"Ddr4x8ThenX16", {{0, 0, Ddr4x8}, {0, 1, Ddr4x16}}, none, 0, Base | 4 << 12 | 1 << 10 | 0x38, Map8},
      {"Ddr4x16ThenX8", {{0, 0, Ddr4x16}, {0, 1, Ddr4x8}}, none, 0, Base | 4 << 12 | 1 << 11 | 0x38, Map8},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig(k.seats);
    rig.Run([&](MemInitContext *c) {
      // The adjustment runs after the decode and before the programming, so a forced rate or flag
      // is what the programming sees.
      k.adjust(c);
      ProgramControllerConfig(c);
    });
    EXPECT_EQ(rig.Written(McGlobalConfigRegister), k.w4c28);
    EXPECT_EQ(rig.Written(McChannelConfigRegister), k.channel0);
    // Without DDR4 the expected map is nullopt, which requires that the map register is not
    // written; a write of 0 would fail.
    EXPECT_EQ(rig.Written(McBankMapRegister), k.bankMap);
    EXPECT_EQ(rig.Written(McChannelConfigRegister + Ch1), std::nullopt);
    EXPECT_EQ(rig.Written(McBankMapRegister + McBankMapStride), std::nullopt);
  }
}

TEST(ControllerConfig, ADimmOutsideTheRankMaskDoesNotCount) {
  // DIMM 1 (x16, 8 banks) is decoded but disabled by configuration: it adds no ranks.
  Rig rig({{0, 0, Ddr4x8}, {0, 1, Ddr4x16}, {1, 0, Ddr4x16}});
  // Code 2 turns DIMM 1 of channel 0 off and leaves channel 1 fully on.
  rig.SetSlotCodes(2, 0);
  rig.Run([](MemInitContext *c) {
    // Confirms the premise: the DIMM is present in the results but disabled. If it still counted,
    // its 8 banks would force the shorter map on channel 0.
    EXPECT_EQ(+DimmOf(c, 0, 1).Status, SlotDisabled);
    ProgramControllerConfig(c);
  });
  EXPECT_EQ(rig.Written(McChannelConfigRegister), 0x4800000u | 4 << 12 | 1 << 10 | 0x38);
  EXPECT_EQ(rig.Written(McBankMapRegister), 0xFEDCBA9876543210ull);
  // Channel 1: its own word and map, the map 8 bytes on.
  EXPECT_EQ(rig.Written(McChannelConfigRegister + Ch1), 0x4800000u | 4 << 12 | 0x38);
  EXPECT_EQ(rig.Written(McBankMapRegister + McBankMapStride), 0x7654321076543210ull);
}

// ---- channel map ----------------------------------------------------------------------------------

TEST(ControllerChannelMap, SizeOrderHashAndUpperHalfOption) {
  // From bit 12 up the map holds the smaller channel's size in units of 1024 MB: 8192 gives 8, and
  // 0 when the other channel is empty. Bit 4 is set when channel 0 is the smaller one. MapFlag is
  // 1 for the smaller channel, and for channel 1 when both are equal. The upper-half option holds
  // for channels of equal size; otherwise it is cleared in the working copy and its register bits
  // stay 0.
  struct Case {
    const char *name;
    std::vector<Seat> seats;
    uint8_t slot0;
    UINT32 options;
    uint8_t hashShift;  // byte 83
    UINT16 hashMask;    // word 84
    UINT32 map;         // 0x5000
    UINT32 hash;        // 0x5024
    UINT32 flag0, flag1;
    bool upperHalfKept;
  };
  const UINT32 upper = MC_OPTION_UPPER_HALF_RESERVED;
  const UINT32 hashOn = MC_OPTION_ADDRESS_HASH;
  // The hash shift and mask are limited, not cut to their low bits: 9 becomes 7 where masking
  // would give 1, and 0x5000 becomes 0x3FFF where masking would give 0x1000. Bit 28 of the hash
  // word is shared: 23 << 24 is that bit plus a shift of 7, and the upper-half option sets the
  // same bit without any hash.
  const std::vector<Case> cases = {
      // 8192 MB each: BitLength(8192) - 3 = 11, & 7 = 3 in bits 24-26, and bit 8.
      {"EqualWithUpperHalf", {{0, 0, Ddr4x8}, {1, 0, Ddr4x8}}, 0, upper, 0, 0, 3u << 24 | 0x100 | 8u << 12,
       1u << 28, 0, 1, true},
      {"EqualWithoutOptions", {{0, 0, Ddr4x8}, {1, 0, Ddr4x8}}, 0, 0, 0, 0, 8u << 12, 0, 0, 1, false},
      {"SmallerChannel0ClearsTheOption", {{0, 0, Ddr4x16}, {1, 0, Ddr4x8}}, 0, upper, 0, 0, 1u << 4 | 2u << 12, 0,
       1, 0, false},
      {"SmallerChannel1", {{0, 0, Ddr4x8}, {1, 0, Ddr4x16}}, 0, 0, 0, 0, 2u << 12, 0, 0, 1, false},
      {"OneChannel", {{0, 0, Ddr4x8}}, 0, upper, 0, 0, 0, 0, 0, 1, false},
      {"Ddr3EqualWithUpperHalf", {{0, 0, Ddr3At1600}, {1, 0, Ddr3At1600}}, 0, upper, 0, 0,
       DramTypeDdr3 | 2u << 12 | 1u << 24 | 0x100, 1u << 28, 0, 1, true},
      {"Lpddr3", {{0, 0, Lpddr3F1}, {1, 0, Lpddr3F1}}, 0, 0, 0, 0, DramTypeLpddr3 | 4u << 12, 0, 0, 1, false},
      // Sum of the DIMMs: 8192 + 2048 against 8192.
      {"TwoDimmsAddUp", {{0, 0, Ddr4x8}, {0, 1, Ddr4x16}, {1, 0, Ddr4x8}}, 0, upper, 0, 0, 8u << 12, 0, 0, 1,
       false},
      // A disabled DIMM adds nothing: 8192 against 8192.
      {"DisabledDimmAddsNothing", {{0, 0, Ddr4x8}, {0, 1, Ddr4x16}, {1, 0, Ddr4x8}}, 2, upper, 0, 0,
       3u << 24 | 0x100 | 8u << 12, 1u << 28, 0, 1, true},
      {"HashLimited", {{0, 0, Ddr4x8}, {1, 0, Ddr4x8}}, 0, hashOn, 9, 0x5000, 8u << 12, 23u << 24 | 0x3FFFu << 6, 0,
       1, false},
      {"HashWithUpperHalf", {{0, 0, Ddr4x8}, {1, 0, Ddr4x8}}, 0, hashOn | upper, 1, 0x123,
       3u << 24 | 0x100 | 8u << 12, 1u << 28 | 17u << 24 | 0x123u << 6, 0, 1, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig(k.seats);
    rig.SetSlotCodes(k.slot0, 0);
    rig.AddOptions(k.options);
    // The hash values go into the platform's policy and reach the working configuration through
    // the front end, so they are set before Run.
    rig.board().policy().SetU8(MemoryConfigGuid, MC_OFFSET_HASH_SHIFT, k.hashShift);
    rig.board().policy().SetU16(MemoryConfigGuid, MC_OFFSET_HASH_MASK, k.hashMask);
    // The value 9 matches no expected flag, so the checks fail if the step does not run. Inside
    // the step the flags start at 7 for a similar reason: an expected 0 must have been written by
    // ProgramChannelMap.
    UINT32 flags[2] = {9, 9};
    UINT32 before = 0;
    UINT32 options = 0;
    rig.Run([&](MemInitContext *c) {
      before = ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS);
      // Makes sure that the board's defaults hold neither option, so the row alone decides them.
      EXPECT_EQ(before & (upper | hashOn), k.options);
      c->Results.ChannelStates[0].MapFlag = 7;
      c->Results.ChannelStates[1].MapFlag = 7;
      ProgramChannelMap(c);
      flags[0] = c->Results.ChannelStates[0].MapFlag;
      flags[1] = c->Results.ChannelStates[1].MapFlag;
      options = ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS);
    });
    // The hash word is written before the map word, and nothing else is written.
    EXPECT_EQ(rig.WrittenOffsets(), (std::vector<UINT32>{McAddressHashRegister, McChannelMapRegister}));
    EXPECT_EQ(rig.Written(McChannelMapRegister), k.map);
    EXPECT_EQ(rig.Written(McAddressHashRegister), k.hash);
    EXPECT_EQ(flags[0], k.flag0);
    EXPECT_EQ(flags[1], k.flag1);
    // The option is read back from the working configuration, since code that runs later would
    // look there to learn whether the upper half is in use.
    EXPECT_EQ((options & upper) != 0, k.upperHalfKept);
    // Only bit 12 of the working copy may change.
    EXPECT_EQ(options & ~upper, before & ~upper);
  }
}

// ---- DIMM decode ------------------------------------------------------------------------------------

TEST(ControllerDimmDecode, DecodeOrderAndWidthWords) {
  // The decode word has 16 bits per DIMM with the larger DIMM in the low half: size in units of
  // 1024 MB in bits 0-5, bit 8 for x16, bit 9 for x32, bit 10 for two ranks and bit 11 for DDR3
  // with density code 5. In the order word, bit 0 says that DIMM 1 went first, and option bits 8
  // and 9 appear as bits 4 and 8.
  struct Case {
    const char *name;
    std::vector<Seat> seats;
    uint8_t slot0;
    UINT32 options;
    std::function<void(MemInitContext *)> adjust;
    UINT32 decode;                      // 0x500C
    UINT32 order;                       // 0x5004
    std::optional<uint64_t> widthWord;  // 0x4210
  };
  const auto none = [](MemInitContext *) {};
  // The inner lambda captures mb by value because it runs long after size has returned.
  const auto size = [](UINT32 mb) { return [mb](MemInitContext *c) { DimmOf(c, 0, 0).SizeMb = mb; }; };
  // Sizes are rounded down and limited to 63: 0xFBFF MB gives 62, 0xFC00 is exactly 63 * 1024, and
  // 65536 would give 64, which does not fit six bits. The width word is tied to the slot and not
  // to the size order: x16 adds 5 for DIMM 0 and 5 << 4 = 80 for DIMM 1, so two of them add 85.
  // DDR3 has no width word.
  const std::vector<Case> cases = {
      {"Ddr4OneDimm", {{0, 0, Ddr4x8}}, 0, 0, none, 8, 0, 0x1200D00},
      {"Ddr4DualRank", {{0, 0, Ddr4x8Dual}}, 0, 0, none, 16 | 1 << 10, 0, 0x1200D00},
      // The larger DIMM goes first; the width code of DIMM 0 counts 5, of DIMM 1 80.
      {"LargerDimm1GoesFirst", {{0, 0, Ddr4x16}, {0, 1, Ddr4x8}}, 0, 0, none, 8 | (2 | 1u << 8) << 16, 1,
       0x1200D00 | 5},
      {"LargerDimm0StaysFirst", {{0, 0, Ddr4x8}, {0, 1, Ddr4x16}}, 0, 0, none, 8 | (2 | 1u << 8) << 16, 0,
       0x1200D00 | 80},
      {"EqualSizesKeepDimm0First", {{0, 0, Ddr4x16}, {0, 1, Ddr4x16At3200}}, 0, 0,
       [](MemInitContext *c) { DimmOf(c, 0, 1).SizeMb = 2048; }, (2 | 1u << 8) | (2 | 1u << 8) << 16, 0,
       0x1200D00 | 85},
      {"DisabledDimmCountsAsEmpty", {{0, 0, Ddr4x16}, {0, 1, Ddr4x8}}, 2, 0, none, 2 | 1u << 8, 0,
       0x1200D00 | 5},
      {"Ddr3NoWidthWord", {{0, 0, Ddr3At1600}}, 0, 0, none, 2 | 1u << 8, 0, std::nullopt},
      {"Ddr3DensityCode5", {{0, 0, Ddr3At1600}}, 0, 0, [](MemInitContext *c) { DimmOf(c, 0, 0).DensityCode = 5; },
       2 | 1u << 8 | 1u << 11, 0, std::nullopt},
      {"Ddr4DensityCode5HasNoBit11", {{0, 0, Ddr4x8}}, 0, 0, none, 8, 0, 0x1200D00},
      {"Lpddr3x32DualRank", {{0, 0, Lpddr3F1}}, 0, 0, none, 4 | 1u << 9 | 1u << 10, 0, 0x200D00 | 10},
      {"OptionBits8And9", {{0, 0, Ddr4x8}}, 0, 1u << 8 | 1u << 9, none, 8, 1u << 4 | 1u << 8, 0x1200D00},
      {"Size65536Is63", {{0, 0, Ddr4x8}}, 0, 0, size(65536), 63, 0, 0x1200D00},
      {"Size0xFC00Is63", {{0, 0, Ddr4x8}}, 0, 0, size(0xFC00), 63, 0, 0x1200D00},
      {"Size0xFBFFIs62", {{0, 0, Ddr4x8}}, 0, 0, size(0xFBFF), 62, 0, 0x1200D00},
      {"NoRanksNoWord", {{0, 0, Ddr4x8}}, 0, 0, [](MemInitContext *c) { DimmOf(c, 0, 0).RankCount = 0; }, 0, 0,
       0x1200D00},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig(k.seats);
    rig.SetSlotCodes(k.slot0, 0);
    rig.AddOptions(k.options);
    rig.Run([&](MemInitContext *c) {
      k.adjust(c);
      // ECC is switched off because it would set bit 12 of the order word, which a separate test
      // covers.
      c->Results.Ecc = 0;
      EXPECT_EQ(ProgramChannelDimmDecode(c, 0), StepOk);
    });
    EXPECT_EQ(rig.Written(McDimmDecodeRegister), k.decode);
    EXPECT_EQ(rig.Written(McDimmOrderRegister), k.order);
    EXPECT_EQ(rig.Written(McDeviceWidthRegister), k.widthWord);
    // The count catches a stray write to some other register that the three checks above would not
    // notice.
    EXPECT_EQ(rig.WrittenOffsets().size(), k.widthWord ? 3u : 2u);
  }
}

TEST(ControllerDimmDecode, EccAddsBit12AfterAShortDelay) {
  Rig rig({{0, 0, Ddr4x8}, {1, 0, Ddr4x16}});
  // Only channel 1 is programmed although both have a module, so a write at channel 0's offset
  // would mean a wrong stride.
  rig.Run([](MemInitContext *c) {
    c->Results.Ecc = 1;
    EXPECT_EQ(ProgramChannelDimmDecode(c, 1), StepOk);
  });
  // Channel 1's words: 4 bytes on for the decode words, 0x400 on for the width word.
  EXPECT_EQ(rig.Written(McDimmDecodeRegister + McDecodeStride), 2u | 1u << 8);
  // With a single DIMM and no option bits set, bit 12 is all that the order word holds.
  EXPECT_EQ(rig.Written(McDimmOrderRegister + McDecodeStride), 1u << 12);
  EXPECT_EQ(rig.Written(McDeviceWidthRegister + Ch1), 0x1200D00u | 5);
  EXPECT_EQ(rig.Written(McDimmDecodeRegister), std::nullopt);
  // 96 counts are 48 reads of the delay counter, all between the decode and order words.
  size_t delayReads = 0;
  // The two flags follow the log in the order of the accesses, so each counter read can be placed
  // after the decode write and before the order write.
  bool orderWritten = false;
  bool decodeWritten = false;
  for (const Access &a : rig.Log()) {
    // Other address spaces are skipped because the same number there would mean a different
    // register.
    if (a.space != Space::Mmio) continue;
    if (a.dir == sim::Dir::Write && a.address == McBoard::McAddr(McDimmDecodeRegister + McDecodeStride))
      decodeWritten = true;
    if (a.dir == sim::Dir::Write && a.address == McBoard::McAddr(McDimmOrderRegister + McDecodeStride))
      orderWritten = true;
    if (a.dir == sim::Dir::Read && a.address == McBoard::McAddr(McDelayCounterRegister)) {
      EXPECT_TRUE(decodeWritten);
      EXPECT_FALSE(orderWritten);
      delayReads++;
    }
  }
  // 48 reads for 96 counts means that the simulated counter moves on by 2 with each read; a change
  // to that rate would change this number.
  EXPECT_EQ(delayReads, 48u);
}

}  // namespace
