// The DDR I/O set-up step and the DDR I/O reset with its lane overrides, run on the
// simulated board: the real front end and decode step fill the context from built SPD
// images, the early configuration steps run, and then the step runs against the
// simulated controller, its DDR I/O lane registers and its compensation unit.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "mc_board.h"
#include "memory/config/compensation.h"
#include "memory/config/ddr_handshake.h"
#include "memory/config/ddr_io.h"
#include "memory/config/termination.h"
#include "memory/context.h"
#include "memory/core/early_config.h"
#include "memory/step_result.h"
#include "sim/hw/ddr_io.h"
#include "support/spd_builder.h"

namespace {

using mctest::McBoard;
using mctest::McLastWrite;
using mctest::McWriteValues;
using sim::SpdBuilder;
using sim::SpdKind;

constexpr uint32_t kClassB = 0x000506E3;  // a processor of signature 0x506E0 (not class A), stepping 3

sim::SpdBytes Ddr4() { return SpdBuilder(SpdKind::Ddr4).Build(); }
sim::SpdBytes Ddr3() { return SpdBuilder(SpdKind::Ddr3).Build(); }
sim::SpdBytes Lpddr3() { return SpdBuilder(SpdKind::Lpddr3Type0F).Build(); }

// The board with the given modules, decoded, with the early configuration steps run; the
// body sees the live context with an empty access log.
class DdrIoRig : public mctest::SeatedRig {
 public:
  using SeatedRig::SeatedRig;

  void Run(const std::function<void(MemInitContext *)> &body,
           const std::function<void(MemInitContext *)> &prepare = nullptr) {
    SeatedRig::Run(body, [&](MemInitContext *c) {
      EXPECT_EQ(LoadRuntimeOptions(c), StepOk);
      EXPECT_EQ(ApplyControllerCapabilities(c), StepOk);
      if (prepare) prepare(c);
    });
  }
  // The step on the live context; its result must be 0.
  void RunStep(const std::function<void(MemInitContext *)> &prepare = nullptr,
               const std::function<void(MemInitContext *)> &after = nullptr) {
    Run(
        [&](MemInitContext *c) {
          EXPECT_EQ(InitializeDdrIo(c), StepOk);
          if (after) after(c);
        },
        prepare);
  }
  void SetProcessor(uint32_t leaf1Eax) { board_.machine().SetCpuid(1, leaf1Eax, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF); }
  void UseUserVoltage(uint16_t mv) {
    board_.SetConfigU8(MC_OFFSET_TIMING_PROFILE, TimingProfileUser);
    board_.SetConfigU16(MC_OFFSET_USER_VDD_MV, mv);
  }
  uint64_t Last(uint32_t offset) const {
    const auto v = McLastWrite(Log(), offset);
    EXPECT_TRUE(v.has_value()) << std::hex << offset;
    return v.value_or(0);
  }
  uint32_t Lane(unsigned channel, unsigned lane, uint32_t reg) { return mc().ddrIo.Lane(channel, lane, reg); }
};

const TimingSet &ProfileTimings(MemInitContext *c, unsigned channel) {
  return c->Results.ChannelStates[channel].Timings[c->Settings.Config[MC_OFFSET_TIMING_PROFILE]];
}

// ---- what the step leaves ------------------------------------------------------------------

TEST(DdrIoSetUp, LeavesIdentityMasksDefaultsAndShadow) {
  DdrIoRig rig({{0, 0, Ddr4()}, {1, 0, Ddr4()}});
  rig.RunStep(nullptr, [&](MemInitContext *c) {
    const MemInitResults &r = c->Results;
    EXPECT_EQ(+r.HostBridgeDeviceId, sim::kHostBridgeDeviceId);
    EXPECT_EQ(+r.HostBridgeRevisionId, sim::kHostBridgeRevision);
    EXPECT_EQ(+r.UiPs, +r.Tck / 2000);
    EXPECT_EQ(+r.UiPs, 416);  // DDR4-2400
    EXPECT_EQ(+r.ChannelMask, 3);
    EXPECT_EQ(+r.RankMaskAll, 1);
    for (unsigned ch = 0; ch < 2; ch++) {
      const ChannelState &s = r.ChannelStates[ch];
      EXPECT_EQ(+s.ControlRankByte, 1);
      EXPECT_EQ(rig.Last(0x1800 + 0x100 * ch), 1u);
      EXPECT_EQ(rig.Last(0x1C20 + 0x100 * ch), 1u);
      for (unsigned l = 0; l < 9; l++) {
        EXPECT_EQ(+s.ReceiveEnableDelay[0][l], 64);
        EXPECT_EQ(+s.RxStrobeDelayA[0][l], 32);
        EXPECT_EQ(+s.RxStrobeDelayB[0][l], 32);
        EXPECT_EQ(+s.TxDqDelay[0][l], 96);
        EXPECT_EQ(+s.TxStrobeDelay[0][l], 64);
        EXPECT_EQ(+s.TxCode[0][l], 63);
        EXPECT_EQ(+s.WriteBitRecords[0][l][7].Code, 8);
        // Every lane holds the defaults (the receive reference code of a class-A
        // processor is 0).
        EXPECT_EQ(rig.Lane(ch, l, 0x00), 0x02004040u) << ch << " " << l;
        EXPECT_EQ(rig.Lane(ch, l, 0x20), 0x03F08060u);
        EXPECT_EQ(rig.Lane(ch, l, 0x30), 0x88888888u);
        EXPECT_EQ(rig.Lane(ch, l, 0x6C), 0x0FDF8010u | 8u << 10);  // 2400 MT/s: rate code 8
      }
      // Lane 0x70: the stagger over (2 tCL - 6) clocks in the lane order 0, 4, 1, 5, ...
      const RegisterShadow &shadow = *c->Shadow;
      const INT32 span = 2 * ProfileTimings(c, ch).Tcl - 6;
      for (unsigned l = 0; l < 8; l++) {
        const uint32_t stagger = static_cast<uint32_t>(LaneStaggerOrder[l] * span / 8) & 0x1F;
        EXPECT_EQ(+shadow.ChannelRegs[ch].Lane70[l] & 0x1F, stagger) << l;
        EXPECT_EQ(rig.Lane(ch, l, 0x70), +shadow.ChannelRegs[ch].Lane70[l]);
      }
      EXPECT_EQ(+shadow.ChannelRegs[ch].Lane80, 0u);  // 1200 mV, DDR4
      EXPECT_EQ(+shadow.ChannelRegs[ch].Lane6C[0], 0x0FDF8010u | 8u << 10);
    }
    const RegisterShadow &shadow = *c->Shadow;
    EXPECT_EQ(+shadow.VrefWord, 0x3E00000u);
    EXPECT_EQ(rig.Lane(0, 0, 0x84), 0x3E00000u);
    EXPECT_EQ(+shadow.Reg2008, rig.Last(0x2008));
    EXPECT_EQ(+shadow.CompTargets[2], rig.Last(CompSlewCodeRegister));
    EXPECT_EQ(rig.Last(0x2008) & 0x900716, 0x900716u);  // bits 10 and 20 of the start word, then the fixed bits
    // 0x3A20 is read back: the bits beside 24-26 keep their power-on value.
    EXPECT_EQ(rig.Last(0x3A20), (sim::DdrIo::kPowerOnIoConfig & ~(7u << 24)) | 6u << 24);
    // The compensation unit ran and its codes are in the registers.
    EXPECT_GT(+rig.mc().comp.cycles, 9u);
    const uint32_t rx = rig.mc().Get(CompCodes1Register, 4) & 0x3F;
    EXPECT_GE(rx, 16u);
    EXPECT_LE(rx, 48u);
  });
}

// The supply voltage decides the reference words, the high-voltage bits and 0x3A1C. At
// 1900 mV with a 950 mV DDR I/O the second quotient of 0x3A1C has no divisor, and with an
// 850 mV DDR I/O a negative one: both take 127.
TEST(DdrIoSetUp, SupplyVoltageWords) {
  struct Case {
    uint16_t vddMv;
    bool lowIo;
    uint32_t vrefWord;
    uint32_t a, b;  // quotients of 0x3A1C with N = 100 x (50000 / 416) = 12000
    uint32_t reg58A4;
  } cases[] = {
      {1200, false, 0x518154, 48, 17, 7},
      {1350, false, 0x4D8164, 30, 21, 1},
      {1500, false, 0x4D8172, 21, 30, 0},
      {1900, false, 0x49818C, 12, 127, 0},
      {1900, true, 0x49818C, 12, 127, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.vddMv << " mV, low I/O " << k.lowIo);
    DdrIoRig rig({{0, 0, Ddr4()}, {1, 0, Ddr4()}});
    rig.UseUserVoltage(k.vddMv);
    if (k.lowIo) rig.board().hw().link->Set(sim::kLinkIoVoltageRegister, 4, 0);
    rig.RunStep(nullptr, [&](MemInitContext *c) {
      EXPECT_EQ(+c->Settings.IoVoltageMv, k.lowIo ? 850 : 950);
      EXPECT_EQ(rig.Last(0x3678), k.vrefWord);
      EXPECT_EQ(rig.Last(0x3A24), k.vrefWord);
      EXPECT_EQ(rig.Last(0x3A1C), (k.b << 7 | k.a) << 17 | (k.vrefWord & 0x3F) | 0xE7C0);
      const uint32_t hv = k.vddMv > 1350 ? 1 : 0;
      EXPECT_EQ(rig.Last(0x3680), hv << 19);
      EXPECT_EQ(rig.Last(0x3684), hv << 26 | 0x3E00000);
      EXPECT_EQ(+c->Shadow->CompTargets[1] >> 25 & 0xF, (hv | 0xC) | (k.vddMv <= 1200 ? 2u : 0u));
      EXPECT_EQ(rig.Last(0x58A4), k.reg58A4);
    });
  }
}

TEST(DdrIoSetUp, WriteLatencyRaisedOnlyOnTwoDimmChannels) {
  DdrIoRig rig({{0, 0, Ddr3()}, {0, 1, Ddr3()}, {1, 0, Ddr3()}});
  rig.RunStep(
      [](MemInitContext *c) {
        for (unsigned ch = 0; ch < 2; ch++) {
          TimingSet &t = c->Results.ChannelStates[ch].Timings[TimingProfileSpd];
          t.Tcl = 11;
          t.Tcwl = 6;
        }
      },
      [](MemInitContext *c) {
        ASSERT_EQ(+c->Results.ChannelStates[0].DimmCount, 2u);
        ASSERT_EQ(+c->Results.ChannelStates[1].DimmCount, 1u);
        EXPECT_EQ(+ProfileTimings(c, 0).Tcwl, 7);
        EXPECT_EQ(+ProfileTimings(c, 1).Tcwl, 6);
        EXPECT_EQ(+ProfileTimings(c, 0).Tcl, 11);
      });
}

// Rate code of lane 0x6C and bit 29 of lane 0x70 by data rate (the clock is left as it is:
// the step filter skips its programming).
TEST(DdrIoSetUp, RateCodeAndLowRateBit) {
  struct Case {
    uint32_t rate;
    uint32_t code;
    bool lowRate;
  } cases[] = {{1067, 15, true}, {1333, 13, true}, {1599, 13, true}, {1600, 10, false}, {1866, 10, false},
               {1867, 8, false}, {2400, 8, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.rate);
    DdrIoRig rig({{0, 0, Ddr4()}});
    rig.board().platform().stepFilter = [](uint32_t id) { return id == 67 ? 1u : 0u; };
    rig.RunStep([&](MemInitContext *c) { c->Results.DataRate = k.rate; },
                [&](MemInitContext *c) {
                  EXPECT_EQ(rig.mc().clockRequests, 0u);
                  EXPECT_EQ(rig.Last(0x366C), 0x0FDF8010u | k.code << 10);
                  EXPECT_EQ((c->Shadow->ChannelRegs[0].Lane70[0] >> 29) & 1, k.lowRate ? 1u : 0u);
                });
  }
}

// A class-A processor gets the lane words on an absent channel as well.
TEST(DdrIoSetUp, LaneWordsOfAnAbsentChannelOnlyOnClassA) {
  for (const bool classA : {true, false}) {
    SCOPED_TRACE(classA);
    DdrIoRig rig({{0, 0, Ddr4()}});
    if (!classA) rig.SetProcessor(kClassB);
    rig.RunStep(nullptr, [&](MemInitContext *c) {
      ASSERT_EQ(+c->Settings.CpuClassA, classA ? 1 : 0);
      EXPECT_EQ(McWriteValues(rig.Log(), 0x0170).size(), classA ? 1u : 0u);  // channel 1, lane 0
      EXPECT_EQ(McWriteValues(rig.Log(), 0x0070).size(), 1u);
      EXPECT_EQ(rig.Last(0x1800 + 0x100), 0u);
      EXPECT_EQ(+c->Results.ChannelMask, 1);
    });
  }
}

// LPDDR3: the clock and control blocks follow the board's lane masks and the chip-select
// map; the LPDDR3 bits of 0x2008, lane 0x80 and lane 0x6C.
TEST(DdrIoSetUp, Lpddr3Blocks) {
  DdrIoRig rig({{0, 0, Lpddr3()}, {1, 0, Lpddr3()}});
  rig.board().SetConfigU8(MC_OFFSET_LPDDR3_CS_MAP, 0x5A);
  rig.board().SetConfigU8(MC_OFFSET_LPDDR3_IO_BYTE, 5);
  rig.board().platform().channelRecords[12 + 1] = 0x0F;  // channel 1: clock field 1 serves lanes 0-3
  rig.RunStep(nullptr, [&](MemInitContext *c) {
    ASSERT_EQ(+c->Results.DramType, DramTypeLpddr3);
    ASSERT_EQ(+c->Results.ChannelStates[0].RankMask, 3);
    EXPECT_EQ(rig.Last(0x1800), 1u);          // only clock field 0 has lanes
    EXPECT_EQ(rig.Last(0x1800 + 0x100), 3u);
    EXPECT_EQ(rig.Last(0x1220), 0xFu);         // both ranks present: every field
    EXPECT_EQ(rig.Last(0x2008) & 0x000FF800, 0x5Au << 12 | 1u << 11);
    EXPECT_EQ(rig.Last(0x3680), 1u << 28 | 1u << 31);
    EXPECT_EQ(rig.Last(0x366C) >> 28 & 7, 5u);
    EXPECT_EQ(rig.Last(0x1208), 96u | 96u << 7);
  });
}

// With the first DIMM's second rank absent, LPDDR3 control fields whose chip-select map bit
// names rank 1 stay off.
TEST(DdrIoSetUp, Lpddr3ControlFieldsFollowTheRanks) {
  DdrIoRig rig({{0, 0, SpdBuilder(SpdKind::Lpddr3Type0F).Organization(32, 1).Build()}});
  rig.board().SetConfigU8(MC_OFFSET_LPDDR3_CS_MAP, 0x0A);  // channel 0: fields 1 and 3 take rank 1
  rig.RunStep(nullptr, [&](MemInitContext *c) {
    ASSERT_EQ(+c->Results.ChannelStates[0].RankMask, 1);
    EXPECT_EQ(rig.Last(0x1220), 0x5u);
    EXPECT_EQ(+c->Results.ChannelStates[0].ControlRankByte, 0x5);
  });
}

// On DDR4 the host receive reference comes from the board's termination table on every
// path: the mode-register copies it would otherwise read are not built yet.
TEST(DdrIoSetUp, ReceiveReferenceFromTheBoardTable) {
  DdrIoRig rig({{0, 0, Ddr4()}, {0, 1, Ddr4()}});
  rig.SetProcessor(kClassB);
  rig.RunStep(nullptr, [&](MemInitContext *c) {
    const INT8 fromStep = c->Results.ChannelStates[0].RxVrefCode[0];
    SetHostRxVrefAllChannels(c, 0);
    const INT8 fromCopies = c->Results.ChannelStates[0].RxVrefCode[0];
    SetHostRxVrefAllChannels(c, 1);
    EXPECT_NE(fromCopies, +c->Results.ChannelStates[0].RxVrefCode[0]) << "the two sources must differ here";
    EXPECT_EQ(fromStep, +c->Results.ChannelStates[0].RxVrefCode[0]);
    EXPECT_NE(fromStep, 0);
  });
}

// The lane 0x8C writes by bit 7 of the option word, in order.
TEST(DdrIoSetUp, Lane8CWrites) {
  for (const bool bit7 : {false, true}) {
    SCOPED_TRACE(bit7);
    DdrIoRig rig({{0, 0, Ddr4()}});
    if (bit7) rig.board().SetConfigU32(MC_OFFSET_OPTIONS, MC_OPTION_FAST_BOOT | 1u << 7);
    rig.RunStep(nullptr, [&](MemInitContext *) {
      std::vector<std::pair<uint32_t, uint64_t>> got;
      for (const sim::Access &a : rig.Log())
        if (a.dir == sim::Dir::Write && mctest::IsMcAccess(a) && ((a.address - McBoard::McAddr(0)) & 0xF0FF) == 0x8C)
          got.push_back({a.address - McBoard::McAddr(0), a.value});
      const uint64_t p = 0x10000;  // option word 0x44 bit 2, set by the intake
      const std::vector<std::pair<uint32_t, uint64_t>> clear = {
          {0x0D8C, 0xC0}, {0x0C8C, 0xC0}, {0x058C, 0x80}, {0x048C, 0x80},
          {0x078C, 0x80}, {0x068C, 0x80}, {0x038C, p},    {0x088C, p}};
      const std::vector<std::pair<uint32_t, uint64_t>> set = {
          {0x0D8C, 0xC0}, {0x058C, 0xC0}, {0x098C, 0x80}, {0x018C, 0x80},
          {0x0B8C, 0x80}, {0x038C, 0x80}, {0x0A8C, p},    {0x048C, p}};
      EXPECT_EQ(got, bit7 ? set : clear);
      EXPECT_EQ(rig.Last(0x3920), p);
    });
  }
}

// The clock failure is the only failure of the step.
TEST(DdrIoSetUp, ClockFailureEndsTheStep) {
  DdrIoRig rig({{0, 0, Ddr4()}});
  rig.mc().ddrReadyStuckLow = true;
  rig.Run([&](MemInitContext *c) {
    EXPECT_EQ(InitializeDdrIo(c), StepHandshakeTimeout);
    EXPECT_TRUE(McWriteValues(rig.Log(), 0x2008).empty());
  });
}

// ---- the slew codes of class-A processors --------------------------------------------------

// ProgramCompSlewCodes: a DRAM supply above twice the I/O supply makes the second estimate
// negative; its field then takes code 0 instead of spilling into the neighbouring bits.
TEST(DdrIoSetUp, SlewCodesStayInTheirFields) {
  struct Case {
    uint16_t vddMv;
    bool lowIo;
  } cases[] = {{1200, false}, {1900, false}, {1900, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.vddMv);
    DdrIoRig rig({{1, 0, Ddr4()}});  // only channel 1: the estimate uses its rank 0, lane 0
    rig.UseUserVoltage(k.vddMv);
    if (k.lowIo) rig.board().hw().link->Set(sim::kLinkIoVoltageRegister, 4, 0);
    rig.RunStep(nullptr, [&](MemInitContext *c) {
      const uint32_t word = c->Shadow->CompTargets[2];
      EXPECT_EQ(word & ~0x1FF00u, 0x00860002u);  // class A on DDR4: bit 1, not bit 0
      const uint32_t a = (word >> 8) & 0xF, b = (word >> 12) & 0x1F;
      EXPECT_GT(a, 0u);
      if (k.lowIo)
        EXPECT_EQ(b, 0u);
      else
        EXPECT_GT(b, 0u);
      EXPECT_EQ(rig.Last(CompSlewCodeRegister), word);
    });
  }
}

// ---- DDR I/O reset and its lane overrides -----------------------------------------------------

TEST(PickCompCodePair, NearestPairOfSteps) {
  struct Case {
    INT32 target;
    UINT8 pair;
  } cases[] = {{0, 0}, {500, 36}, {250, 4}, {-250, 9}, {187, 46}, {-1200, 9}, {5000, 0}};
  for (const Case &k : cases) {
    EXPECT_EQ(PickCompCodePair(k.target), k.pair) << k.target;
  }
}

// Every override mode returns the reset's result and puts back every register it changed,
// also when the reset times out; during the reset the overrides are in force.
TEST(DdrIoReset, OverridesHeldAroundTheResetAndPutBack) {
  struct Case {
    int mode;  // -1: plain ResetDdrIo
    bool stuck;
  } cases[] = {{-1, false}, {-1, true}, {LaneOverrideClearOffsets, false}, {LaneOverrideClearOffsets, true},
               {LaneOverrideHold80, false}, {LaneOverrideHold80, true}, {5, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << k.mode << " stuck " << k.stuck);
    DdrIoRig rig({{0, 0, Ddr4()}, {1, 0, Ddr4()}});
    rig.Run([&](MemInitContext *c) {
      ASSERT_EQ(InitializeDdrIo(c), StepOk);
      sim::MemoryController &mc = rig.mc();
      // Distinct lane values, bit 24 of 0x80 set everywhere.
      for (unsigned ch = 0; ch < 2; ch++)
        for (unsigned l = 0; l < 9; l++) {
          const uint32_t base = sim::DdrIo::LaneBase(ch, l);
          mc.Write(base + 0x44, 4, 0x0000A03Fu + 0x100 * l + ch);
          mc.Write(base + 0x68, 4, 0x0003F000u | (l << 2) | ch);
          mc.Write(base + 0x80, 4, 0x01000000u | (rig.Lane(ch, l, 0x80) & 0xFFFFFFu));
        }
      const uint32_t cached2008 = c->Shadow->Reg2008;
      std::vector<uint32_t> before;
      for (unsigned ch = 0; ch < 2; ch++)
        for (unsigned l = 0; l < 9; l++)
          for (uint32_t reg : {0x44u, 0x68u, 0x80u}) before.push_back(rig.Lane(ch, l, reg));
      // What the lanes hold when the reset is started.
      bool seen = false, held = true;
      rig.board().machine().SetObserver([&](const sim::Access &a) {
        if (a.dir != sim::Dir::Write || a.address != McBoard::McAddr(DdrIoResetRegister) || !(a.value & DdrIoResetBit))
          return;
        seen = true;
        for (unsigned ch = 0; ch < 2; ch++)
          for (unsigned l = 0; l < c->Results.LaneCount; l++) {
            if (k.mode == LaneOverrideClearOffsets) {
              held &= (rig.Lane(ch, l, 0x44) & 0x3F) == 0 && (rig.Lane(ch, l, 0x68) & 0x1F000) == 0;
              held &= mc.Get(0x2008, 4) == (cached2008 | 0x800020u);
            } else if (k.mode == LaneOverrideHold80) {
              held &= (rig.Lane(ch, l, 0x80) & (1u << 24)) == 0;
            }
          }
      });
      mc.ddrIoReset.stuck = k.stuck;
      const UINT32 result = k.mode < 0 ? ResetDdrIo(c) : ResetDdrIoWithLaneOverrides(c, static_cast<UINT8>(k.mode));
      rig.board().machine().SetObserver(nullptr);
      EXPECT_EQ(result, k.stuck ? StepHandshakeTimeout : StepOk);
      EXPECT_TRUE(seen);
      EXPECT_TRUE(held);
      std::vector<uint32_t> after;
      for (unsigned ch = 0; ch < 2; ch++)
        for (unsigned l = 0; l < 9; l++)
          for (uint32_t reg : {0x44u, 0x68u, 0x80u}) after.push_back(rig.Lane(ch, l, reg));
      if (k.mode == LaneOverrideHold80) {
        // The channel broadcast puts lane 0's value back into every lane.
        for (unsigned ch = 0; ch < 2; ch++)
          for (unsigned l = 0; l < 9; l++) {
            EXPECT_EQ(rig.Lane(ch, l, 0x80), before[(ch * 9) * 3 + 2]);
          }
      } else {
        EXPECT_EQ(after, before);
      }
      EXPECT_EQ(mc.Get(0x2008, 4), k.mode == LaneOverrideClearOffsets ? cached2008 : mc.Get(0x2008, 4));
    });
  }
}

}  // namespace
