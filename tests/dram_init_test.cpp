// DRAM reset and JEDEC initialisation on the simulated board with its DRAM devices seated:
// the real front end and decode step, the early configuration steps and the memory clock
// run first (as the walk would have them), then the steps under test; the devices check
// the power-up and initialisation order in virtual time and hold what they were sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dram_rig.h"
#include "mc_board.h"
#include "memory/config/ddr_handshake.h"
#include "memory/config/dram_commands.h"
#include "memory/config/dram_init.h"
#include "memory/config/mode_registers.h"
#include "memory/memory_config.h"
#include "sim/hw/dram_devices.h"
#include "support/spd_builder.h"

namespace {

using mctest::Seat;
using sim::SpdBuilder;
using sim::SpdKind;
using sim::SpdTiming;

// The rig logs reset edges in picoseconds, so a bound in microseconds is multiplied by this: 200
// us becomes 200000000.
constexpr uint64_t kUs = 1000000;  // ps

// Byte 131 marks the module as mirrored. That matters only for an odd rank, so the single-rank
// default behaves the same with it set.
sim::SpdBytes Ddr4(unsigned ranks = 1) { return SpdBuilder(SpdKind::Ddr4).Organization(8, ranks).Byte(131, 1).Build(); }
// A minimum clock period of 750 ps gives 2 / 0.75 ns = 2666.7 MT/s, which the results round to
// 2667.
sim::SpdBytes Ddr4At2666() {
  return SpdBuilder(SpdKind::Ddr4).Time(SpdTiming::TckMin, 750).CasLatencies({10, 12, 14, 16, 17, 18, 19, 20}).Build();
}
sim::SpdBytes Ddr3() { return SpdBuilder(SpdKind::Ddr3).Organization(8, 2).Byte(63, 1).Build(); }
// The tests below count on two ranks per channel from this module.
sim::SpdBytes Lpddr3() { return SpdBuilder(SpdKind::Lpddr3Type0F).Build(); }

using dramtest::Describe;
using dramtest::Rig;

// Every present rank holds, as received, the words the builders left in its RankState.
void ExpectDevicesHoldTheWords(Rig &rig, MemInitContext *c) {
  sim::DramDevices *dram = rig.dram;
  for (unsigned ch = 0; ch < 2; ch++) {
    for (unsigned rank = 0; rank < 4; rank++) {
      // RankMask has one bit per physical rank of the channel. Absent ranks are skipped, so a
      // channel with an empty mask passes with nothing compared.
      if (((c->Results.ChannelStates[ch].RankMask >> rank) & 1) == 0) continue;
      SCOPED_TRACE("ch" + std::to_string(ch) + " rank" + std::to_string(rank));
      // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
      ASSERT_NE(dram->Geometry(ch, rank), nullptr);
      EXPECT_TRUE(dram->Initialised(ch, rank));
      // Two ranks per DIMM: rank 3 is found in Dimms[1].Ranks[1].
      const RankState &words = c->Results.ChannelStates[ch].Dimms[rank / 2].Ranks[rank & 1];
      if (c->Results.DramType == DramTypeLpddr3) {
        // The unary plus hands gtest a promoted copy, so it need not bind a reference to the field
        // and prints a number rather than a character.
        for (unsigned mr : {1u, 2u, 3u}) EXPECT_EQ(dram->ModeRegister(ch, rank, mr), +words.ModeRegister[mr]) << mr;
        EXPECT_EQ(dram->ModeRegister(ch, rank, 11), +words.ModeRegisterExtra);
        // MR10 has no word in RankState. The device must simply have received the calibration
        // command, 0xFF.
        EXPECT_EQ(dram->ModeRegister(ch, rank, 10), 0xFF);
        continue;
      }
      // MR3 is left out here because its expected value depends on the type: the stored word for
      // DDR4, plain 0 for DDR3.
      for (unsigned mr : {0u, 1u, 2u, 4u, 5u, 6u}) {
        if (c->Results.DramType == DramTypeDdr3 && mr > 3) continue;
        EXPECT_EQ(dram->ModeRegister(ch, rank, mr), +words.ModeRegister[mr]) << "MR" << mr;
      }
      if (c->Results.DramType == DramTypeDdr4) {
        EXPECT_EQ(dram->ModeRegister(ch, rank, 3), +words.ModeRegister[3]);
        for (unsigned lane = 0; lane < c->Results.LaneCount; lane++) {
          // Bit 7 of the MR6 word switches training on and the low seven bits are the VrefDQ
          // setting, so 0x95 would compare as 0x15. Each lane has its own word, since the devices
          // of a rank may be trained to different values.
          EXPECT_EQ(dram->VrefDq(ch, rank, lane), words.DeviceMr6[lane] & 0x7F) << "lane " << lane;
          // Training mode has to be off again when the sequence ends, whatever value it left
          // behind.
          EXPECT_FALSE(dram->VrefDqTraining(ch, rank, lane));
        }
      } else {
        EXPECT_EQ(dram->ModeRegister(ch, rank, 3), 0);
      }
    }
  }
}

// ---- JEDEC order ----------------------------------------------------------------------------

TEST(DramInit, EachTypeInitialisesInJedecOrderAndTheDevicesHoldTheComputedWords) {
  struct Case {
    const char *name;
    std::vector<Seat> seats;
    uint16_t maxRate;  // configured limit, 0 none
    uint32_t dataRate;
    uint16_t mr3WriteLatency;  // DDR4 MR3 A10:A9
    uint16_t mr6TccdL;         // DDR4 MR6 A12:A10
  };
  // The rate is the lower of what the modules allow and the configured limit: DDR3 stays at 1600
  // under a limit of 2400, and with no limit the 750 ps module reaches 2667. The last two columns
  // are register codes, not clock counts, and are compared for DDR4 only.
  const Case cases[] = {
      {"DDR4-2400, dual rank mirrored", {{0, 0, Ddr4(2)}, {1, 0, Ddr4(2)}}, 2400, 2400, 1, 2},
      {"DDR4-2666", {{0, 0, Ddr4At2666()}}, 0, 2667, 2, 3},
      {"DDR3-1600, dual rank mirrored", {{0, 0, Ddr3()}}, 2400, 1600, 0, 0},
      {"LPDDR3-1867 on both channels", {{0, 0, Lpddr3()}, {1, 0, Lpddr3()}}, 2400, 1867, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    // Has to be set before Run, because the data rate is already settled when the body starts.
    rig.board.SetConfigU16(MC_OFFSET_MAX_DATA_RATE, k.maxRate);
    rig.Run(k.seats, [&](MemInitContext *c) {
      EXPECT_EQ(+c->Results.DataRate, k.dataRate);
      EXPECT_EQ(InitializeDram(c), StepOk);
      // LPDDR3 before command/address training gets only its reset; the mode registers
      // follow in their own step.
      if (c->Results.DramType == DramTypeLpddr3) {
        for (unsigned rank = 0; rank < 2; rank++) {
          EXPECT_EQ(rig.dram->ModeRegister(0, rank, 63), 0xFC);
          // A register that was never written reads back as an empty optional, which keeps it
          // apart from one written with 0.
          EXPECT_FALSE(rig.dram->ModeRegister(0, rank, 2).has_value());
        }
        EXPECT_EQ(WriteLpddr3ModeRegs(c), StepOk);
      }
      EXPECT_EQ(+c->Results.ModeRegisterWordsValid, 1);
      EXPECT_EQ(+c->Results.FirstDramInitDone, 1);
      ExpectDevicesHoldTheWords(rig, c);
      if (c->Results.DramType == DramTypeDdr4) {
        EXPECT_EQ((*rig.dram->ModeRegister(0, 0, 3) >> 9) & 3, k.mr3WriteLatency);
        EXPECT_EQ((*rig.dram->ModeRegister(0, 0, 6) >> 10) & 7, k.mr6TccdL);
      }
      // A re-initialisation reissues the stored words.
      EXPECT_EQ(InitializeDram(c), StepOk);
      // The training flag is still clear, so the second InitializeDram again stops after the
      // LPDDR3 reset and the mode registers need their own step once more.
      if (c->Results.DramType == DramTypeLpddr3) {
        EXPECT_EQ(WriteLpddr3ModeRegs(c), StepOk);
      }
      ExpectDevicesHoldTheWords(rig, c);
    });
    // Read after Run, so a breach in either the first or the repeated initialisation fails the
    // case.
    EXPECT_TRUE(rig.dram->Violations().empty()) << Describe(rig.dram->Violations());
  }
}

TEST(DramInit, ResetHoldIs200UsFirstWithTheSupplySettleAddedAndThen1Us) {
  struct Case {
    uint32_t boardMv;  // the supply before the reset
    uint32_t settleUs;
    uint64_t firstHoldUs;
  };
  // The second case starts at 1350 mV and must drop to 1200 mV, so its first hold is 200 + 50 =
  // 250 us. The first case already has the right supply and no settle time.
  for (const Case &k : {Case{1200, 0, 200}, Case{1350, 50, 250}}) {
    Rig rig;
    rig.board.platform().dimmVoltageMv = k.boardMv;
    rig.board.SetConfigU32(MC_OFFSET_VOLTAGE_SETTLE, k.settleUs);
    rig.Run({{0, 0, Ddr4()}}, [&](MemInitContext *c) {
      EXPECT_EQ(InitializeDram(c), StepOk);
      EXPECT_EQ(InitializeDram(c), StepOk);
      EXPECT_EQ(rig.board.platform().dimmVoltageMv, 1200u);  // the profile's supply, set while in reset
    });
    const auto &levels = rig.board.platform().dramResetLevels;
    const auto &times = rig.board.platform().dramResetTimesPs;
    // Each initialisation logs released, asserted, released, so two of them give six entries. The
    // hold runs from entry 1 to 2 the first time and from 4 to 5 the second. The ASSERT also
    // guards the indexing below.
    ASSERT_EQ(levels, (std::vector<uint32_t>{1, 0, 1, 1, 0, 1}));
    const uint64_t first = times[2] - times[1];
    const uint64_t again = times[5] - times[4];
    EXPECT_GE(first, k.firstHoldUs * kUs);
    // The upper bounds leave less than 1 us of slack, so a settle time added twice, or repeated on
    // the second reset, would fail.
    EXPECT_LT(first, (k.firstHoldUs + 1) * kUs);
    EXPECT_GE(again, 1 * kUs);
    EXPECT_LT(again, 2 * kUs);
    EXPECT_TRUE(rig.dram->Violations().empty()) << Describe(rig.dram->Violations());
  }
}

TEST(DramInit, DdrIoHandshakeTimeOutsReturn18SendNothingAndMarkTheWordsValid) {
  for (int which = 0; which < 2; which++) {
    Rig rig;
    // The fault is planted inside the body so that the preparatory steps still run against a
    // working controller.
    rig.Run({{0, 0, Ddr4()}}, [&](MemInitContext *c) {
      if (which == 0) rig.board.mc().ddrIoReset.stuck = true;
      if (which == 1) rig.board.mc().ddrReadyStuckLow = true;
      EXPECT_EQ(InitializeDram(c), StepHandshakeTimeout);
      EXPECT_EQ(+c->Results.ModeRegisterWordsValid, 1);
      // Unlike the words flag, this one stays 0, because the DRAM was never taken through its
      // first reset.
      EXPECT_EQ(+c->Results.FirstDramInitDone, 0);
    });
    EXPECT_TRUE(rig.board.platform().dramResetLevels.empty());
    EXPECT_EQ(rig.board.mc().commandQueueRuns, 0u);
    EXPECT_EQ(rig.board.mc().directCommands, 0u);
    EXPECT_EQ(rig.board.McWrites(DramInitActiveRegister), 0u);
    EXPECT_FALSE(rig.dram->Initialised(0, 0));
  }
}

TEST(DramInit, ABuilderFailureStillClearsTheInitialisationAndSetsTheFlags) {
  Rig rig;
  rig.board.policy().SetU8(HostBridgePreMemConfigGuid, 0x44, 4);  // a board type with no termination entries
  rig.Run({{0, 0, Ddr3()}}, [&](MemInitContext *c) {
    EXPECT_EQ(InitializeDram(c), StepFailed);
    // The failure path must still end the initialisation in the controller, so the last value
    // written to this register has to be 0.
    EXPECT_EQ(mctest::McLastWrite(rig.board.BodyLog(), DramInitActiveRegister), 0u);
    EXPECT_EQ(+c->Results.ModeRegisterWordsValid, 1);
    // Set here although the rank is not initialised, in contrast to a handshake time-out, which
    // leaves it 0.
    EXPECT_EQ(+c->Results.FirstDramInitDone, 1);
  });
  EXPECT_FALSE(rig.dram->Initialised(0, 0));
}

// ---- DDR4 VrefDQ ------------------------------------------------------------------------------

TEST(DramInit, ReinitialisationReappliesEachDevicesTrainedVrefDq) {
  Rig rig;
  rig.Run({{0, 0, Ddr4()}}, [&](MemInitContext *c) {
    ASSERT_EQ(InitializeDram(c), StepOk);
    // A reference into the context, so the change to lane 3 below is what the second
    // InitializeDram reads.
    RankState &rank = c->Results.ChannelStates[0].Dimms[0].Ranks[0];
    // Taken after the first pass has filled the words. Lane 0 stands for all untrained lanes, and
    // the four steps are added to the decoded offset rather than to the register code.
    const uint8_t computed = rank.DeviceMr6[0];
    // What a per-device training would have stored: lane 3 four steps higher.
    rank.DeviceMr6[3] = EncodeVrefDqOffset(DecodeVrefDqCode(computed) + 4);
    // This pass must reuse the stored words; recomputing them would put lane 3 back to the common
    // value.
    ASSERT_EQ(InitializeDram(c), StepOk);
    for (unsigned lane = 0; lane < 8; lane++)
      EXPECT_EQ(rig.dram->VrefDq(0, 0, lane), (lane == 3 ? rank.DeviceMr6[3] : computed) & 0x7F) << lane;
  });
  EXPECT_TRUE(rig.dram->Violations().empty()) << Describe(rig.dram->Violations());
}

// ---- LPDDR3 ------------------------------------------------------------------------------------

TEST(DramInit, Lpddr3AfterTrainingQueuesTheCommandAndWritesTheModeRegistersHoldingOffTheFastPath) {
  struct Case {
    uint32_t bootPath;
    bool hold;
  };
  for (const Case &k : {Case{BootPathFull, true}, Case{BootPathFast, false}}) {
    Rig rig;
    rig.Run({{0, 0, Lpddr3()}, {1, 0, Lpddr3()}}, [&](MemInitContext *c) {
      ASSERT_EQ(InitializeDram(c), StepOk);
      ASSERT_EQ(WriteLpddr3ModeRegs(c), StepOk);
      // With the flag set, InitializeDram writes the mode registers itself after the resets, so no
      // WriteLpddr3ModeRegs call follows the one below.
      c->Results.CaTrainingFlag = 1;
      c->Settings.BootPath = k.bootPath;
      // The log is cleared so that hold writes from the first pass do not count. The queue counter
      // is not part of it, hence the separate starting value.
      rig.board.machine().ClearLog();
      const unsigned queued = rig.board.mc().commandQueueRuns;
      EXPECT_EQ(InitializeDram(c), StepOk);
      // Two channels with two ranks each make four runs.
      EXPECT_EQ(rig.board.mc().commandQueueRuns - queued, 4u);  // one per rank, before its reset
      const auto holds = mctest::McWriteValues(rig.board.machine().LogEntries(), ModeRegisterHoldRegister);
      // Every write is searched, not just the last, because the hold bit may be cleared again
      // before the step returns.
      const bool held = std::any_of(holds.begin(), holds.end(), [](uint64_t v) { return (v & ModeRegisterHoldBit) != 0; });
      EXPECT_EQ(held, k.hold);
      ExpectDevicesHoldTheWords(rig, c);
    });
    EXPECT_TRUE(rig.dram->Violations().empty()) << Describe(rig.dram->Violations());
  }
}

TEST(DramInit, Lpddr3ResetTimeOutIsReturnedAlsoWhenTheModeRegistersFollow) {
  // Both settings must return the time-out; with training done, the later mode register writes
  // must not replace it with success.
  for (uint8_t trained : {0, 1}) {
    Rig rig;
    rig.Run({{0, 0, Lpddr3()}}, [&](MemInitContext *c) {
      c->Results.CaTrainingFlag = trained;
      // The first reset write hangs past its wait; the controller takes later commands.
      rig.board.mc().directCommandHangs = 1;
      EXPECT_EQ(InitializeDram(c), StepHandshakeTimeout);
      EXPECT_EQ(mctest::McLastWrite(rig.board.BodyLog(), DramInitActiveRegister), 0u);
    });
    // The other rank's reset was not sent; with training the mode registers went out.
    EXPECT_FALSE(rig.dram->Initialised(0, 0));
    // The reset loop stops at the rank that timed out, so rank 1 never sees MR63.
    EXPECT_FALSE(rig.dram->ModeRegister(0, 1, 63).has_value());
    EXPECT_EQ(rig.dram->ModeRegister(0, 0, 2).has_value(), trained == 1);
  }
}

// ---- Restored channels -------------------------------------------------------------------

TEST(DramInit, RestoredChannelsTakeOverEachRankAndTheTypesRegister) {
  struct Case {
    std::vector<Seat> seats;
    uint32_t typeRegister;  // 0: none
    uint32_t typeValue;
  };
  const Case cases[] = {
      {{{0, 0, Ddr4(2)}, {1, 0, Ddr4()}}, RestoredDdr4Register, RestoredDdr4Value},
      {{{0, 0, Lpddr3()}, {1, 0, Lpddr3()}}, RestoredLpddr3Register, RestoredLpddr3Value},
      {{{0, 0, Ddr3()}, {1, 0, Ddr3()}}, 0, 0},
  };
  for (const Case &k : cases) {
    Rig rig;
    rig.Run(k.seats, [&](MemInitContext *c) {
      // The comparison below is with the complete list of writes, so those of the preparatory
      // steps have to go first.
      rig.board.machine().ClearLog();
      EXPECT_EQ(StepPrepareRestoredChannels(c), StepOk);
      const auto log = rig.board.machine().LogEntries();
      for (unsigned ch = 0; ch < 2; ch++) {
        SCOPED_TRACE(ch);
        std::vector<uint64_t> expected;
        for (unsigned rank = 0; rank < 4; rank++)
          if ((c->Results.ChannelStates[ch].RankMask >> rank) & 1) expected.push_back((1u << 20) | rank << 22);
        // Order and count both matter: one write per present rank, ascending. Ranks 0 and 1 give
        // 0x100000 and 0x500000. This register is spaced 0x100 per channel, the others below
        // 0x400.
        EXPECT_EQ(mctest::McWriteValues(log, 0x3080 + 0x100 * ch), expected);
        EXPECT_EQ(mctest::McLastWrite(log, RestoredChannelRegister + 0x400 * ch).value_or(0) & RestoredChannelBit,
                  RestoredChannelBit);
        // Both type registers are examined in every case, so a write to the wrong type's register
        // fails too. For DDR3 the expected register is 0, which matches neither, and both must
        // stay unwritten.
        for (uint32_t reg : {RestoredDdr4Register, RestoredLpddr3Register}) {
          const auto value = mctest::McLastWrite(log, reg + 0x400 * ch);
          if (reg == k.typeRegister) {
            EXPECT_EQ(value, k.typeValue);
          } else {
            EXPECT_FALSE(value.has_value());
          }
        }
      }
    });
  }
}

}  // namespace
