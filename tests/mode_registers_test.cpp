// Mode-register values and DRAM termination, built on contexts decoded from real SPD
// images on the simulated board: the real front end reads the modules, the real decode
// step derives the timings, then the builders run on the live context.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "mc_board.h"
#include "memory/config/controller_regs.h"
#include "memory/config/dram_commands.h"
#include "memory/config/mode_registers.h"
#include "memory/config/spd_decode_step.h"
#include "memory/context.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"
#include "support/spd_builder.h"

namespace {

constexpr const char *kDdr3_1600 = "ddr3l-sodimm-2g-1rx16-1600.bin";   // CL 11, tWR 12, 1 rank
constexpr const char *kDdr3_1333 = "ddr3l-sodimm-2g-1rx16-1333.bin";   // CL 9, ASR and ETR
constexpr const char *kDdr4_2400 = "ddr4-sodimm-8g-1rx8-2400.bin";     // CL 17, 1 rank
constexpr const char *kDdr4_3200 = "ddr4-memdown-8g-1rx16-3200.bin";   // 1 rank
constexpr const char *kDdr4_3200Dual = "ddr4-sodimm-16g-2rx8-3200-datasheet.bin";  // 2 ranks
constexpr const char *kLpddr3_2133 = "lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";  // 2 ranks

using mctest::Seat;

// The board with the modules of a test seated, the front end and a walk that runs the
// decode step and then the test's body on the live context.
class ModeRegs : public ::testing::Test {
 protected:
  ModeRegs() { board_.EmptyBoard(); }

  void Put(const Seat &seat) { board_.Put(seat); }
  void Put(const std::vector<Seat> &seats) { board_.Put(seats); }

  void SetConfigU8(UINTN offset, uint8_t value) { board_.SetConfigU8(offset, value); }
  void SetConfigU16(UINTN offset, uint16_t value) { board_.SetConfigU16(offset, value); }
  void SetConfigU32(UINTN offset, uint32_t value) { board_.SetConfigU32(offset, value); }
  void SetBoardType(uint8_t type) { board_.policy().SetU8(HostBridgePreMemConfigGuid, HB_OFFSET_BOARD_TYPE, type); }
  // User-defined timings (TimingProfile 1): 0 keeps the SPD value.
  void SetUserTimings(uint16_t tcl, uint16_t twr, uint16_t trtp) {
    SetConfigU8(MC_OFFSET_TIMING_PROFILE, TimingProfileUser);
    SetConfigU16(MC_OFFSET_USER_TCL, tcl);
    SetConfigU16(MC_OFFSET_USER_TWR, twr);
    SetConfigU16(MC_OFFSET_USER_TRTP, trtp);
  }

  // Decodes the seated modules, then runs `body` on the live context.
  void Run(const std::function<void(MemInitContext *)> &body) { board_.RunDecoded(body); }

  static const RankState &Rank(MemInitContext *c, int channel, int dimm, int rank) {
    return c->Results.ChannelStates[channel].Dimms[dimm].Ranks[rank];
  }
  static UINT16 Mr(MemInitContext *c, int channel, int dimm, int n) {
    return Rank(c, channel, dimm, 0).ModeRegister[n];
  }
  static const TimingSet &Selected(MemInitContext *c, int channel) {
    return c->Results.ChannelStates[channel].Timings[c->Settings.Config[MC_OFFSET_TIMING_PROFILE]];
  }

  // Writes of the DIMM control register of a channel since the decode step.
  std::vector<uint64_t> ControlWords(int channel) {
    return mctest::McWriteValues(board_.machine().LogEntries(), McDimmControlRegister + 0x400 * channel);
  }

  mctest::McBoard board_;
};

// ---- DDR3 ---------------------------------------------------------------------------------------

struct Ddr3Mr0Case {
  const char *name;
  const char *file;
  uint16_t userTcl;     // 0: SPD timings
  uint8_t powerDown;    // MemoryConfig 0x8C
  uint32_t signature;   // CpuSignature as the front end recorded it, 0 = the board's
  uint16_t expected;
};

class ModeRegsDdr3Mr0 : public ModeRegs, public ::testing::WithParamInterface<Ddr3Mr0Case> {};

TEST_P(ModeRegsDdr3Mr0, ValueFromTimingsAndPowerDownMode) {
  const Ddr3Mr0Case &p = GetParam();
  Put({0, 0, p.file});
  if (p.userTcl != 0) SetUserTimings(p.userTcl, 0, 0);
  SetConfigU8(MC_OFFSET_POWER_DOWN_MODE, p.powerDown);
  Run([&](MemInitContext *c) {
    if (p.signature != 0) c->Settings.CpuSignature = p.signature;
    ASSERT_EQ(ProgramDdr3Mr0(c), StepOk);
    EXPECT_EQ(Mr(c, 0, 0, 0), p.expected) << "CL " << +Selected(c, 0).Tcl << " tWR " << +Selected(c, 0).Twr;
    EXPECT_EQ(+Rank(c, 0, 0, 1).ModeRegister[0], p.expected) << "both ranks of the DIMM hold the word";
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeRegsDdr3Mr0,
    ::testing::Values(
        // CL 11 -> 7 in A6:A4, tWR 12 -> 6 in A11:A9, DLL reset, A12 from mode 0.
        Ddr3Mr0Case{"Cl11Twr12Mode0", kDdr3_1600, 0, 0, 0, 0x1D70},
        // CL 13: A2 and 1 in A6:A4; tWR 10 (15 ns at 1.5 ns) -> 5.
        Ddr3Mr0Case{"Cl13SetsA2", kDdr3_1333, 13, 0, 0, 0x1000 | 0x0A00 | 0x100 | 0x10 | 0x04},
        // CL 12: A2 with 0 in A6:A4.
        Ddr3Mr0Case{"Cl12", kDdr3_1333, 12, 1, 0, 0x1000 | 0x0A00 | 0x100 | 0x04},
        // Mode 2 and 255 drop A12 on the 0x406E0/0x806E0 processors only; other modes drop it.
        Ddr3Mr0Case{"Mode2ClassA", kDdr3_1600, 0, 2, 0x806E0, 0x0D70},
        Ddr3Mr0Case{"Mode255ClassA", kDdr3_1600, 0, 255, 0x406E0, 0x0D70},
        Ddr3Mr0Case{"Mode2Other", kDdr3_1600, 0, 2, 0x906E0, 0x1D70},
        Ddr3Mr0Case{"Mode3", kDdr3_1600, 0, 3, 0x906E0, 0x0D70}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModeRegs, Ddr3WriteRecoveryOutsideTheCodeTableIsRejected) {
  Put({0, 0, kDdr3_1600});
  Run([&](MemInitContext *c) {
    for (UINT16 twr : {4, 9, 11, 13, 15, 17}) {
      c->Results.ChannelStates[0].Timings[0].Twr = twr;
      EXPECT_EQ(ProgramDdr3Mr0(c), StepWriteRecoveryNotEncodable) << "tWR " << twr;
    }
    c->Results.ChannelStates[0].Timings[0].Twr = 16;
    ASSERT_EQ(ProgramDdr3Mr0(c), StepOk);
    EXPECT_EQ((Mr(c, 0, 0, 0) >> 9) & 7, 0) << "tWR 16 is code 0";
  });
}

TEST_F(ModeRegs, Ddr3CasLatencyTheFieldCannotHoldIsRejected) {
  Put({0, 0, kDdr3_1600});
  Run([&](MemInitContext *c) {
    TimingSet &t = c->Results.ChannelStates[0].Timings[0];
    for (UINT16 cl : {0, 3, 20, 24}) {
      t.Tcl = cl;
      EXPECT_EQ(ProgramDdr3Mr0(c), StepCasLatencyNotEncodable) << "CL " << cl;
      EXPECT_EQ(Mr(c, 0, 0, 0), 0) << "CL " << cl;
    }
    const std::pair<UINT16, uint16_t> fields[] = {{4, 0x00}, {5, 0x10}, {19, 0x74}};  // A6:A4 and A2
    for (const auto &[cl, bits] : fields) {
      t.Tcl = cl;
      ASSERT_EQ(ProgramDdr3Mr0(c), StepOk) << "CL " << cl;
      EXPECT_EQ(Mr(c, 0, 0, 0) & 0x74, bits) << "CL " << cl;
    }
  });
}

struct Ddr3Mr2Case {
  const char *name;
  const char *file;
  uint32_t options;   // MemoryConfig 0x40
  uint32_t options2;  // MemoryConfig 0x44 bit 0
  uint8_t actLimit;   // MemoryConfig 0xC3
  uint8_t allAsr;     // AllAutoSelfRefresh
  uint16_t expected;
};

class ModeRegsDdr3Mr2 : public ModeRegs, public ::testing::WithParamInterface<Ddr3Mr2Case> {};

TEST_P(ModeRegsDdr3Mr2, CwlSelfRefreshAndDynamicOdt) {
  const Ddr3Mr2Case &p = GetParam();
  Put({0, 0, p.file});
  SetConfigU32(MC_OFFSET_OPTIONS, MC_OPTION_FAST_BOOT | p.options);
  SetConfigU8(MC_OFFSET_ACT_LIMIT_FORCE, p.actLimit);
  Run([&](MemInitContext *c) {
    c->Results.AllAutoSelfRefresh = p.allAsr;
    UINT32 o2 = ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS2);
    ConfigSetU32(c->Settings.Config, MC_OFFSET_OPTIONS2, (o2 & ~1u) | p.options2);
    ASSERT_EQ(ProgramDdr3Mr2(c), StepOk);
    EXPECT_EQ(Mr(c, 0, 0, 2), p.expected) << "CWL " << +Selected(c, 0).Tcwl;
    // The DIMM control word follows MR2.
    const auto words = ControlWords(0);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0] & McDimmControlWordMask, p.expected);
  });
}

constexpr uint32_t kAsr = MC_OPTION_AUTO_SELF_REFRESH, kSrt = MC_OPTION_SELF_REFRESH_TEMP;
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeRegsDdr3Mr2,
    ::testing::Values(
        // 1600: CWL 8 -> 3 in A5:A3; board type 0 gives RTT_WR 120 -> A10:A9 = 2.
        Ddr3Mr2Case{"Cwl8NoSelfRefreshOptions", kDdr3_1600, 0, 0, 0, 0, 0x0400 | 0x18},
        // ETR module without ASR and the SRT option: A7.
        Ddr3Mr2Case{"SelfRefreshTemp", kDdr3_1600, kSrt, 0, 0, 0, 0x0400 | 0x80 | 0x18},
        // 1333: CWL 7 -> 2; ASR module with the ASR option: A6, and then no A7.
        Ddr3Mr2Case{"AutoSelfRefresh", kDdr3_1333, kAsr | kSrt, 0, 0, 1, 0x0400 | 0x40 | 0x10},
        // The activate-limit option turns ASR off when not every DIMM has it; A7 then takes
        // the DIMM's SRT flag, which decoding left clear for a DIMM with ASR.
        Ddr3Mr2Case{"AsrOffByActivateLimit", kDdr3_1333, kAsr | kSrt, 1, 1, 0, 0x0400 | 0x10},
        // ... but not when all DIMMs have ASR, nor with another option byte.
        Ddr3Mr2Case{"AsrKeptAllAsr", kDdr3_1333, kAsr, 1, 1, 1, 0x0400 | 0x40 | 0x10},
        Ddr3Mr2Case{"AsrKeptOtherByte", kDdr3_1333, kAsr, 1, 2, 0, 0x0400 | 0x40 | 0x10}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModeRegs, Ddr3Mr1AndMr3OnTwoDimmBoard) {
  // Board type 3, 1 + 1 ranks: RTT_NOM 40 -> A6 and A2; RTT_WR 60 -> dynamic ODT 1.
  Put({{0, 0, kDdr3_1600}, {0, 1, kDdr3_1600}});
  SetBoardType(3);
  Run([&](MemInitContext *c) {
    ASSERT_EQ(ProgramDdr3Mr2(c), StepOk);
    ASSERT_EQ(ProgramMr3Zero(c), StepOk);
    ASSERT_EQ(ProgramDdr3Mr1(c, 0), StepOk);
    for (int d = 0; d < 2; d++) {
      EXPECT_EQ(Mr(c, 0, d, 1), 0x44) << "DIMM " << d;
      EXPECT_EQ(Mr(c, 0, d, 2), 0x0200 | 0x18) << "DIMM " << d;
      EXPECT_EQ(Mr(c, 0, d, 3), 0) << "MR3 stores nothing";
    }
    EXPECT_EQ(ControlWords(0).size(), 2u) << "one control word per DIMM";
  });
}

TEST_F(ModeRegs, Ddr3Mr1OutputDisableAndFeatureFlag) {
  Put({{0, 0, kDdr3_1600}, {0, 1, kDdr3_1600}});
  SetBoardType(3);
  Run([&](MemInitContext *c) {
    ASSERT_EQ(ProgramDdr3Mr1(c, 1), StepOk);
    EXPECT_EQ(Mr(c, 0, 0, 1), 0x1044) << "A12 = the output-disable flag";
    c->Settings.FeatureFlag1 = 0;
    ASSERT_EQ(ProgramDdr3Mr1(c, 0), StepOk);
    EXPECT_EQ(Mr(c, 0, 0, 1), 0) << "without the feature flag RTT_NOM is off";
  });
}

TEST_F(ModeRegs, Ddr3BoardWithoutTerminationFailsMr2) {
  Put({0, 0, kDdr3_1600});
  SetBoardType(4);
  Run([&](MemInitContext *c) {
    EXPECT_EQ(GetDimmOdtEntry(c, 0, 0), nullptr);
    EXPECT_EQ(ProgramDdr3Mr2(c), StepFailed);
    EXPECT_EQ(Mr(c, 0, 0, 2), 0) << "nothing stored";
    EXPECT_TRUE(ControlWords(0).empty());
    EXPECT_EQ(ProgramDdr3Mr1(c, 0), StepFailed);
    EXPECT_EQ(ProgramDdr3Mr0(c), StepOk) << "MR0 needs no termination";
  });
}

// ---- DDR4 ---------------------------------------------------------------------------------------

TEST_F(ModeRegs, Ddr4SequenceAt2400) {
  Put({0, 0, kDdr4_2400});
  Run([&](MemInitContext *c) {
    const TimingSet &t = Selected(c, 0);
    ASSERT_EQ(+c->Results.DataRate, 2400u);
    ASSERT_EQ(+t.Tcl, 17);
    ASSERT_EQ(+t.Twr, 18);
    ASSERT_EQ(+t.Trtp, 9);
    ASSERT_EQ(+t.Tcwl, 16);
    ASSERT_EQ(ProgramDdr4Mr3(c, 1), StepOk);
    ASSERT_EQ(ProgramDdr4Mr6(c, 2, 0), StepOk);
    ASSERT_EQ(ProgramDdr4Mr5(c), StepOk);
    ASSERT_EQ(ProgramDdr4Mr4(c), StepOk);
    ASSERT_EQ(ProgramDdr4Mr2(c), StepOk);
    ASSERT_EQ(ProgramDdr4Mr1(c, 0), StepOk);
    ASSERT_EQ(ProgramDdr4Mr0(c), StepOk);
    // CL 17 is index 13: A2 = 1, A6:A4 = 6; tWR 18 -> 4; DLL reset.
    EXPECT_EQ(Mr(c, 0, 0, 0), 0x964);
    // DLL enable; board type 0 gives RTT_NOM off.
    EXPECT_EQ(Mr(c, 0, 0, 1), 0x001);
    // CWL 16 -> 5 in A5:A3, auto self-refresh A7:A6, RTT_WR 120 -> 1 in A11:A9.
    EXPECT_EQ(Mr(c, 0, 0, 2), 0x200 | 0xC0 | 0x28);
    EXPECT_EQ(Mr(c, 0, 0, 3), 1 << 9);
    EXPECT_EQ(Mr(c, 0, 0, 4), 0x08);
    // The board's processor (0x806E0): ODT input buffer bit, park off (class A).
    EXPECT_EQ(Mr(c, 0, 0, 5), 0x20);
    EXPECT_EQ(Mr(c, 0, 0, 6), 2 << 10);
    for (int n = 0; n < 7; n++) EXPECT_EQ(+Rank(c, 0, 0, 1).ModeRegister[n], Mr(c, 0, 0, n)) << "MR" << n;
    const auto words = ControlWords(0);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0] & McDimmControlWordMask, 0x2E8u);
  });
}

TEST_F(ModeRegs, Ddr4Mr2CwlAt1600AndArgumentLimits) {
  Put({0, 0, kDdr4_2400});
  SetConfigU16(MC_OFFSET_MAX_DATA_RATE, 1600);
  Run([&](MemInitContext *c) {
    ASSERT_EQ(+c->Results.DataRate, 1600u);
    ASSERT_EQ(+Selected(c, 0).Tcwl, 11);
    ASSERT_EQ(ProgramDdr4Mr2(c), StepOk);
    EXPECT_EQ((Mr(c, 0, 0, 2) >> 3) & 7, 2) << "CWL 11";
    // Codes above 3 are limited to 3.
    ASSERT_EQ(ProgramDdr4Mr3(c, 7), StepOk);
    EXPECT_EQ(Mr(c, 0, 0, 3), 3 << 9);
    ASSERT_EQ(ProgramDdr4Mr6(c, 9, 0), StepOk);
    EXPECT_EQ(Mr(c, 0, 0, 6), 3 << 10);
  });
}

struct Ddr4Mr0Case {
  const char *name;
  uint16_t tcl, twr, trtp;  // written into the selected timing set
  StepResult result;
  uint16_t expected;        // when the result is 0
};

class ModeRegsDdr4Mr0 : public ModeRegs, public ::testing::WithParamInterface<Ddr4Mr0Case> {};

TEST_P(ModeRegsDdr4Mr0, EncodingAndRejections) {
  const Ddr4Mr0Case &p = GetParam();
  Put({0, 0, kDdr4_2400});
  Run([&](MemInitContext *c) {
    TimingSet &t = c->Results.ChannelStates[0].Timings[0];
    t.Tcl = p.tcl;
    t.Twr = p.twr;
    t.Trtp = p.trtp;
    EXPECT_EQ(ProgramDdr4Mr0(c), p.result);
    EXPECT_EQ(Mr(c, 0, 0, 0), p.result == StepOk ? p.expected : 0);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeRegsDdr4Mr0,
    ::testing::Values(Ddr4Mr0Case{"Cl9Twr10", 9, 10, 5, StepOk, 0x100},
                      Ddr4Mr0Case{"Cl24Twr24", 24, 24, 12, StepOk, 0x100 | 0xC00 | 0x50 | 0x04},
                      Ddr4Mr0Case{"Cl21Twr20", 21, 20, 10, StepOk, 0x100 | 0xA00 | 0x70 | 0x04},
                      Ddr4Mr0Case{"Cl18Twr16", 18, 16, 8, StepOk, 0x100 | 0x600 | 0x40},
                      Ddr4Mr0Case{"Twr22", 17, 22, 11, StepWriteRecoveryNotEncodable, 0},
                      Ddr4Mr0Case{"Twr11", 17, 11, 5, StepWriteRecoveryNotEncodable, 0},
                      Ddr4Mr0Case{"TwrNotTwiceTrtp", 17, 18, 10, StepWriteRecoveryMismatch, 0},
                      Ddr4Mr0Case{"Cl23", 23, 18, 9, StepCasLatencyNotEncodable, 0},
                      Ddr4Mr0Case{"Cl8", 8, 18, 9, StepCasLatencyNotEncodable, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModeRegs, Ddr4UserWriteRecoveryReachesMr0Unchanged) {
  // A derived tWR is never 22, but a user-defined one reaches the builder as it is.
  Put({0, 0, kDdr4_2400});
  SetUserTimings(0, 22, 11);
  Run([&](MemInitContext *c) {
    ASSERT_EQ(+Selected(c, 0).Twr, 22);
    EXPECT_EQ(ProgramDdr4Mr0(c), StepWriteRecoveryNotEncodable);
  });
}

TEST_F(ModeRegs, Ddr4UserWriteRecovery24) {
  Put({0, 0, kDdr4_2400});
  SetUserTimings(0, 24, 12);
  Run([&](MemInitContext *c) {
    ASSERT_EQ(ProgramDdr4Mr0(c), StepOk);
    EXPECT_EQ((Mr(c, 0, 0, 0) >> 9) & 7, 6);
  });
}

TEST_F(ModeRegs, Ddr4Mr4VendorWorkaroundClearsA3) {
  Put({0, 0, kDdr4_2400});
  Run([&](MemInitContext *c) {
    for (int which = 0; which < 2; which++) {
      c->Results.VendorFixA = which == 0;
      c->Results.VendorFixB = which == 1;
      ASSERT_EQ(ProgramDdr4Mr4(c), StepOk);
      EXPECT_EQ(Mr(c, 0, 0, 4), 0) << "flag " << which;
    }
  });
}

// ---- Termination ---------------------------------------------------------------------------------

struct OdtCase {
  const char *name;
  uint8_t boardType;
  std::vector<Seat> seats;  // channel 0
  uint16_t maxRate;         // MemoryConfig 0x4C
  // Expected {RTT_WR, RTT_NOM, RTT_PARK} per DIMM of channel 0; {0xFF} = no entry.
  std::vector<std::vector<int>> entries;
};

class ModeRegsDdr4Odt : public ModeRegs, public ::testing::WithParamInterface<OdtCase> {};

// Each DIMM's MR1, MR2 and MR5 carry the ohms of its entry (the processor taken as one
// that uses RTT_PARK).
TEST_P(ModeRegsDdr4Odt, EntriesReachTheModeRegisters) {
  const OdtCase &p = GetParam();
  Put(p.seats);
  SetBoardType(p.boardType);
  SetConfigU16(MC_OFFSET_MAX_DATA_RATE, p.maxRate);
  // Rates above 2667 MT/s need the host bridge's ratio option.
  if (p.maxRate > 2667) board_.hw().hostBridge->Set(0xE4, 4, sim::kHostCapabilityA | (1u << 3));
  Run([&](MemInitContext *c) {
    ASSERT_EQ(+c->Results.DataRate, p.maxRate);
    c->Settings.CpuClassA = 0;
    c->Settings.CpuSignature = 0x906E0;
    const bool none = p.entries[0].size() == 1;
    for (size_t d = 0; d < p.entries.size(); d++) {
      const UINT8 *e = GetDimmOdtEntry(c, 0, static_cast<UINT8>(d));
      if (p.entries[d].size() == 1) {
        EXPECT_EQ(e, nullptr) << "DIMM " << d;
        continue;
      }
      ASSERT_NE(e, nullptr) << "DIMM " << d;
      EXPECT_EQ((std::vector<int>{e[0], e[1], e[2]}), p.entries[d]) << "DIMM " << d;
    }
    const StepResult expected = none ? StepFailed : StepOk;
    EXPECT_EQ(ProgramDdr4Mr5(c), expected);
    EXPECT_EQ(ProgramDdr4Mr2(c), expected);
    EXPECT_EQ(ProgramDdr4Mr1(c, 0), expected);
    if (none) return;
    for (size_t d = 0; d < p.entries.size(); d++) {
      const auto &x = p.entries[d];
      EXPECT_EQ(Mr(c, 0, d, 2) & 0xE00, EncodeDdr4RttWr(x[0], 0)) << "DIMM " << d;
      EXPECT_EQ(Mr(c, 0, d, 1) & 0x700, EncodeDdr4RttNom(x[1], 0)) << "DIMM " << d;
      EXPECT_EQ(Mr(c, 0, d, 5) & 0x1C0, EncodeDdr4RttPark(x[2], 0)) << "DIMM " << d;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeRegsDdr4Odt,
    ::testing::Values(
        OdtCase{"Board0OneDimm", 0, {{0, 0, kDdr4_2400}}, 2400, {{120, 0, 0}}},
        OdtCase{"Board2OneDualDimm", 2, {{0, 0, kDdr4_3200Dual}}, 2400, {{80, 0, 240}}},
        OdtCase{"Board0TwoDimmsNone", 0, {{0, 0, kDdr4_2400}, {0, 1, kDdr4_2400}}, 2400, {{0xFF}, {0xFF}}},
        OdtCase{"Board4None", 4, {{0, 0, kDdr4_2400}}, 2400, {{0xFF}}},
        OdtCase{"Board1OnePlusOne", 1, {{0, 0, kDdr4_3200}, {0, 1, kDdr4_3200}}, 2400, {{240, 48, 0}, {240, 48, 0}}},
        // Above 2666 MT/s both slots of a 1 + 1 channel use {80, 40, 40}.
        OdtCase{"Board1OnePlusOne2933", 1, {{0, 0, kDdr4_3200}, {0, 1, kDdr4_3200}}, 2933,
                {{80, 40, 40}, {80, 40, 40}}},
        OdtCase{"Board7OnePlusTwo", 7, {{0, 0, kDdr4_3200}, {0, 1, kDdr4_3200Dual}}, 2933,
                {{240, 40, 240}, {240, 48, 240}}},
        OdtCase{"Board8TwoPlusOne", 8, {{0, 0, kDdr4_3200Dual}, {0, 1, kDdr4_3200}}, 2400,
                {{240, 48, 120}, {240, 40, 120}}},
        OdtCase{"Board1TwoPlusTwo", 1, {{0, 0, kDdr4_3200Dual}, {0, 1, kDdr4_3200Dual}}, 2400,
                {{240, 60, 120}, {240, 60, 120}}}),
    [](const auto &info) { return std::string(info.param.name); });

class ModeRegsDdr3Odt : public ModeRegs, public ::testing::WithParamInterface<OdtCase> {};

// The DDR3/LPDDR3 table: MR1 RTT_NOM and MR2 dynamic ODT of each DIMM.
TEST_P(ModeRegsDdr3Odt, EntriesReachTheModeRegisters) {
  const OdtCase &p = GetParam();
  Put(p.seats);
  SetBoardType(p.boardType);
  Run([&](MemInitContext *c) {
    const bool none = p.entries[0].size() == 1;
    for (size_t d = 0; d < p.entries.size(); d++) {
      const UINT8 *e = GetDimmOdtEntry(c, 0, static_cast<UINT8>(d));
      if (none) {
        EXPECT_EQ(e, nullptr) << "DIMM " << d;
        continue;
      }
      ASSERT_NE(e, nullptr) << "DIMM " << d;
      EXPECT_EQ((std::vector<int>{e[0], e[1]}), p.entries[d]) << "DIMM " << d;
    }
    EXPECT_EQ(ProgramDdr3Mr2(c), none ? StepFailed : StepOk);
    EXPECT_EQ(ProgramDdr3Mr1(c, 0), none ? StepFailed : StepOk);
    if (none) return;
    for (size_t d = 0; d < p.entries.size(); d++) {
      EXPECT_EQ(Mr(c, 0, d, 2) & 0x600, EncodeDdr3RttWr(p.entries[d][0], 0)) << "DIMM " << d;
      EXPECT_EQ(Mr(c, 0, d, 1), EncodeDdr3RttNom(p.entries[d][1], 0)) << "DIMM " << d;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeRegsDdr3Odt,
    ::testing::Values(
        OdtCase{"Board0", 0, {{0, 0, kDdr3_1600}}, 0, {{120, 0}}},
        OdtCase{"Board6", 6, {{0, 0, kDdr3_1600}}, 0, {{120, 0}}},
        OdtCase{"Board2TwoDimmsNone", 2, {{0, 0, kDdr3_1600}, {0, 1, kDdr3_1600}}, 0, {{0xFF}, {0xFF}}},
        OdtCase{"Board1", 1, {{0, 0, kDdr3_1600}}, 0, {{60, 0}}},
        OdtCase{"Board8TwoDimms", 8, {{0, 0, kDdr3_1600}, {0, 1, kDdr3_1600}}, 0, {{60, 30}, {60, 30}}},
        OdtCase{"Board3", 3, {{0, 0, kDdr3_1600}}, 0, {{60, 60}}},
        OdtCase{"Board4None", 4, {{0, 0, kDdr3_1600}}, 0, {{0xFF}}},
        OdtCase{"Board9None", 9, {{0, 0, kDdr3_1600}}, 0, {{0xFF}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModeRegs, SingleDimmInSlotOneHasNoEntryOnSingleSlotBoards) {
  // Board type 0 lists slot 0 only; a lone DIMM in slot 1 finds none.
  Put({0, 1, kDdr4_2400});
  Run([&](MemInitContext *c) {
    EXPECT_EQ(GetDimmOdtEntry(c, 0, 1), nullptr);
    EXPECT_EQ(ProgramDdr4Mr2(c), StepFailed);
  });
}

struct EncoderCase {
  const char *name;
  UINT16 (*encode)(UINT16, UINT16);
  std::vector<std::pair<int, uint16_t>> codes;  // ohms -> field bits
  uint16_t field;                               // mask of the field
};

class ModeRegsEncoders : public ::testing::TestWithParam<EncoderCase> {};

// Every listed resistance gives its code; the rest of the word is kept.
TEST_P(ModeRegsEncoders, FieldReplacedRestKept) {
  const EncoderCase &p = GetParam();
  for (const auto &[ohms, bits] : p.codes) {
    EXPECT_EQ(p.encode(static_cast<UINT16>(ohms), 0), bits) << ohms << " ohms";
    EXPECT_EQ(p.encode(static_cast<UINT16>(ohms), 0xFFFF), static_cast<uint16_t>(~p.field | bits)) << ohms << " ohms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeRegsEncoders,
    ::testing::Values(
        EncoderCase{"Ddr4RttWr", EncodeDdr4RttWr,
                    {{120, 1 << 9}, {240, 2 << 9}, {255, 3 << 9}, {80, 4 << 9}, {0, 0}, {60, 0}, {48, 0}},
                    0x0E00},
        EncoderCase{"Ddr4RttNom", EncodeDdr4RttNom,
                    {{60, 1 << 8}, {120, 2 << 8}, {40, 3 << 8}, {240, 4 << 8}, {48, 5 << 8}, {80, 6 << 8},
                     {34, 7 << 8}, {0, 0}, {255, 0}, {30, 0}},
                    0x0700},
        EncoderCase{"Ddr4RttPark", EncodeDdr4RttPark,
                    {{60, 1 << 6}, {120, 2 << 6}, {40, 3 << 6}, {240, 4 << 6}, {48, 5 << 6}, {80, 6 << 6},
                     {34, 7 << 6}, {0, 0}, {255, 0}},
                    0x01C0},
        EncoderCase{"Ddr3RttNom", EncodeDdr3RttNom,
                    {{0, 0}, {60, 0x004}, {120, 0x040}, {40, 0x044}, {20, 0x200}, {30, 0x204}, {48, 0x244},
                     {255, 0x244}},
                    0x0244},
        // Dynamic ODT: only 60 and 120 (multiples of 60 up to 120) are codes; 240 is off.
        EncoderCase{"Ddr3RttWr", EncodeDdr3RttWr, {{0, 0}, {60, 1 << 9}, {120, 2 << 9}, {240, 0}, {180, 0}, {80, 0}},
                    0x0600}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Stored words ----------------------------------------------------------------------------------

TEST_F(ModeRegs, ValidWordsAreReissuedNotRebuilt) {
  Put({{0, 0, kDdr4_2400}, {1, 0, kDdr4_2400}});
  Run([&](MemInitContext *c) {
    ASSERT_EQ(ProgramDdr4Mr1(c, 0), StepOk);
    ASSERT_EQ(ProgramDdr4Mr2(c), StepOk);
    board_.machine().ClearLog();
    // Training changes a stored field; restored or trained words also survive timings
    // that the builders could not encode any more.
    c->Results.ModeRegisterWordsValid = 1;
    c->Results.ChannelStates[0].Dimms[0].Ranks[0].ModeRegister[1] = 0x0301;
    c->Results.ChannelStates[1].Timings[0].Twr = 22;
    c->Settings.BoardType = 4;
    EXPECT_EQ(ProgramDdr4Mr1(c, 1), StepOk);
    EXPECT_EQ(ProgramDdr4Mr2(c), StepOk);
    EXPECT_EQ(ProgramDdr4Mr0(c), StepOk);
    EXPECT_EQ(Mr(c, 0, 0, 1), 0x0301);
    EXPECT_EQ(Mr(c, 1, 0, 1), 0x0001);
    EXPECT_TRUE(ControlWords(0).empty()) << "nothing is stored, so the control word stays";
  });
}

TEST_F(ModeRegs, FailingChannelStopsTheBuilder) {
  // Board type 0: channel 0 with one DIMM has an entry, channel 1 with two has none.
  Put({{0, 0, kDdr4_2400}, {1, 0, kDdr4_2400}, {1, 1, kDdr4_2400}});
  Run([&](MemInitContext *c) {
    EXPECT_EQ(ProgramDdr4Mr2(c), StepFailed);
    EXPECT_NE(Mr(c, 0, 0, 2), 0) << "channel 0 keeps what it got";
    EXPECT_EQ(Mr(c, 1, 0, 2), 0);
    EXPECT_EQ(ControlWords(0).size(), 1u);
    EXPECT_TRUE(ControlWords(1).empty());
  });
}

// Mode-register sets the channel's command queue received since the log was cleared:
// {rank, mode register, value}.
struct QueuedMrs {
  int rank;
  int bank;
  uint32_t value;
  bool operator==(const QueuedMrs &) const = default;
};
std::ostream &operator<<(std::ostream &os, const QueuedMrs &q) {
  return os << "{rank " << q.rank << ", MR" << q.bank << ", 0x" << std::hex << q.value << std::dec << "}";
}

std::vector<QueuedMrs> Queued(const sim::Machine &m, int channel) {
  std::vector<QueuedMrs> out;
  for (const auto &a : m.Writes(sim::Space::Mmio, mctest::McBoard::McAddr(0x41C8 + 0x400 * channel))) {
    const uint32_t selects = static_cast<uint32_t>(a.value >> 32) & 0xF;
    int rank = 0;
    while (rank < 4 && (selects & (1u << rank)) != 0) rank++;
    out.push_back({rank, static_cast<int>((a.value >> 24) & 0xF), static_cast<uint32_t>(a.value & 0x1FFFF)});
  }
  return out;
}

TEST_F(ModeRegs, Ddr4Mr6ReissueClearsTheTrainingBitUnlessKept) {
  Put({0, 0, kDdr4_2400});
  Run([&](MemInitContext *c) {
    ASSERT_EQ(ProgramDdr4Mr6(c, 2, 0), StepOk);
    ASSERT_EQ(Mr(c, 0, 0, 6), 2 << 10) << "VrefDQ value and range 0 when computed";
    // As on the fast path: restored words, valid before the first initialisation, with
    // the training bit and a VrefDQ code stored.
    c->Results.ModeRegisterWordsValid = 1;
    for (int r = 0; r < 2; r++) c->Results.ChannelStates[0].Dimms[0].Ranks[r].ModeRegister[6] = 0x0896;
    board_.machine().ClearLog();
    ASSERT_EQ(ProgramDdr4Mr6(c, 0, 0), StepOk);  // first initialisation: FirstDramInitDone 0
    const auto first = Queued(board_.machine(), 0);
    board_.machine().ClearLog();
    ASSERT_EQ(ProgramDdr4Mr6(c, 0, 1), StepOk);  // every later one
    const auto later = Queued(board_.machine(), 0);
    EXPECT_EQ(Mr(c, 0, 0, 6), 0x0896) << "the stored word keeps its training bit";
    EXPECT_EQ(first, (std::vector<QueuedMrs>{{0, 6, 0x0816}}));
    EXPECT_EQ(later, (std::vector<QueuedMrs>{{0, 6, 0x0896}}));
  });
}

// ---- LPDDR3 ------------------------------------------------------------------------------------------

struct LpddrCase {
  const char *name;
  uint32_t dataRate;  // 0: as decoded
  uint8_t highRate;
  uint8_t setB;
  StepResult result;
  uint8_t mr2;
  uint8_t mr11;         // rank 0
  uint32_t onceBits;    // bits 4-5 of 0x1C20 after the step
};

class ModeRegsLpddr3 : public ModeRegs, public ::testing::WithParamInterface<LpddrCase> {};

TEST_P(ModeRegsLpddr3, WordsStoredAndOneTimeRegister) {
  const LpddrCase &p = GetParam();
  Put({{0, 0, kLpddr3_2133}, {1, 0, kLpddr3_2133}});
  Run([&](MemInitContext *c) {
    ASSERT_EQ(+c->Results.DramType, DramTypeLpddr3);
    ASSERT_EQ(c->Results.ChannelStates[0].RankMask, 3);
    if (p.dataRate != 0) c->Results.DataRate = p.dataRate;
    c->Results.HighRateMode = p.highRate;
    c->Results.WriteLatencySetB = p.setB;
    ASSERT_EQ(WriteLpddr3ModeRegs(c), p.result);
    const sim::Machine &m = board_.machine();
    for (int ch = 0; ch < 2; ch++) {
      const uint32_t reg = mctest::McBoard::McAddr(Lpddr3OnceRegister + 0x100 * ch);
      if (p.result != StepOk) {
        EXPECT_EQ(Mr(c, ch, 0, 2), 0);
        EXPECT_EQ(m.CountWrites(sim::Space::Mmio, reg), 0u);
        continue;
      }
      for (int r = 0; r < 2; r++) {
        const RankState &w = Rank(c, ch, 0, r);
        EXPECT_EQ(+w.ModeRegister[2], p.mr2) << "channel " << ch << " rank " << r;
        EXPECT_EQ(+w.ModeRegister[1], Lpddr3Mr1Value);
        EXPECT_EQ(+w.ModeRegister[3], Lpddr3Mr3Value);
        EXPECT_EQ(+w.ModeRegisterExtra, r == 0 ? p.mr11 : 0) << "channel " << ch << " rank " << r;
      }
      ASSERT_EQ(m.CountWrites(sim::Space::Mmio, reg), 1u) << "channel " << ch;
      EXPECT_EQ(*m.LastWrite(sim::Space::Mmio, reg) & 0x30, p.onceBits);
    }
    EXPECT_EQ(c->Results.FirstDramInitDone, p.result == StepOk);
    EXPECT_EQ(c->Results.ModeRegisterWordsValid, p.result == StepOk);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeRegsLpddr3,
    ::testing::Values(LpddrCase{"At2133", 0, 0, 0, StepOk, 0x1E, 0, 0x30},
                      LpddrCase{"HighRate", 0, 1, 0, StepOk, 0x1E, 4, 0x20},
                      LpddrCase{"SetB1600", 1600, 0, 1, StepOk, 0x5A, 0, 0x30},
                      LpddrCase{"At1333", 1333, 0, 0, StepOk, 0x18, 0, 0x30},
                      LpddrCase{"At1867", 1867, 0, 0, StepOk, 0x1C, 0, 0x30},
                      LpddrCase{"Above2133", 2400, 0, 0, StepRatioRejected, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Four LPDDR3 ranks in one channel: ranks 2 and 3 keep their words with the second DIMM,
// so rank 0's high-rate MR11 survives and is replayed.
TEST_F(ModeRegs, Lpddr3RanksOfTheSecondDimmKeepTheirOwnWords) {
  Put({{0, 0, kLpddr3_2133}, {0, 1, kLpddr3_2133}});
  Run([&](MemInitContext *c) {
    ASSERT_EQ(c->Results.ChannelStates[0].RankMask, 0xF);
    c->Results.HighRateMode = 1;
    ASSERT_EQ(WriteLpddr3ModeRegs(c), StepOk);
    for (int r = 0; r < 4; r++) {
      const RankState &w = Rank(c, 0, r / 2, r % 2);
      EXPECT_EQ(+w.ModeRegister[1], Lpddr3Mr1Value) << "rank " << r;
      EXPECT_EQ(+w.ModeRegisterExtra, r == 0 ? 4 : 0) << "rank " << r;
    }
    board_.machine().ClearLog();
    ASSERT_EQ(WriteLpddr3ModeRegs(c), StepOk);
    std::vector<uint32_t> mr11;  // data of the MR11 writes, rank by rank
    for (uint64_t v : mctest::McWriteValues(board_.machine().LogEntries(), DirectCommandRegister))
      if ((v & 0xFF) == 11) mr11.push_back(static_cast<uint32_t>((v >> 16 & 3) << 8 | (v >> 8 & 0xFF)));
    EXPECT_EQ(mr11, (std::vector<uint32_t>{0x004, 0x100, 0x200, 0x300}));
  });
}

TEST_F(ModeRegs, Lpddr3RerunReplaysStoredWordsAndSkipsOneTimeWrite) {
  Put({0, 0, kLpddr3_2133});
  Run([&](MemInitContext *c) {
    ASSERT_EQ(WriteLpddr3ModeRegs(c), StepOk);
    board_.machine().ClearLog();
    c->Results.ChannelStates[0].Dimms[0].Ranks[1].ModeRegister[1] = 0x83;  // as training left it
    c->Results.HighRateMode = 1;
    ASSERT_EQ(WriteLpddr3ModeRegs(c), StepOk);
    EXPECT_EQ(+Rank(c, 0, 0, 1).ModeRegister[1], 0x83);
    EXPECT_EQ(+Rank(c, 0, 0, 0).ModeRegisterExtra, 0) << "valid words are not rebuilt";
    EXPECT_EQ(board_.McWrites(Lpddr3OnceRegister), 0u) << "once per boot";
  });
}

}  // namespace
