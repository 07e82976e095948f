// The late configuration steps on the paths the other late-step tests leave open: LPDDR3
// mode-register storage and lane end fields, the read-latency word of each memory type
// and pass, the turnaround bit of the step-enable word, the remap bit of the address
// ranges and a damaged range count, and the address ranges travelling from a full boot to
// the next boot through the saved record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "mc_board.h"
#include "memory/config/memory_map.h"
#include "memory/context.h"
#include "memory/core/early_config.h"
#include "memory/core/late_config.h"
#include "memory/memory_config.h"
#include "memory/saved_data.h"
#include "memory/step.h"
#include "memory/step_result.h"
#include "sim/platform/boot.h"

namespace {

using mctest::McBoard;
using mctest::Seat;

constexpr const char *kDdr4 = "ddr4-sodimm-8g-1rx8-2400.bin";
constexpr const char *kDdr3 = "ddr3l-sodimm-2g-1rx16-1600.bin";
constexpr const char *kLpddr3F1 = "lpddr3-memdown-typef1-8gbit-x32-2r-1866.bin";

class LateSteps : public ::testing::Test {
 protected:
  LateSteps() { board_.EmptySlots(); }

  // Decodes the seated modules (with `map`, also the early configuration and the memory
  // map) and runs `body` on the live context with an empty access log.
  void Run(const std::vector<Seat> &seats, const std::function<void(MemInitContext *)> &body, bool map = false) {
    board_.Put(seats);
    board_.RunDecoded(body, [&](MemInitContext *c) {
      if (map) {
        EXPECT_EQ(LoadRuntimeOptions(c), StepOk);
        EXPECT_EQ(ApplyControllerCapabilities(c), StepOk);
        EXPECT_EQ(StepComputeMemoryMap(c), StepOk);
      }
    });
  }

  static void SetPassMode(MemInitContext *c, UINT8 mode, INT32 pass) {
    ConfigSetU8(c->Settings.Config, MC_OFFSET_PASS_MODE, mode);
    c->Shadow->Pass = pass;
  }
  static void SetOptionBits(MemInitContext *c, UINTN offset, UINT32 bits) {
    ConfigSetU32(c->Settings.Config, offset, ConfigU32(c->Settings.Config, offset) | bits);
  }
  static void ClearOptionBits(MemInitContext *c, UINTN offset, UINT32 bits) {
    ConfigSetU32(c->Settings.Config, offset, ConfigU32(c->Settings.Config, offset) & ~bits);
  }
  static void StraightMaps(MemInitContext *c) {
    for (auto &input : c->Settings.ChannelInputs)
      for (int l = 0; l < 8; l++) {
        input.ByteLaneMap[l] = static_cast<UINT8>(2 * l);
        for (int b = 0; b < 8; b++) input.BitMap[l][b] = static_cast<UINT8>(16 * l + b);
      }
  }

  std::vector<uint64_t> Written(uint32_t offset) { return mctest::McWriteValues(board_.machine().LogEntries(), offset); }
  std::vector<uint64_t> AuxWritten(uint32_t offset) {
    std::vector<uint64_t> out;
    for (const sim::Access &a : board_.machine().Writes(sim::Space::Mmio, sim::kAuxMmioBase + offset))
      out.push_back(a.value);
    return out;
  }

  McBoard board_;
};

// ---- LPDDR3 mode-register storage --------------------------------------------------------

TEST_F(LateSteps, Lpddr3ModeRegistersGoToLanesZeroToThreeAndTheFirstRankToTheByteCopy) {
  Run({{0, 0, kLpddr3F1}, {1, 0, kLpddr3F1}}, [&](MemInitContext *c) {
    ASSERT_EQ(+c->Results.DramType, DramTypeLpddr3);
    SetPassMode(c, PassModeBoth, 1);
    for (int ch = 0; ch < 2; ch++)
      for (int r = 0; r < 2; r++) {
        RankState &rank = c->Results.ChannelStates[ch].Dimms[0].Ranks[r];
        const UINT16 tag = static_cast<UINT16>(0x100 * (2 * ch + r + 1));
        rank.ModeRegister[1] = static_cast<UINT16>(tag | 0x11);
        rank.ModeRegister[2] = static_cast<UINT16>(tag | 0x22);
        rank.ModeRegister[3] = static_cast<UINT16>(tag | 0x33);
        rank.ModeRegisterExtra = static_cast<UINT16>(tag | 0x44);
      }
    // Ranks 2 and 3 have no lanes of their own: the rank mask is not consulted.
    c->Results.ChannelStates[1].RankMask = 0;
    EXPECT_EQ(ProgramModeRegisterShadows(c), StepOk);
    // Channel 0, lane l at (2 l) << 8: rank 0 on lanes 0 and 2, rank 1 on lanes 1 and 3.
    EXPECT_EQ(Written(0x060), std::vector<uint64_t>{0x01220111});
    EXPECT_EQ(Written(0x260), std::vector<uint64_t>{0x02220211});
    EXPECT_EQ(Written(0x460), std::vector<uint64_t>{0x01440133});
    EXPECT_EQ(Written(0x660), std::vector<uint64_t>{0x02440233});
    // Channel 1, lane l at (1 + 2 l) << 8.
    EXPECT_EQ(Written(0x160), std::vector<uint64_t>{0x03220311});
    EXPECT_EQ(Written(0x760), std::vector<uint64_t>{0x04440433});
    // Low bytes of MR1, MR2, MR3 and MR11 of rank 0 only.
    EXPECT_EQ(Written(0x43C8), std::vector<uint64_t>{0x44332211});
    EXPECT_EQ(Written(0x43C8 + 0x400), std::vector<uint64_t>{0x44332211});
    EXPECT_EQ(Written(0x43CC), std::vector<uint64_t>{0x1F0000});
    EXPECT_EQ(Written(0x43CC + 0x400), std::vector<uint64_t>{0x1F0000});
    for (uint32_t reg : {0x43A0u, 0x43A4u, 0x43A8u, 0x43ACu, 0x43B8u, 0x860u})
      EXPECT_TRUE(Written(reg).empty()) << std::hex << reg;
  });
}

// ---- FinishControllerSetup on LPDDR3 ----------------------------------------------------------

TEST_F(LateSteps, Lpddr3SetupWidensTheLaneWindowAndTakesTheEndFieldFromTheReceiveEnable) {
  Run(
      {{0, 0, kLpddr3F1}},
      [&](MemInitContext *c) {
        ASSERT_EQ(+c->Results.DramType, DramTypeLpddr3);
        StraightMaps(c);
        SetPassMode(c, PassModeSingle, 1);
        // W bit 25 set: on LPDDR3 the delay window is still programmed here.
        SetOptionBits(c, MC_OFFSET_STEP_ENABLE, 1u << 25);
        ClearOptionBits(c, MC_OFFSET_OPTIONS, (1u << 10) | (1u << 12));
        ChannelState &state = c->Results.ChannelStates[0];
        state.RankMask = 0x3;
        for (int r = 0; r < 4; r++)
          for (int l = 0; l < 9; l++) state.ReceiveEnableDelay[r][l] = 0x40;
        state.ReceiveEnableDelay[1][2] = 0x1C0;  // Q = 7
        state.ReceiveEnableDelay[2][3] = 0x7C0;  // rank 2 is not in the mask
        RegisterShadow &shadow = *c->Shadow;
        shadow.ChannelRegs[0].Lane80 = 0x5;
        shadow.ChannelRegs[0].Lane6C[0] = 1u << 31;  // b = 1
        for (int l = 0; l < 9; l++) shadow.ChannelRegs[0].Lane70[l] = 0x3u | (5u << 13);
        shadow.ChannelRegs[0].Lane70[1] = 30u << 13;
        c->Results.UiPs = 535;  // K = ceil (64 / 535) = 1
        EXPECT_EQ(FinishControllerSetup(c), StepOk);
        EXPECT_EQ(Written(0x3080), std::vector<uint64_t>{0x40000005});
        EXPECT_NE(shadow.ChannelRegs[0].Lane80 & (1u << 30), 0u);
        // T = 2 x 1 + 7 + 15 + 1 = 25; lanes below it are raised to it, lane 1 keeps 30.
        EXPECT_EQ(Written(0x070), std::vector<uint64_t>{0x3u | (25u << 13)});
        EXPECT_EQ(Written(0x270), std::vector<uint64_t>{30u << 13});
        EXPECT_EQ(Written(0x470), std::vector<uint64_t>{0x3u | (25u << 13)});
        EXPECT_EQ((shadow.ChannelRegs[0].Lane70[0] >> 13) & 0x1F, 25u);
        // The command group word gets bit 28 only with the feature option.
        EXPECT_TRUE(Written(0x1810).empty());
      },
      true);
}

TEST_F(LateSteps, EndFieldIsCappedAt31) {
  Run(
      {{0, 0, kLpddr3F1}},
      [&](MemInitContext *c) {
        StraightMaps(c);
        SetPassMode(c, PassModeSingle, 1);
        ChannelState &state = c->Results.ChannelStates[0];
        for (int r = 0; r < 4; r++)
          for (int l = 0; l < 9; l++) state.ReceiveEnableDelay[r][l] = 0x1000;  // Q = 64
        c->Shadow->ChannelRegs[0].Lane70[0] = 0;
        EXPECT_EQ(FinishControllerSetup(c), StepOk);
        EXPECT_EQ((Written(0x070).at(0) >> 13) & 0x1F, 31u);
      },
      true);
}

// Bit 25 of the step-enable word hands the delay window to the turnaround step on DDR3
// and DDR4 only: each lane's 0x6C word is then written once (the mux field), else twice.
struct WindowCase {
  const char *name;
  const char *module;
  bool bit25;
  size_t lane6cWrites;
};

class LateStepsWindow : public LateSteps, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(LateStepsWindow, DelayWindowProgrammedUnlessTheTurnaroundStepDoesIt) {
  const WindowCase &p = GetParam();
  Run(
      {{0, 0, p.module}},
      [&](MemInitContext *c) {
        StraightMaps(c);
        SetPassMode(c, PassModeSingle, 1);
        ClearOptionBits(c, MC_OFFSET_OPTIONS, 1u << 10);
        if (p.bit25)
          SetOptionBits(c, MC_OFFSET_STEP_ENABLE, 1u << 25);
        else
          ClearOptionBits(c, MC_OFFSET_STEP_ENABLE, 1u << 25);
        EXPECT_EQ(FinishControllerSetup(c), StepOk);
        for (uint32_t lane = 0; lane < c->Results.LaneCount; lane++)
          EXPECT_EQ(Written((2 * lane) << 8 | 0x6C).size(), p.lane6cWrites) << lane;
      },
      true);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateStepsWindow,
                         ::testing::Values(WindowCase{"Ddr4Bit25Clear", kDdr4, false, 2},
                                           WindowCase{"Ddr4Bit25Set", kDdr4, true, 1},
                                           WindowCase{"Ddr3Bit25Set", kDdr3, true, 1},
                                           WindowCase{"Lpddr3Bit25Set", kLpddr3F1, true, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Read-latency word -----------------------------------------------------------------------

struct ReadLatencyCase {
  const char *name;
  const char *module;
  UINT8 passMode;
  INT32 pass;
  UINT16 uiPs;
  UINT8 rankMask;   // channel 0
  uint32_t rt;      // 0x4020
  uint32_t wl;      // 0x4278
  uint32_t cf;      // 0x401C
  uint32_t x;       // 0x4030
  uint32_t c4070;   // shadow copy of 0x4070
  uint32_t aux;     // AuxMmioBase offset written
  uint32_t word;
};

class LateStepsReadLatency : public LateSteps, public ::testing::WithParamInterface<ReadLatencyCase> {};

TEST_P(LateStepsReadLatency, WordPerRankAtThePassOffset) {
  const ReadLatencyCase &p = GetParam();
  Run({{0, 0, p.module}}, [&](MemInitContext *c) {
    SetPassMode(c, p.passMode, p.pass);
    SetOptionBits(c, MC_OFFSET_OPTIONS, 1u << 12);
    c->Results.UiPs = p.uiPs;
    c->Results.ChannelStates[0].RankMask = p.rankMask;
    board_.mc().Set(0x4020, 4, p.rt);
    board_.mc().Set(0x4278, 4, p.wl);
    board_.mc().Set(0x401C, 4, p.cf);
    board_.mc().Set(0x4030, 4, p.x);
    // Channel 1's copies must not take part.
    board_.mc().Set(0x4420, 4, 0x7F7F7F7F);
    c->Shadow->ChannelRegs[0].Reg4070 = p.c4070;
    c->Shadow->ChannelRegs[1].Reg4070 = 0xFFFFFFFF;
    ComputeReadLatency(c);
    EXPECT_EQ(AuxWritten(p.aux), std::vector<uint64_t>{p.word});
    EXPECT_TRUE(AuxWritten(p.aux == 0xC94 ? 0xC04 : 0xC94).empty());
    // Without option bit 12 nothing is written.
    ClearOptionBits(c, MC_OFFSET_OPTIONS, 1u << 12);
    board_.machine().ClearLog();
    ComputeReadLatency(c);
    EXPECT_TRUE(AuxWritten(p.aux).empty());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateStepsReadLatency,
    ::testing::Values(
        // DDR3: g = 1, d = 0, s = 1, twl = 5 so g + twl - s = 5 and h = 1; N = 1; tCL 11.
        // Rank 0: 2 (4 - 4 - 1 - 0 - 1 - 11 + 1) + 4 + 50 - 2 = 28; rank 1: -24 + 4 + 5 - 1
        // = -16 = 0xF0 (bit 7 of the roundtrip field dropped); rank 2 absent gives 0.
        ReadLatencyCase{"Ddr3HalfClock", kDdr3, PassModeSingle, 1, 625, 0x3, 50u | (0x85u << 8) | (0x33u << 16),
                        0x80000000u | 2u | (1u << 2), 1u << 2, 0, (11u << 16) | (5u << 21), 0xC94, 0xF01C},
        // LPDDR3 in pass 0 of a two-pass run: g = 3 mod 3 = 0, d = 2, s = 0, N = 2, tCL 14,
        // l = ceil (2500 / 535) = 5: 2 (8 - 4 - 0 - 5 - 0 - 14 + 0) + 4 + 60 - 0 - 2 = 32.
        ReadLatencyCase{"Lpddr3PassZero", kLpddr3F1, PassModeBoth, 0, 535, 0x1, 60, 0, (3u << 2) | (2u << 29),
                        (2u << 24) | (2u << 26), (14u << 16) | (8u << 21), 0xC04, 32},
        // PassMode 1 runs with pass index 0: the word goes to 0xC04. Bits 24-25 of X are 3:
        // N = 1. DDR4: no h. 2 (0 - 0 - 0 - 0 - 16 + 0) + 4 + 40 - 1 - 0 = 11.
        ReadLatencyCase{"Ddr4SinglePassZero", kDdr4, PassModePass0Only, 0, 416, 0x1, 40, 1, 0,
                        (3u << 24) | (5u << 26), (16u << 16) | (5u << 21), 0xC04, 11}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Address ranges --------------------------------------------------------------------------

TEST_F(LateSteps, RemapBitFollowsTheRemapWindowAndTheValidBitIsAlwaysSet) {
  Run({{0, 0, kDdr4}}, [&](MemInitContext *c) {
    MemoryMap &map = c->Results.MemoryMap;
    map.RemapEnabled = 1;
    map.RemapBaseMb = 0x2000;   // 8 GB
    map.TopOfMemoryMb = 0x2800; // 10 GB
    c->Results.AddressRangeCount = 4;
    c->Results.AddressRanges[0] = {0, 2};            // 8 GB: inside
    c->Results.AddressRanges[1] = {0x7FFFFFC0, 2};   // just below 10 GB: inside
    c->Results.AddressRanges[2] = {0x80000000, 0x40000002};  // 10 GB, bit 30 preset: outside, cleared
    c->Results.AddressRanges[3] = {0x1000, 1};       // below the window
    EXPECT_EQ(ProgramAddressRanges(c), 4u);
    EXPECT_EQ(Written(0x50B0), std::vector<uint64_t>{0xC000000200000000ull});
    EXPECT_EQ(Written(0x50B8), std::vector<uint64_t>{0xC00000027FFFFFC0ull});
    EXPECT_EQ(Written(0x50C0), std::vector<uint64_t>{0x8000000280000000ull});
    EXPECT_EQ(Written(0x50C8), std::vector<uint64_t>{0x8000000100001000ull});

    // Without remapping nothing is in the window.
    map.RemapEnabled = 0;
    board_.machine().ClearLog();
    EXPECT_EQ(ProgramAddressRanges(c), 4u);
    EXPECT_EQ(Written(0x50B0), std::vector<uint64_t>{0x8000000200000000ull});
    EXPECT_EQ(Written(0x50B8), std::vector<uint64_t>{0x800000027FFFFFC0ull});
  });
}

TEST_F(LateSteps, DamagedRangeCountProgramsNoMoreThanFourRanges) {
  Run({{0, 0, kDdr4}}, [&](MemInitContext *c) {
    // A restored record whose count was corrupted.
    c->Results.AddressRangeCount = 7;
    for (int i = 0; i < 4; i++) c->Results.AddressRanges[i] = {0x1000u * (i + 1), 0};
    EXPECT_EQ(ProgramAddressRanges(c), 4u);
    EXPECT_EQ(Written(0x50C8).size(), 1u);
    for (uint32_t reg = 0x50D0; reg < 0x50F0; reg += 8) EXPECT_TRUE(Written(reg).empty()) << std::hex << reg;
    c->Results.AddressRangeCount = 0;
    board_.machine().ClearLog();
    EXPECT_EQ(ProgramAddressRanges(c), 0u);
    EXPECT_TRUE(Written(0x50B0).empty());
  });
}

// ---- Address ranges from one boot to the next -----------------------------------------------

// Step ids that run: validation and restore, decode, runtime options, capabilities, the
// memory map, the controller finish, save, image restore, the sequence wait and the final
// step; every training step is left out.
uint32_t LateStepsOnly(uint32_t id) {
  switch (id) {
    case 0: case 1: case 3: case 5: case 6: case 8: case 50: case 53: case 56: case 62: case 66:
      return 0;
    default:
      return 1;
  }
}

// The 64-bit range writes of a boot (a restored register image writes 32-bit halves).
std::vector<uint64_t> RangeWrites(const sim::BootResult &r) {
  std::vector<uint64_t> out;
  for (uint32_t reg = 0x50B0; reg < 0x50D0; reg += 8)
    for (const sim::Access &a : r.machine->Writes(sim::Space::Mmio, sim::kMcRegisterBase + reg))
      if (a.width == 8) out.push_back(a.value);
  return out;
}

bool SawCheckpoint(const sim::BootResult &r, uint16_t code) {
  for (uint16_t c : r.checkpoints)
    if (c == code) return true;
  return false;
}

TEST(LateStepsBoot, RangesChosenOnTheFullBootAreProgrammedAgainFromTheRecord) {
  struct Case {
    const char *name;
    UINT8 count;
    size_t ranges;
  };
  // Count 2 takes the configured pairs; count 6 draws two random ones.
  for (const Case &k : {Case{"Configured", 2, 2}, Case{"Random", 6, 2}}) {
    SCOPED_TRACE(k.name);
    auto shape = [&k](sim::Platform &p) {
      p.stepFilter = [](uint32_t id) -> uint32_t { return LateStepsOnly(id); };
      p.policy().SetU8(MemoryConfigGuid, MC_OFFSET_ADDRESS_COUNT, k.count);
      p.policy().SetU32(MemoryConfigGuid, MC_OFFSET_ADDRESSES, 0x10000);
      p.policy().SetU32(MemoryConfigGuid, MC_OFFSET_ADDRESSES + 8, 0x20000);
    };
    sim::BootSequence sequence;
    sim::BootOptions first;
    first.shape = shape;
    const sim::BootResult a = sequence.Boot(first);
    ASSERT_TRUE(a.memoryInitStatus.has_value());
    EXPECT_EQ(*a.memoryInitStatus, EFI_SUCCESS);
    const std::vector<uint64_t> programmed = RangeWrites(a);
    ASSERT_EQ(programmed.size(), k.ranges);
    for (uint64_t v : programmed) {
      EXPECT_NE(v & (1ull << 63), 0u);
      EXPECT_EQ(v & 0x3F, 0u);
    }
    if (k.count <= 4) {
      EXPECT_EQ(programmed[0] & 0xFFFFFFFFu, 0x10000u);
      EXPECT_EQ(programmed[1] & 0xFFFFFFFFu, 0x20000u);
    }
    const std::vector<uint8_t> record = a.SavedTrainingDataRecord();
    ASSERT_GE(record.size(), SavedTrainingDataSize);
    SavedTrainingData saved;
    std::memcpy(&saved, record.data(), sizeof saved);
    EXPECT_EQ(saved.AddressRangeCount, k.ranges);
    // The marker is the walk's last controller write.
    EXPECT_EQ(a.machine->Peek(sim::Space::Mmio, sim::kMcRegisterBase + 0x5D10, 8), 1u);
    const std::vector<uint32_t> writes = mctest::McOffsets(a.machine->LogEntries(), sim::Dir::Write);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), 0x5D10u);

    // The next boot restores instead of training and programs the very same ranges.
    sim::BootOptions next;
    next.shape = shape;
    const sim::BootResult b = sequence.Boot(next);
    ASSERT_TRUE(SawCheckpoint(b, 0xDD43));
    EXPECT_FALSE(SawCheckpoint(b, 0xDD50));
    EXPECT_EQ(RangeWrites(b), programmed);
  }
}

}  // namespace
