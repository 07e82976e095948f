// Power management and the power model, on contexts decoded from real SPD images (and a
// few built ones where a table key needs an exact module) on the simulated board: the
// real front end reads the modules, the real decode step derives the DIMM records, then
// the operation under test runs on the live context and its register writes are read
// back from the machine's access log.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mc_board.h"
#include "memory/config/power_management.h"
#include "memory/config/power_model.h"
#include "memory/config/spd_decode_step.h"
#include "memory/context.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"
#include "sim/platform/boot.h"
#include "support/spd_builder.h"

namespace {

constexpr const char *kDdr3Sodimm1333 = "ddr3l-sodimm-2g-1rx16-1333.bin";
constexpr const char *kDdr4Sodimm2400 = "ddr4-sodimm-8g-1rx8-2400.bin";
constexpr const char *kLpddr3_2133 = "lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";

using mctest::Seat;

Seat File(int channel, int dimm, const char *file) {
  return {channel, dimm, sim::ToSpdBytes(sim::LoadSpdFile(file))};
}

// DDR3 SO-DIMM, 1.35 V, one rank of x8 2 Gb devices: at 1067 MT/s alone in its channel
// its key is exactly the first row of the DDR3 table.
sim::SpdBytes Ddr3ExactRowModule() { return sim::SpdBuilder(sim::SpdKind::Ddr3).Density(3).Build(); }

class PowerFixture : public ::testing::Test {
 protected:
  PowerFixture() { board_.EmptyBoard(); }

  void Put(const Seat &seat) { board_.Put(seat); }
  void Put(const std::vector<Seat> &seats) { board_.Put(seats); }

  void SetConfigU8(UINTN offset, uint8_t value) { board_.SetConfigU8(offset, value); }
  void SetConfigU16(UINTN offset, uint16_t value) { board_.SetConfigU16(offset, value); }
  void SetConfigU32(UINTN offset, uint32_t value) { board_.SetConfigU32(offset, value); }

  // Decodes the seated modules, then runs `body` on the live context with a clean log.
  void Run(const std::function<void(MemInitContext *)> &body) { board_.RunDecoded(body); }

  // The last value written to a controller register since the body started.
  std::optional<uint32_t> Written(uint32_t offset) {
    auto v = board_.machine().LastWrite(sim::Space::Mmio, mctest::McBoard::McAddr(offset));
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
  }
  size_t Writes(uint32_t offset) const { return board_.McWrites(offset); }
  // Controller register writes made in the body (the front end's own come after it).
  size_t ControllerWrites() {
    return mctest::CountMc(board_.machine().LogEntries(), sim::Dir::Write);
  }
  void Preset(uint32_t offset, uint32_t value) { board_.mc().Set(offset, 4, value); }

  mctest::McBoard board_;
};

// ---- ProgramDimmPowerTable ---------------------------------------------------------------

struct DimmValues {
  uint8_t a, b, c, d, e;
};

struct PowerTableCase {
  const char *name;
  std::function<std::vector<Seat>()> seats;
  uint32_t dataRate;                  // forced after decoding, 0 keeps the chosen one
  DimmValues expected[2][2];          // [channel][DIMM], 0 for absent
  bool populated[2];
  uint32_t channelBytes;              // 0x5888
  uint32_t weightClass;               // 0x5884
};

std::ostream &operator<<(std::ostream &os, const PowerTableCase &c) { return os << c.name; }

class DimmPowerTable : public PowerFixture, public ::testing::WithParamInterface<PowerTableCase> {};

TEST_P(DimmPowerTable, WeightsAndChannelBytesComeFromTheTableLevels) {
  const PowerTableCase &tc = GetParam();
  Put(tc.seats());
  Run([&](MemInitContext *c) {
    if (tc.dataRate != 0) c->Results.DataRate = tc.dataRate;
    EXPECT_EQ(ProgramDimmPowerTable(c), StepOk);
  });
  const uint32_t regs[5] = {McDimmPowerA, McDimmPowerB, McDimmPowerC, McDimmPowerD, McDimmPowerE};
  for (int ch = 0; ch < 2; ch++) {
    for (int i = 0; i < 5; i++) {
      const uint32_t offset = regs[i] + 0x400 * ch;
      if (!tc.populated[ch]) {
        EXPECT_EQ(Writes(offset), 0u) << "channel " << ch;
        continue;
      }
      const uint8_t *d0 = &tc.expected[ch][0].a;
      const uint8_t *d1 = &tc.expected[ch][1].a;
      EXPECT_EQ(Written(offset), static_cast<uint32_t>(d0[i] | d1[i] << 8))
          << "channel " << ch << " register 0x" << std::hex << regs[i];
    }
  }
  EXPECT_EQ(Written(McPowerChannelWeights), tc.channelBytes);
  EXPECT_EQ(Written(McPowerWeightClass), tc.weightClass);
}

constexpr DimmValues kNone = {0, 0, 0, 0, 0};
constexpr DimmValues kDdr3Row0 = {86, 163, 105, 7, 13};     // exact key, W 4, X 7
constexpr DimmValues kDdr3Sodimm135 = {135, 171, 68, 5, 8};  // level 1 0x62, W 3, X 34
constexpr DimmValues kDdr4Default = {200, 150, 143, 7, 11};  // W 5, X 0
constexpr DimmValues kLpDefault = {107, 86, 224, 2, 3};      // W 4, X 10 / 6
constexpr DimmValues kLpRow0 = {169, 132, 238, 2, 4};        // W 5, X 6 / 3

INSTANTIATE_TEST_SUITE_P(
    Cases, DimmPowerTable,
    ::testing::Values(
        PowerTableCase{"Ddr3ExactKeyAt1067",
                       [] { return std::vector<Seat>{{0, 0, Ddr3ExactRowModule()}}; },
                       1067, {{kDdr3Row0, kNone}, {kNone, kNone}}, {true, false}, 7, 4},
        // 1866 MT/s has no rate code: the search starts at the masked level.
        PowerTableCase{"Ddr3At1866StartsAtLevel1",
                       [] { return std::vector<Seat>{{0, 0, Ddr3ExactRowModule()}}; },
                       1866, {{kDdr3Sodimm135, kNone}, {kNone, kNone}}, {true, false}, 34, 3},
        PowerTableCase{"Ddr3RealSodimmMasked",
                       [] { return std::vector<Seat>{File(1, 0, kDdr3Sodimm1333)}; },
                       0, {{kNone, kNone}, {kDdr3Sodimm135, kNone}}, {false, true}, 34 << 8, 3},
        // W 4 and W 3: the heavier DIMM's values become (v + 1) >> 1.
        PowerTableCase{"HeavierClassHalvedRoundingUp",
                       [] { return std::vector<Seat>{{0, 0, Ddr3ExactRowModule()}, File(1, 0, kDdr3Sodimm1333)}; },
                       1067, {{{43, 82, 53, 4, 7}, kNone}, {kDdr3Sodimm135, kNone}}, {true, true}, 34 << 8 | 7, 3},
        PowerTableCase{"Ddr4DefaultBothChannels",
                       [] { return std::vector<Seat>{File(0, 0, kDdr4Sodimm2400), File(1, 0, kDdr4Sodimm2400)}; },
                       0, {{kDdr4Default, kNone}, {kDdr4Default, kNone}}, {true, true}, 0, 5},
        PowerTableCase{"Lpddr3DefaultOneChannel",
                       [] { return std::vector<Seat>{File(0, 0, kLpddr3_2133)}; },
                       0, {{kLpDefault, kNone}, {kNone, kNone}}, {true, false}, 10, 4},
        PowerTableCase{"Lpddr3DefaultTwoChannels",
                       [] { return std::vector<Seat>{File(0, 0, kLpddr3_2133), File(1, 0, kLpddr3_2133)}; },
                       0, {{kLpDefault, kNone}, {kLpDefault, kNone}}, {true, true}, 6 << 8 | 6, 4},
        // 4 Gb x32 dual rank at 1333: the first row of the LPDDR3 masked table.
        PowerTableCase{"Lpddr3MaskedRow",
                       [] {
                         return std::vector<Seat>{
                             {0, 0, sim::SpdBuilder(sim::SpdKind::Lpddr3Type0F).Density(4).Build()}};
                       },
                       1333, {{kLpRow0, kNone}, {kNone, kNone}}, {true, false}, 6, 5}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PowerFixture, DimmPowerTableTwoDimmChannelAveragesItsChannelBytes) {
  // An ECC UDIMM (0x52: W 3, X 30) and an ECC SO-DIMM (no masked row: default W 2, X 52)
  // at 1.35 V share channel 0.
  Put({{0, 0, sim::SpdBuilder(sim::SpdKind::Ddr3).ModuleType(2).BusWidth(3, true).Build()},
       {0, 1, sim::SpdBuilder(sim::SpdKind::Ddr3).BusWidth(3, true).Build()}});
  Run([&](MemInitContext *c) {
    ASSERT_EQ(+c->Results.ChannelStates[0].DimmCount, 2u);
    EXPECT_EQ(ProgramDimmPowerTable(c), StepOk);
  });
  EXPECT_EQ(Written(McPowerChannelWeights), 48u);  // (30 + 52 + 1) / 2 = 41, up to 48
  EXPECT_EQ(Written(McPowerWeightClass), 2u);
  EXPECT_EQ(Written(McDimmPowerA), static_cast<uint32_t>(109 | 152 << 8));  // (218 + 1) >> 1
  EXPECT_EQ(Written(McDimmPowerE), static_cast<uint32_t>(5 | 9 << 8));
}

TEST(DimmPowerChannelBytes, TwoDifferentBytesAverageUpToAMultipleOfEightBelow248) {
  struct Case {
    uint8_t x0, x1, expected;
  };
  for (const Case &c : {Case{30, 52, 48}, Case{250, 250, 250}, Case{247, 250, 248}, Case{52, 52, 52},
                        Case{0, 7, 8}, Case{240, 255, 248}}) {
    EXPECT_EQ(CombineChannelPowerBytes(c.x0, c.x1), c.expected) << +c.x0 << ", " << +c.x1;
  }
}

TEST_F(PowerFixture, DimmPowerTableDoesNothingWithUserTimings) {
  Put(File(0, 0, kDdr4Sodimm2400));
  SetConfigU8(MC_OFFSET_TIMING_PROFILE, TimingProfileUser);
  size_t writes = 1;
  Run([&](MemInitContext *c) {
    EXPECT_EQ(ProgramDimmPowerTable(c), StepOk);
    writes = ControllerWrites();
  });
  EXPECT_EQ(writes, 0u);
}

// ---- ProgramReg4C40 -----------------------------------------------------------------------

struct IdleCase {
  const char *name;
  const char *file;
  uint8_t idle;       // MemoryConfig 141
  uint8_t mode;       // MemoryConfig 140
  uint32_t signature;
  uint32_t expected;
};

std::ostream &operator<<(std::ostream &os, const IdleCase &c) { return os << c.name; }

class PowerDownIdle : public PowerFixture, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(PowerDownIdle, IdleTimeAndModeBits) {
  const IdleCase &tc = GetParam();
  Put(File(0, 0, tc.file));
  SetConfigU8(MC_OFFSET_POWER_DOWN_IDLE, tc.idle);
  SetConfigU8(MC_OFFSET_POWER_DOWN_MODE, tc.mode);
  Run([&](MemInitContext *c) {
    c->Settings.CpuSignature = tc.signature;
    ProgramReg4C40(c);
  });
  EXPECT_EQ(Writes(McPowerDownIdleRegister), 1u);
  EXPECT_EQ(Written(McPowerDownIdleRegister), tc.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerDownIdle,
    ::testing::Values(IdleCase{"DefaultIdleClassA", kDdr4Sodimm2400, 0, 0, 0x806E0, 64},
                      IdleCase{"DefaultIdleOther", kDdr4Sodimm2400, 0, 0, 0x506E0, 128},
                      IdleCase{"ConfiguredIdle", kDdr4Sodimm2400, 20, 1, 0x806E0, 20 | 0x1000},
                      IdleCase{"Mode6", kDdr4Sodimm2400, 0, 6, 0x506E0, 128 | 0x6000},
                      IdleCase{"AutoDdr4ClassA", kDdr4Sodimm2400, 0, 255, 0x406E0, 64 | 0x6000},
                      IdleCase{"AutoDdr4Other", kDdr4Sodimm2400, 0, 255, 0x506E0, 128 | 0x2000},
                      IdleCase{"AutoLpddr3ClassA", kLpddr3_2133, 0, 255, 0x406E0, 64 | 0x2000},
                      IdleCase{"UnknownModeNoBits", kDdr4Sodimm2400, 0, 3, 0x806E0, 64}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- ProgramPowerManagementConfig ---------------------------------------------------------

struct ConfigCase {
  const char *name;
  const char *file;
  uint32_t option;             // MemoryConfig 64
  uint32_t option2;            // MemoryConfig 68
  uint32_t reg4040;            // channel 0, 0x4040 (the byte and bit 24 over a preset of all ones)
  uint32_t reg5880;            // over a preset of 0xFFFFFFE0
};

std::ostream &operator<<(std::ostream &os, const ConfigCase &c) { return os << c.name; }

class PowerConfig : public PowerFixture, public ::testing::WithParamInterface<ConfigCase> {
 protected:
  // Distinct bytes 88..139 and the policy byte 221.
  void FillPowerValues() {
    for (UINTN n = 88; n < 140; n++) SetConfigU8(n, static_cast<uint8_t>(0xA0 + n));
    SetConfigU8(MC_OFFSET_POWER_POLICY, 0x06);  // bits 2-3 get 2
  }
  static uint32_t Cfg(UINTN n) { return static_cast<uint8_t>(0xA0 + n); }
  static uint32_t Cfg16(UINTN n) { return Cfg(n) | Cfg(n + 1) << 8; }
};

TEST_P(PowerConfig, RegistersFromTheConfiguredValues) {
  const ConfigCase &tc = GetParam();
  Put({File(0, 0, tc.file), File(1, 0, tc.file)});
  FillPowerValues();
  SetConfigU32(MC_OFFSET_OPTIONS, tc.option);
  SetConfigU32(MC_OFFSET_OPTIONS2, tc.option2);
  Run([&](MemInitContext *c) {
    // The intake may adjust some option bits; the test is about the ones named here.
    ConfigSetU32(c->Settings.Config, MC_OFFSET_OPTIONS, tc.option);
    ConfigSetU32(c->Settings.Config, MC_OFFSET_OPTIONS2, tc.option2);
    Preset(0x4040, 0xFFFFFFFF);
    Preset(0x4440, 0xFFFFFFFF);
    Preset(0x5880, 0xFFFFFFE0);
    ProgramPowerManagementConfig(c);
  });
  const bool manual = (tc.option & (1u << 20)) != 0;
  if (manual) {
    EXPECT_EQ(Written(0x5884), Cfg(137) & 7);
    EXPECT_EQ(Written(0x5888), Cfg(138) << 8 | Cfg(139));
    for (uint32_t ch = 0; ch < 2; ch++) {
      const uint32_t b = 0x400 * ch;
      EXPECT_EQ(Written(0x4260 + b), (Cfg(113 + 2 * ch) & 0x3F) << 8 | (Cfg(112 + 2 * ch) & 0x3F));
      EXPECT_EQ(Written(0x4264 + b), (Cfg(117 + 2 * ch) & 0x3F) << 8 | (Cfg(116 + 2 * ch) & 0x3F));
      EXPECT_EQ(Written(0x4268 + b), Cfg16(120 + 2 * ch));
      EXPECT_EQ(Written(0x426C + b), Cfg16(124 + 2 * ch));
      EXPECT_EQ(Written(0x4270 + b), Cfg16(128 + 2 * ch));
    }
  } else {
    for (uint32_t offset : {0x5884u, 0x5888u, 0x4260u, 0x4264u, 0x4268u, 0x426Cu, 0x4270u, 0x4660u, 0x4670u})
      EXPECT_EQ(Writes(offset), 0u) << std::hex << offset;
  }
  const uint32_t o = tc.option;
  EXPECT_EQ(Written(0x58E0), (Cfg(91) & 0x1F) << 17 | (Cfg(90) & 3) << 22 | (Cfg16(94) & 0x7FFF) | ((o >> 23) & 1) << 15);
  EXPECT_EQ(Written(0x58E4), (Cfg(89) & 0x1F) << 17 | (Cfg(88) & 3) << 22 | (Cfg16(92) & 0x7FFF) |
                                 ((o >> 22) & 1) << 15 | ((o >> 21) & 1) << 31);
  const uint32_t limits[8] = {0x5890, 0x5894, 0x5898, 0x589C, 0x58D0, 0x58D4, 0x58D8, 0x58DC};
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(Written(limits[i]), Cfg16(96 + 2 * i)) << std::hex << limits[i];
  EXPECT_EQ(Written(0x5060), Cfg16(132) | ((o >> 24) & 1) << 16);
  EXPECT_EQ(Written(0x4040), tc.reg4040);
  EXPECT_EQ(Written(0x4440), tc.reg4040);
  EXPECT_EQ(Written(0x5880), tc.reg5880);
}

constexpr uint32_t kByte135 = static_cast<uint8_t>(0xA0 + 135) << 16;
constexpr uint32_t kByte136 = static_cast<uint8_t>(0xA0 + 136) << 16;
constexpr uint32_t kAllPowerBits = (1u << 14) | (1u << 15) | (1u << 16) | (1u << 17) | (1u << 18) | (1u << 20) |
                                   (1u << 21) | (1u << 22) | (1u << 23) | (1u << 24) | (1u << 25) | (1u << 26);

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerConfig,
    ::testing::Values(
        // Over 0xFFFFFFE0 (bits 0-4 clear, the rest set); policy byte 2 gives bits 2-3 = 2.
        // DDR4: bits 0-4, 6, 7, 8; byte 135 and option bit 26 in 0x4040.
        ConfigCase{"Ddr4NoOptions", kDdr4Sodimm2400, 0, 0, 0xFE00FFFF | kByte135, 0xFFFFFFA8},
        ConfigCase{"Ddr4AllOptions", kDdr4Sodimm2400, kAllPowerBits, 1u << 5, 0xFE00FFFF | kByte135 | 1u << 24,
                   0xFFFFFF7B},
        // DDR3: bit 6 only beyond bits 0-4; bits 7 and 8 stay as read.
        ConfigCase{"Ddr3NoOptions", kDdr3Sodimm1333, 0, 0, 0xFE00FFFF | kByte135, 0xFFFFFFA8},
        ConfigCase{"Ddr3Bit17", kDdr3Sodimm1333, 1u << 17 | 1u << 26, 1u << 5, 0xFE00FFFF | kByte135 | 1u << 24,
                   0xFFFFFFE8},
        // LPDDR3: byte 136 and option bit 25; bit 6 from option bit 18, bit 7 from 68 bit 5;
        // bit 8 stays.
        ConfigCase{"Lpddr3Options", kLpddr3_2133, 1u << 18 | 1u << 25 | 1u << 20, 0,
                   0xFE00FFFF | kByte136 | 1u << 24, 0xFFFFFFE8},
        ConfigCase{"Lpddr3Bit17Ignored", kLpddr3_2133, 1u << 17 | 1u << 26, 1u << 5, 0xFE00FFFF | kByte136,
                   0xFFFFFF28}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PowerFixture, PowerConfigDdr4WorkaroundFlagsClearBit8) {
  Put(File(0, 0, kDdr4Sodimm2400));
  Run([&](MemInitContext *c) {
    c->Results.VendorFixB = 1;
    Preset(0x5880, 0x100);
    ProgramPowerManagementConfig(c);
  });
  EXPECT_EQ(Written(0x5880).value_or(0x100) & 0x100u, 0u);
}

// ---- ApplyDramVendorDateWorkaround --------------------------------------------------------

struct VendorCase {
  const char *name;
  unsigned makerAt;        // 320 (module) or 350 (DRAM); 0 = another maker
  uint16_t date;           // bytes 323, 324
  bool bothInChannel0;     // else one DIMM per channel
  uint8_t channelMask;
  uint8_t mode;            // MemoryConfig 211
  bool applies;
};

std::ostream &operator<<(std::ostream &os, const VendorCase &c) { return os << c.name; }

class VendorWorkaround : public PowerFixture, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorWorkaround, EarlyModulesInTwoDimmChannels) {
  const VendorCase &tc = GetParam();
  auto image = sim::ToSpdBytes(sim::LoadSpdFile(kDdr4Sodimm2400));
  auto early = image;
  if (tc.makerAt != 0) {
    early[tc.makerAt] = 0x80;
    early[tc.makerAt + 1] = 0xAD;
  }
  early[323] = static_cast<uint8_t>(tc.date >> 8);
  early[324] = static_cast<uint8_t>(tc.date);
  if (tc.bothInChannel0) {
    Put({{0, 0, image}, {0, 1, early}});
  } else {
    Put({{0, 0, image}, {1, 0, early}});
  }
  SetConfigU8(MC_OFFSET_VENDOR_WORKAROUND_MODE, tc.mode);
  SetConfigU8(MC_OFFSET_POWER_POLICY, 1);
  uint32_t option = 0, option2 = 0;
  uint8_t policy = 0;
  size_t writes = 0;
  Run([&](MemInitContext *c) {
    c->Results.ChannelMask = tc.channelMask;
    ConfigSetU32(c->Settings.Config, MC_OFFSET_OPTIONS, (1u << 15) | (1u << 20));
    ConfigSetU32(c->Settings.Config, MC_OFFSET_OPTIONS2, 1u << 5);
    Preset(0x402C, 0x1230);
    Preset(0x4210, 0xFFFFFFFF);
    Preset(0x43FC, 0x0001);
    board_.machine().ClearLog();
    EXPECT_EQ(ApplyDramVendorDateWorkaround(c), StepOk);
    writes = ControllerWrites();
    option = ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS);
    option2 = ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS2);
    policy = c->Settings.Config[MC_OFFSET_POWER_POLICY];
  });
  if (!tc.applies) {
    EXPECT_EQ(writes, 0u);
    EXPECT_EQ(option, (1u << 15) | (1u << 20));
    EXPECT_EQ(option2, 1u << 5);
    return;
  }
  EXPECT_EQ(Written(0x4C2C), 0x1231u);
  EXPECT_EQ(Written(0x4210), 0xFE0000FFu);
  EXPECT_EQ(option2, 0u);
  if (tc.mode == 0) {
    EXPECT_EQ(policy, 2);
    EXPECT_EQ(option, 1u << 16);
    EXPECT_EQ(Writes(0x43FC), 0u);
  } else {
    EXPECT_EQ(policy, 1);
    EXPECT_EQ(option, (1u << 15) | (1u << 20));
    EXPECT_EQ(Written(0x43FC), tc.mode == 1 ? 0x101u : std::optional<uint32_t>());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VendorWorkaround,
    ::testing::Values(VendorCase{"ModuleMakerEarlyDate", 320, 0x1544, true, 1, 0, true},
                      VendorCase{"DramMakerEarlyDate", 350, 0x1001, true, 1, 0, true},
                      VendorCase{"ModeOneSetsBit8Of43FC", 320, 0x1544, true, 1, 1, true},
                      VendorCase{"ModeTwoOnlyRegisters", 320, 0x1544, true, 1, 2, true},
                      VendorCase{"DateAtTheLimit", 320, 0x1545, true, 1, 0, false},
                      VendorCase{"OtherMaker", 0, 0x1001, true, 1, 0, false},
                      VendorCase{"OneDimmPerChannel", 320, 0x1001, false, 3, 0, false},
                      VendorCase{"ChannelNotInMask", 320, 0x1001, true, 2, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Power model --------------------------------------------------------------------------

TEST(PowerModelRecord, ExactKeyElseTheLastRecordNotAboveTheWantedOne) {
  struct Case {
    INT32 key;
    INT32 chosen;
  };
  const Case cases[] = {
      {PowerModelKey(2133, DramTypeDdr4, 120), 0x01E0074B},  // 1867 MT/s, 120 ohms
      {PowerModelKey(1600, DramTypeDdr3, 240), PowerModelKey(1600, DramTypeDdr3, 240)},
      {PowerModelKey(1867, DramTypeDdr3, 60), PowerModelKey(1867, DramTypeDdr3, 0)},
      {PowerModelKey(2133, DramTypeLpddr3, 240), PowerModelKey(1867, DramTypeLpddr3, 240)},
      {PowerModelKey(1600, DramTypeLpddr3, 60), PowerModelKey(1600, DramTypeLpddr3, 0)},
      {PowerModelKey(1067, DramTypeDdr4, 0), 0x00000535},  // nothing below: the first record
  };
  for (const Case &c : cases) {
    const PowerPolynomial *cache = nullptr;
    FindPowerModelRecord(c.key, &cache, HostPowerPolynomials, 23);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->Key, c.chosen) << std::hex << c.key;
  }
  // The DRAM table: 48 ohms at 2400 MT/s takes the 1867 MT/s, 48 ohm record.
  const PowerPolynomial *cache = nullptr;
  FindPowerModelRecord(PowerModelKey(2400, DramTypeDdr4, 48), &cache, DramPowerPolynomials, 6);
  EXPECT_EQ(cache->Key, 0x00C0074B);
  // A cached record with the exact key is kept.
  const PowerPolynomial *kept = &DramPowerPolynomials[3];
  FindPowerModelRecord(kept->Key, &kept, DramPowerPolynomials, 6);
  EXPECT_EQ(kept, &DramPowerPolynomials[3]);
}

TEST(PowerModelPolynomial, LinearSquareAndCrossTermsOverTheInputs) {
  // The first host record with T = 50: c0 + 50 * 26245 + (50 - 55)^2 * 205.
  const INT32 x[6] = {50, 40, 300, 1000, 200, 200};
  EXPECT_EQ(EvaluatePowerPolynomial(&HostPowerPolynomials[0], x, 6), (115462438 + 50 * 26245 + 25 * 205) / 100000);

  PowerPolynomial p{};
  p.Constant = -250000;
  EXPECT_EQ(EvaluatePowerPolynomial(&p, x, 6), -2);  // truncated toward zero
  p.Constant = 0;
  p.Inputs[0].Centre = 1;
  p.Inputs[2].Centre = 2;
  p.Inputs[2].Cross[0] = 100000;  // (x0 - 1) * k3 of input 2 * (x2 - 2)
  const INT32 y[3] = {11, 7, 12};
  EXPECT_EQ(EvaluatePowerPolynomial(&p, y, 3), 100);
  EXPECT_EQ(EvaluatePowerPolynomial(&p, y, 2), 0);  // input 2 not counted
}

struct ImpedanceCase {
  const char *name;
  UINT8 kind;
  uint32_t signature;   // 0x806E0 is class A
  uint8_t txCode;       // rank 0 lane 0
  uint32_t lane68;      // lane 0
  uint32_t comp3a14;    // cached targets
  bool explicitValue;
  INT32 value;
  UINT8 code;
  UINT16 expected;
};

std::ostream &operator<<(std::ostream &os, const ImpedanceCase &c) { return os << c.name; }

class CpuIoImpedance : public PowerFixture, public ::testing::WithParamInterface<ImpedanceCase> {};

TEST_P(CpuIoImpedance, OhmsFromSegmentsCodeAndReference) {
  const ImpedanceCase &tc = GetParam();
  Put(File(0, 0, kDdr4Sodimm2400));
  UINT16 ohms = 0;
  Run([&](MemInitContext *c) {
    c->Settings.CpuSignature = tc.signature;
    c->Settings.CpuClassA = tc.signature == 0x806E0 ? 1 : 0;
    c->Settings.BoardOhms[0] = 100;
    c->Settings.BoardOhms[1] = 100;
    c->Results.ChannelStates[0].TxCode[0][0] = tc.txCode;
    c->Results.ChannelStates[0].LaneReg68[0] = tc.lane68;
    c->Shadow->CompTargets[0] = tc.comp3a14;
    ohms = ComputeCpuIoImpedance(c, 0, 0, 0, tc.kind, tc.explicitValue, tc.value, 1, 0, tc.code);
  });
  EXPECT_EQ(ohms, tc.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpuIoImpedance,
    ::testing::Values(
        // Kind 0: O = K * (1 + 2), S = 46 O, A = K * (10 (t + code) + S), N = R (S + 10 code).
        ImpedanceCase{"DriverClassA", 0, 0x806E0, 0x10, 0, 0, true, 4, 20, 46},     // (47600 + 516) / 1032
        ImpedanceCase{"DriverOther", 0, 0x506E0, 0x10, 0, 0, true, 4, 20, 31},      // (61400 + 981) / 1962
        ImpedanceCase{"DriverLaneOffsetNegative", 0, 0x806E0, 0x10, 0x3F, 0, false, 0, 20, 51},  // t = -1
        // Kind 3: A = 46 t; t = 0 has no defined impedance.
        ImpedanceCase{"TerminationClassA", 3, 0x806E0, 0x10, 0, 0, true, 5, 20, 207},  // (47600 + 115) / 230
        ImpedanceCase{"TerminationZero", 3, 0x806E0, 0x10, 0, 0, true, 0, 20, 0xFFFF},
        // Kind 4: O = 5, K = 1 on class A; the range bit drops the segment term.
        ImpedanceCase{"ReceiveRangeClear", 4, 0x806E0, 0, 0, 0, true, 2, 20, 96},     // (43000 + 225) / 450
        ImpedanceCase{"ReceiveRangeSet", 4, 0x806E0, 0, 2u << 12, 1u << 3, false, 0, 20, 91},  // (20000 + 110) / 220
        ImpedanceCase{"OtherKind", 1, 0x806E0, 0x10, 0, 0, true, 4, 20, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The savings step on the default board's modules: the first run keeps the estimate,
// the second compares and writes 0x59B8.
class PowerSavings : public PowerFixture {
 protected:
  PowerSavings() { Put({File(0, 0, kDdr4Sodimm2400), File(1, 0, kDdr4Sodimm2400)}); }

  // The estimate runs at 1333 MT/s, the rate of the host polynomial record whose
  // coefficients are known (the other records evaluate to 0).
  static void Prepare(MemInitContext *c) {
    c->Results.LaneCount = 8;
    c->Results.DataRate = 1333;
    c->Results.UiPs = 750;
    c->Settings.IoVoltageMv = 950;
    c->Shadow->CompTargets[1] = 0x10 | 9;  // ten full-rate cells: U = 75 ps
  }
};

TEST_F(PowerSavings, FirstRunKeepsTheEstimateAndWritesNothing) {
  Run([&](MemInitContext *c) {
    Prepare(c);
    EXPECT_EQ(StepEstimatePowerSavings(c), StepOk);
    EXPECT_EQ(+c->Results.PowerEstimateTaken, 1);
    EXPECT_GT(+c->Results.FirstPowerEstimate[0], 0);
    EXPECT_GT(+c->Results.FirstPowerEstimate[1], 0);
    EXPECT_EQ(+c->Results.FirstPowerEstimate[2], 0);
  });
  EXPECT_EQ(Writes(McPowerSavingsRegister), 0u);
}

TEST_F(PowerSavings, SecondRunWritesTheRelativeSavingsPerPair) {
  struct Case {
    const char *name;
    std::function<void(MemInitContext *)> change;
    bool dramLower, hostLower;
  };
  const Case cases[] = {
      {"LowerIoVoltage", [](MemInitContext *c) { c->Settings.IoVoltageMv = 850; }, true, false},
      {"HigherIoVoltage", [](MemInitContext *c) { c->Settings.IoVoltageMv = 1100; }, false, false},
      // A much slower slew (o = -16 in every lane) lowers the host estimate.
      {"SlowerSlew",
       [](MemInitContext *c) {
         for (int ch = 0; ch < 2; ch++)
           for (int lane = 0; lane < 9; lane++) c->Results.ChannelStates[ch].LaneReg68[lane] = 0x10u << 27;
       },
       false, true},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    uint16_t first[2] = {}, second[2] = {};
    Run([&](MemInitContext *c) {
      Prepare(c);
      ASSERT_EQ(StepEstimatePowerSavings(c), StepOk);
      tc.change(c);
      ASSERT_EQ(StepEstimatePowerSavings(c), StepOk);
      for (int i = 0; i < 2; i++) {
        first[i] = c->Results.FirstPowerEstimate[i];
        second[i] = c->Results.SecondPowerEstimate[i];
      }
    });
    EXPECT_EQ(second[0] < first[0], tc.dramLower);
    EXPECT_EQ(second[1] < first[1], tc.hostLower);
    auto r = [](uint32_t a, uint32_t b) { return b < a ? (a - b) * 256 / a : 0u; };
    const uint32_t r0 = r(first[0], second[0]);
    const uint32_t r1 = r(first[1], second[1]);
    EXPECT_EQ(r0 != 0, tc.dramLower);
    EXPECT_EQ(r1 != 0, tc.hostLower);
    EXPECT_EQ(Writes(McPowerSavingsRegister), 1u);
    EXPECT_EQ(Written(McPowerSavingsRegister), r0 | r1 << 8 | r1 << 24);
  }
}

}  // namespace

namespace {

// A full boot of the default board runs the savings step before and after the (still
// untrained) optimisation: the second run compares equal estimates and writes 0.
TEST(PowerBoot, SavingsStepRunsTwiceAndWritesTheRegisterOnce) {
  sim::BootOptions options;
  // One walk: on the untrained board the rank-margin check would walk again.
  options.shape = [](sim::Platform &p) {
    p.policy().SetU32(MemoryConfigGuid, MC_OFFSET_STEP_ENABLE,
                      p.policy().GetU32(MemoryConfigGuid, MC_OFFSET_STEP_ENABLE) & ~(1u << 30));
  };
  const sim::BootResult boot = sim::Boot(options);
  ASSERT_TRUE(boot.ReachedInstallPeiMemory()) << boot.EndDescription();
  std::vector<uint16_t> power;
  for (uint16_t code : boot.checkpoints) {
    if (code == 0xDD49 || code == 0xDD4D) power.push_back(code);
  }
  EXPECT_EQ(power, (std::vector<uint16_t>{0xDD49, 0xDD4D, 0xDD49}));
  const auto writes = boot.machine->Writes(sim::Space::Mmio, mctest::McBoard::McAddr(McPowerSavingsRegister));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].value, 0u);
}

}  // namespace
