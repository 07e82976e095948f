// Terminations, reference voltages and the ODT matrix on contexts decoded from real SPD
// images on the simulated board: the real front end and decode step fill the DIMM records,
// the test sets the mode-register copies the way the JEDEC initialisation leaves them, and
// the controller writes of the functions are read back from the machine's access log.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mc_board.h"
#include "memory/config/dram_commands.h"
#include "memory/config/termination.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"

namespace {

constexpr const char *kDdr3Single = "ddr3l-sodimm-2g-1rx16-1600.bin";         // 1 rank
constexpr const char *kDdr4Single = "ddr4-memdown-8g-1rx16-3200.bin";         // 1 rank x16
constexpr const char *kDdr4Dual = "ddr4-sodimm-16g-2rx8-3200-datasheet.bin";  // 2 ranks x8
constexpr const char *kLpddr3 = "lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";

using mctest::Seat;

RankState &RankOf(MemInitContext *c, int channel, int rank) {
  return c->Results.ChannelStates[channel].Dimms[rank / 2].Ranks[rank % 2];
}

// Mode-register copies of every rank of channel 0: MR1, MR2, MR5.
void SetCopies(MemInitContext *c, UINT16 mr1, UINT16 mr2, UINT16 mr5) {
  for (int r = 0; r < 4; r++) {
    RankState &rank = RankOf(c, 0, r);
    rank.ModeRegister[1] = mr1;
    rank.ModeRegister[2] = mr2;
    rank.ModeRegister[5] = mr5;
  }
}

// Supply of every profile, and the lane count the early configuration records.
void SetVdd(MemInitContext *c, UINT32 mv) {
  for (UINT32 &v : c->Results.ProfileVdd) v = mv;
  c->Results.LaneCount = 8;
}

// Address words of the queued mode-register commands (rank 0: no mirroring).
std::vector<uint32_t> QueuedWords(const std::vector<sim::Access> &log) {
  std::vector<uint32_t> out;
  for (uint64_t w : mctest::McWriteValues(log, CmdQueueEntryRegister)) out.push_back(static_cast<uint32_t>(w & 0x1FFFF));
  return out;
}

// ---- Decoding ----------------------------------------------------------------------------------

TEST(TerminationDecode, ExplicitCodesFollowTheTablesOfEachType) {
  struct Case {
    UINT32 type;
    UINT8 id;
    UINT8 code;
    UINT16 ohms;
  };
  const Case cases[] = {
      {DramTypeDdr3, DramTermWrite, 1, 60},      {DramTypeDdr3, DramTermWrite, 3, 120},  // past the end: last
      {DramTypeDdr4, DramTermWrite, 3, 0xFFFF},  {DramTypeDdr4, DramTermWrite, 4, 80},
      {DramTypeLpddr3, DramTermWrite, 0, 0xFFFF}, {DramTypeLpddr3, DramTermWrite, 3, 240},
      {DramTypeDdr3, DramTermNominal, 4, 20},    {DramTypeDdr3, DramTermNominal, 7, 30},
      {DramTypeDdr4, DramTermNominal, 7, 34},    {DramTypeLpddr3, 11, 5, 48},
      {DramTypeDdr4, DramTermPark, 4, 240},      {DramTypeDdr3, DramTermPark, 4, 0xFFFF},
      {DramTypeDdr3, DramTermDriver, 1, 34},     {DramTypeDdr4, DramTermDriver, 1, 48},
      {DramTypeLpddr3, DramTermDriver, 2, 40},   {DramTypeDdr4, 14, 0, 0xFFFF},
  };
  MemInitContext *c = new MemInitContext{};
  for (const Case &k : cases) {
    c->Results.DramType = k.type;
    EXPECT_EQ(DecodeDramTerminationOhms(c, 0, 0, k.id, 1, k.code), k.ohms)
        << "type " << k.type << " id " << +k.id << " code " << +k.code;
  }
  delete c;
}

TEST(TerminationDecode, ModeRegisterCopiesOfTheAddressedRank) {
  MemInitContext *c = new MemInitContext{};
  c->Results.DramType = DramTypeDdr3;
  // DIMM 1 rank 1 (rank 3): MR1 A9|A2 = nominal code 5 (30), A5 = driver code 2 (last entry, 34).
  RankOf(c, 1, 3).ModeRegister[1] = (1u << 9) | (1u << 2) | (1u << 5);
  RankOf(c, 1, 3).ModeRegister[2] = 2u << 9;
  EXPECT_EQ(DecodeDramTerminationOhms(c, 1, 3, DramTermNominal, 0, 0), 30);
  EXPECT_EQ(DecodeDramTerminationOhms(c, 1, 3, DramTermDriver, 0, 0), 34);
  EXPECT_EQ(DecodeDramTerminationOhms(c, 1, 3, DramTermWrite, 0, 0), 120);
  EXPECT_EQ(DecodeDramTerminationOhms(c, 1, 2, DramTermWrite, 0, 0), 0) << "rank 2 has its own copy";
  c->Results.DramType = DramTypeDdr4;
  RankOf(c, 0, 1).ModeRegister[5] = 6u << 6;  // park 80
  RankOf(c, 0, 1).ModeRegister[1] = 1u << 1;  // driver 48
  EXPECT_EQ(DecodeDramTerminationOhms(c, 0, 1, DramTermPark, 0, 0), 80);
  EXPECT_EQ(DecodeDramTerminationOhms(c, 0, 1, DramTermDriver, 0, 0), 48);
  c->Results.DramType = DramTypeLpddr3;
  RankOf(c, 0, 0).ModeRegister[3] = 3;
  RankOf(c, 0, 0).ModeRegisterExtra = 1;
  EXPECT_EQ(DecodeDramTerminationOhms(c, 0, 0, DramTermDriver, 0, 0), 48);
  EXPECT_EQ(DecodeDramTerminationOhms(c, 0, 0, DramTermWrite, 0, 0), 60);
  delete c;
}

TEST(TerminationParallel, RoundsAndDoesNotOverflowOnOpenValues) {
  EXPECT_EQ(ParallelOhms(75, 55), 32u);
  EXPECT_EQ(ParallelOhms(0xFFFF, 0xFFFF), 32768u);
  EXPECT_EQ(ParallelOhms(65550, 0xFFFF), 32771u);
  EXPECT_EQ(ParallelOhms(0, 0), 0u);
}

// ---- Effective termination ---------------------------------------------------------------------

struct EffectiveCase {
  const char *name;
  std::vector<Seat> seats;
  UINT16 mr1, mr2, mr5;
  UINT8 rank;
  UINT32 all;         // others-only clear
  UINT32 othersOnly;  // others-only set
};

class TerminationEffective : public ::testing::TestWithParam<EffectiveCase> {};

TEST_P(TerminationEffective, FromModeRegisterCopies) {
  const EffectiveCase &p = GetParam();
  mctest::SeatedRig rig(p.seats);
  rig.Run([&](MemInitContext *c) {
    SetCopies(c, p.mr1, p.mr2, p.mr5);
    EXPECT_EQ(ComputeRankEffectiveTermination(c, 0, p.rank, 0, 0), p.all);
    EXPECT_EQ(ComputeRankEffectiveTermination(c, 0, p.rank, 1, 0), p.othersOnly);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminationEffective,
    ::testing::Values(
        // W 60 (MR2 code 1), N2 40 (MR1 A6|A2): T 75, X 55.
        EffectiveCase{"Ddr3TwoDimms", {{0, 0, kDdr3Single}, {0, 1, kDdr3Single}}, 0x44, 1u << 9, 0, 0, 32, 55},
        // DDR3 alone with W off: the nominal 40 writes (T 55) and nothing else terminates.
        EffectiveCase{"Ddr3AloneNominal", {{0, 0, kDdr3Single}}, 0x44, 0, 0, 0, 55, 0xFFFF},
        EffectiveCase{"Ddr4SingleRankAlone", {{0, 0, kDdr4Single}}, 0x100, 1u << 9, 4u << 6, 0, 135, 0xFFFF},
        EffectiveCase{"Ddr4WriteHighZ", {{0, 0, kDdr4Single}}, 0x100, 3u << 9, 4u << 6, 0, 32771, 0xFFFF},
        // W 120, N 60, P 240 everywhere: Q = 255 || 255 = 128, X = 75 || 128 = 47, T = 135.
        EffectiveCase{"Ddr4TwoDualRank", {{0, 0, kDdr4Dual}, {0, 1, kDdr4Dual}}, 0x100, 1u << 9, 4u << 6, 3, 35, 47},
        // W off: the open target path in parallel with the own park path (255) rounds to 254.
        EffectiveCase{"Ddr4DualAloneParkOnly", {{0, 0, kDdr4Dual}}, 0x100, 0, 4u << 6, 1, 254, 255},
        EffectiveCase{"Lpddr3Open", {{0, 0, kLpddr3}}, 0x100, 1u << 9, 0, 0, 0xFFFF, 0xFFFF}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Host receive reference -----------------------------------------------------------------------

class TerminationHostVref : public ::testing::Test {
 protected:
  // Receive reference field of the receive timing words written to (channel 0, rank, lane).
  static std::vector<int> Codes(const std::vector<sim::Access> &log, int rank, int lanes) {
    std::vector<int> out;
    for (int l = 0; l < lanes; l++) {
      const auto w = mctest::McLastWrite(log, DataLaneOffset(0, l, 4u * rank));
      out.push_back(w ? static_cast<int>((*w >> 26) & 0x3F) : -100);
    }
    return out;
  }
};

TEST_F(TerminationHostVref, CodeFromPathResistance) {
  struct Case {
    UINT32 r;
    UINT8 classA;
    int code;  // 6-bit field
  };
  const Case cases[] = {
      {49, 0, 0},          // E = 0.75 V
      {20, 0, 20},         // E = 1026 mV at 1200 mV
      {56, 0, 0x3F & -3},  // rounds -3.2 to -3
      {0, 0, 31},          // 48 does not fit the field: clamped
      {20, 1, 0},          // class-A processors keep the reference centred
  };
  for (const Case &k : cases) {
    mctest::SeatedRig rig({{0, 0, kDdr4Dual}});
    rig.Run([&](MemInitContext *c) {
      SetVdd(c, 1200);
      c->Settings.CpuClassA = k.classA;
      SetHostRxVrefFromTermination(c, 0, k.r);
    });
    const auto log = rig.Log();
    const std::vector<int> want(8, k.code);
    EXPECT_EQ(Codes(log, 0, 8), want) << "R " << k.r;
    EXPECT_EQ(Codes(log, 1, 8), want) << "R " << k.r;
    // One take-over per rank on the channel broadcast copy: receive, rank 0 then rank 1.
    std::vector<uint64_t> takeOver;
    for (uint64_t v : mctest::McWriteValues(log, DataLaneOffset(0, 0xFF, 0x80))) takeOver.push_back((v >> 20) & 0xF);
    EXPECT_EQ(takeOver, (std::vector<uint64_t>{1, 5})) << "R " << k.r;
  }
}

TEST_F(TerminationHostVref, AllChannelsAveragesTheDualRankDimmOnly) {
  // DIMM 0 single-rank, DIMM 1 dual-rank: rank 0 (others 58) is dropped when DIMM 1 turns
  // out dual-rank; ranks 2 and 3 see 255 || 255 = 128. Rrx 100: R = 56, code -3 (with
  // rank 0 kept, the mean 104 would give -1).
  mctest::SeatedRig rig({{0, 0, kDdr4Single}, {0, 1, kDdr4Dual}});
  rig.Run([&](MemInitContext *c) {
    SetVdd(c, 1200);
    c->Settings.BoardValues[0] = 100;
    c->Settings.CpuClassA = 0;
    SetCopies(c, 0x100, 1u << 9, 4u << 6);
    RankOf(c, 0, 0).ModeRegister[1] = 0x400;  // nominal 240
    ASSERT_EQ(ComputeRankEffectiveTermination(c, 0, 0, 1, 0), 58u);
    ASSERT_EQ(ComputeRankEffectiveTermination(c, 0, 2, 1, 0), 128u);
    SetHostRxVrefAllChannels(c, 0);
  });
  EXPECT_EQ(Codes(rig.Log(), 2, 8), std::vector<int>(8, 0x3F & -3));
  EXPECT_EQ(Codes(rig.Log(), 0, 8), std::vector<int>(8, 0x3F & -3)) << "every rank gets the channel's code";
}

// ---- DRAM VrefDQ ---------------------------------------------------------------------------------------

TEST(TerminationDramVref, OffsetRoundsToNearestStepFrom820mV) {
  // With the write termination off the reference is the supply itself: G = V.
  struct Case {
    UINT32 g;
    INT32 offset;
  };
  const Case cases[] = {{820, 0}, {823, 0}, {824, 1}, {816, -1}, {1000, 23}};
  for (const Case &k : cases) {
    mctest::SeatedRig rig({{0, 0, kDdr4Dual}});
    rig.Run([&](MemInitContext *c) {
      SetVdd(c, k.g);
      EXPECT_EQ(DramVrefDqOffset(k.g, 34, 0, 120), k.offset) << k.g;
      RankOf(c, 0, 0).ModeRegister[6] = 0x0C00;  // tCCD_L bits stay
      ProgramDramVrefDqForRank(c, 0, 0x1, 34, 0, 120);
      const UINT16 code = EncodeVrefDqOffset(k.offset);
      const uint32_t word = 0x0C00u | code;
      EXPECT_EQ(QueuedWords(rig.Log()), (std::vector<uint32_t>{word | 0x80, word | 0x80, word})) << k.g;
      EXPECT_EQ(UINT16(RankOf(c, 0, 0).ModeRegister[6]), word);
      for (int l = 0; l < 8; l++) EXPECT_EQ(RankOf(c, 0, 0).DeviceMr6[l], word & 0xFF) << "lane " << l;
      EXPECT_EQ(UINT16(RankOf(c, 0, 1).ModeRegister[6]), 0) << "rank 1 not in the mask";
    });
  }
}

TEST(TerminationDramVref, WithoutPersistTheCopiesStay) {
  mctest::SeatedRig rig({{0, 0, kDdr4Dual}});
  rig.Run([&](MemInitContext *c) {
    SetVdd(c, 1200);
    RankOf(c, 0, 1).ModeRegister[6] = 0x0410;
    WriteDramVrefDqMr6(c, 0, 1, 0, 0);
    EXPECT_EQ(UINT16(RankOf(c, 0, 1).ModeRegister[6]), 0x0410);
    EXPECT_EQ(RankOf(c, 0, 1).DeviceMr6[0], 0);
  });
  EXPECT_EQ(mctest::McWriteValues(rig.Log(), CmdQueueEntryRegister).size(), 3u);
}

TEST(TerminationDramVref, InitAllRanksUsesWriteAndEffectiveTermination) {
  // W 120, alone and single-rank: Reff 135; Rdrv 40 at 1200 mV: M 737, G 788, offset -4.
  mctest::SeatedRig rig({{0, 0, kDdr4Single}, {1, 0, kDdr4Single}});
  rig.Run([&](MemInitContext *c) {
    SetVdd(c, 1200);
    c->Settings.BoardValues[1] = 40;
    SetCopies(c, 0x100, 1u << 9, 0);
    RankOf(c, 1, 0).ModeRegister[2] = 1u << 9;
    InitDramVrefDqAllRanks(c);
    const UINT16 code = EncodeVrefDqOffset(-4);
    EXPECT_EQ(UINT16(RankOf(c, 0, 0).ModeRegister[6]), code);
    EXPECT_EQ(UINT16(RankOf(c, 1, 0).ModeRegister[6]), code);
  });
  EXPECT_EQ(mctest::McWriteValues(rig.Log(), CmdQueueEntryRegister).size(), 3u) << "three for channel 0";
  EXPECT_EQ(mctest::McWriteValues(rig.Log(), CmdQueueEntryRegister + 0x400).size(), 3u) << "three for channel 1";
}

TEST(TerminationDramVref, InitAllRanksDoesNothingOffDdr4) {
  mctest::SeatedRig rig({{0, 0, kDdr3Single}});
  rig.Run([&](MemInitContext *c) { InitDramVrefDqAllRanks(c); });
  EXPECT_EQ(mctest::CountMc(rig.Log(), sim::Dir::Write), 0u);
}

// ---- ODT matrix and non-target DIMM ------------------------------------------------------------------------

struct OdtCase {
  const char *name;
  std::vector<Seat> seats;
  bool written;
  uint32_t matrix;
};

class TerminationOdtMatrix : public ::testing::TestWithParam<OdtCase> {};

TEST_P(TerminationOdtMatrix, ByPopulation) {
  const OdtCase &p = GetParam();
  mctest::SeatedRig rig(p.seats);
  rig.Run([&](MemInitContext *c) { ProgramOdtRankMatrix(c); });
  const auto log = rig.Log();
  const auto matrix = mctest::McLastWrite(log, OdtRankMatrixRegister);
  ASSERT_EQ(matrix.has_value(), p.written);
  if (!p.written) return;
  EXPECT_EQ(*matrix, p.matrix);
  const auto enable = mctest::McLastWrite(log, OdtMatrixEnableRegister);
  ASSERT_TRUE(enable.has_value());
  EXPECT_NE(*enable & OdtMatrixEnableBit, 0u);
  EXPECT_FALSE(mctest::McLastWrite(log, OdtRankMatrixRegister + 0x400).has_value()) << "channel 1 is empty";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminationOdtMatrix,
    ::testing::Values(OdtCase{"TwoDimms", {{0, 0, kDdr4Single}, {0, 1, kDdr4Dual}}, true, 0x11441144},
                      OdtCase{"Dimm0Dual", {{0, 0, kDdr4Dual}}, true, 0x00210000},
                      OdtCase{"Dimm1Dual", {{0, 1, kDdr4Dual}}, true, 0x84000000},
                      OdtCase{"SingleRank", {{0, 0, kDdr4Single}}, true, 0},
                      OdtCase{"Ddr3Untouched", {{0, 0, kDdr3Single}}, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TerminationNonTarget, OtherDimmWhenPopulatedElseTarget) {
  struct Case {
    UINT8 rankMask;
    UINT8 target;
    UINT8 dimm;
  };
  const Case cases[] = {
      {0x5, 0x1, 1}, {0x5, 0x4, 0}, {0x1, 0x1, 0}, {0x4, 0x8, 1}, {0xF, 0x2, 1}, {0xC, 0x0, 1},
  };
  MemInitContext *c = new MemInitContext{};
  for (const Case &k : cases) {
    c->Results.ChannelStates[1].RankMask = k.rankMask;
    EXPECT_EQ(SelectNonTargetDimm(c, 1, k.target), k.dimm) << "ranks 0x" << std::hex << +k.rankMask << " target 0x"
                                                             << +k.target;
  }
  delete c;
}

}  // namespace
