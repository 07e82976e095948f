// Entry 10, the sense-amplifier offset step: against the eye's receiver comparators (every
// per-bit code on its bit's balance point) and against scripted comparator outputs (the
// receive-voltage field and the per-bit code rules).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "eye_rig.h"
#include "memory/config/param_write.h"
#include "memory/training/steps/sense_amp_offset.h"

namespace {

using eyetest::EyeRig;
using mctest::Seat;

constexpr uint32_t kClassB = 0x000906EA;  // a processor outside class A

struct Board {
  const char *name;
  std::vector<Seat> seats;
  uint32_t cpuid;
};

TEST(SenseAmpOffsetEye, EveryCodeSitsOnItsComparatorsBalance) {
  const sim::SpdBytes lpddr3 = sim::SpdBuilder(sim::SpdKind::Lpddr3Type0F).Build();
  const Board boards[] = {{"DDR4 class A", eyetest::TwoDdr4(), sim::kCpuidLeaf1Eax},
                          {"DDR4", eyetest::TwoDdr4(), kClassB},
                          {"DDR3", eyetest::TwoDdr3(), kClassB},
                          {"LPDDR3", {Seat(0, 0, lpddr3), Seat(1, 0, lpddr3)}, sim::kCpuidLeaf1Eax}};
  for (const Board &board : boards)
    for (uint64_t seed : eyetest::kEyeSeeds) {
      EyeRig rig(board.seats, seed);
      rig.board().machine().SetCpuid(1, board.cpuid, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF);
      size_t records = 0;
      rig.Run([&](MemInitContext *c) {
        ASSERT_EQ(TrainSenseAmpOffsetStep(c), StepOk);
        for (const sim::EyeFit &f : rig.eye().Fit()) {
          if (f.quantity != "receiver_offset") continue;
          records++;
          EXPECT_LE(std::fabs(f.position - f.centre), 1.0)
              << board.name << " seed " << seed << " channel " << f.channel << " rank " << f.rank << " lane " << f.lane
              << " bit " << f.bit << " at " << f.position << " centre " << f.centre;
        }
      });
      EXPECT_GE(records, 2u * 8 * 9) << board.name;
    }
}

// The comparators answer as a script says: bit b of lane l reads Script(l, b, offset, code)
// when the channel broadcast copy of 0x80 is written with its sampling bit.
class ScriptedComparators : public mctest::SeatedRig {
 public:
  using Script = std::function<bool(unsigned lane, unsigned bit, int offset, unsigned code)>;
  ScriptedComparators(const std::vector<Seat> &seats, Script script) : SeatedRig(seats), script_(std::move(script)) {
    mc().eye = nullptr;
    board_.machine().SetCpuid(1, kClassB, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF);
  }
  void Arm() {
    board_.machine().SetObserver([this](const sim::Access &a) {
      if (a.dir != sim::Dir::Write || a.space != sim::Space::Mmio) return;
      const uint32_t off = a.address - mctest::McBoard::McAddr(0);
      if (off == 0x367C) offset_ = static_cast<int8_t>(static_cast<uint8_t>(a.value >> 24) << 1) >> 1;
      if (off == 0x3650) code_ = a.value & 0xF;
      if ((off != 0x3080 && off != 0x3180) || (a.value & (1u << 3)) == 0) return;
      const unsigned ch = (off >> 8) & 1;
      for (unsigned l = 0; l < 9; l++) {
        const uint32_t lane = (ch + 2 * l) << 8;
        uint32_t out = 0;
        for (unsigned b = 0; b < 9; b++) {
          const unsigned code = b < 8 ? code_ : (static_cast<uint32_t>(mc().Get(lane | 0x70, 4)) >> 9) & 0xF;
          if (script_(l, b, offset_, code)) out |= 1u << b;
        }
        mc().Set(lane | 0x60, 4, out);
      }
    });
  }

 private:
  Script script_;
  int offset_ = 0;
  unsigned code_ = 8;
};

TEST(SenseAmpOffsetScripted, ReceiveFieldFromTheBestScoreRange) {
  // Lane 0 scores best (every bit 1 at code 1, 0 at code 15) for offsets -3..+6: the middle
  // m = 1 gives the field (1 + 1) / 2 = 1. Lane 1's best range -8..-5 (m = -7) gives -4.
  ScriptedComparators rig(eyetest::TwoDdr3(), [](unsigned l, unsigned, int o, unsigned code) {
    if (code == 1) return true;
    if (code == 15) return l == 0 ? !(o >= -3 && o <= 6) : !(o >= -8 && o <= -5);
    return code < 8;
  });
  rig.Run(
      [&](MemInitContext *c) {
        rig.Arm();
        ASSERT_EQ(TrainSenseAmpOffsetStep(c), StepOk);
        EXPECT_EQ(+c->Results.ChannelStates[0].RxVrefCode[0], 1);
        EXPECT_EQ(+c->Results.ChannelStates[0].RxVrefCode[1], -4);
        // The receive words of the rank carry the field in bits 26-31.
        EXPECT_EQ((rig.mc().Get(0x0000, 4) >> 26) & 0x3F, 1u);
        EXPECT_EQ((rig.mc().Get(0x0200, 4) >> 26) & 0x3F, 0x3Cu);
      },
      eyetest::PrepareLanes);
}

TEST(SenseAmpOffsetScripted, PerBitCodeRules) {
  // Bit 0 always reads 1 (code 15), bit 1 always 0 (code 0), bit 2 reads 1 up to code 5
  // (first 0 at 6, last 1 at 5: code 5), bit 3 is noisy (1 at 3, 0 at 4, 1 at 9: (4 + 9) / 2);
  // the extra bit flips at 11 and keeps its code in lane register 0x70 bits 9-12.
  ScriptedComparators rig(eyetest::TwoDdr3(), [](unsigned, unsigned b, int, unsigned code) {
    switch (b) {
      case 0: return true;
      case 1: return false;
      case 2: return code <= 5;
      case 3: return code <= 3 || code == 9;
      case 8: return code <= 10;
      default: return code < 8;
    }
  });
  rig.Run(
      [&](MemInitContext *c) {
        rig.Arm();
        ASSERT_EQ(TrainSenseAmpOffsetStep(c), StepOk);
        const ChannelState &s = c->Results.ChannelStates[1];
        const UINT8 expected[8] = {15, 0, 5, 6, 7, 7, 7, 7};
        for (UINT32 r = 0; r < 4; r++)
          for (UINT32 b = 0; b < 8; b++) EXPECT_EQ(+s.ReceiverBitRecords[r][4][b].Code, expected[b]) << r << " " << b;
        uint32_t word = 0;
        for (UINT32 b = 0; b < 8; b++) word |= uint32_t(expected[b]) << (4 * b);
        for (UINT32 r = 0; r < 4; r++) EXPECT_EQ(rig.mc().Get(((1 + 2 * 4) << 8) | (0x50 + 4 * r), 4), word) << r;
        EXPECT_EQ((c->Shadow->ChannelRegs[1].Lane70[4] >> 9) & 0xF, 10u);
        EXPECT_EQ((rig.mc().Get(((1 + 2 * 4) << 8) | 0x70, 4) >> 9) & 0xF, 10u) << "written back in normal mode";
        EXPECT_EQ(rig.mc().Get(((1 + 2 * 4) << 8) | 0x70, 4) & 0x60, 0u) << "sampling mode off";
      },
      eyetest::PrepareLanes);
}

}  // namespace
