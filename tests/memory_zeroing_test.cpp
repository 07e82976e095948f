// Memory zeroing, the memory test and the trusted-execution hook on the simulated board with
// its DRAM devices: the devices record which bursts of each rank the test engine wrote and
// fail every read of a rank that is not initialised.
#include <gtest/gtest.h>

#include <vector>

#include "dram_rig.h"
#include "mc_board.h"
#include "memory/config/dram_init.h"
#include "memory/config/test_engine.h"
#include "memory/core/mc_access.h"
#include "memory/core/memory_test.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "support/spd_builder.h"

namespace {

using dramtest::Rig;
using mctest::Seat;
using sim::SpdBuilder;
using sim::SpdKind;

// DDR4 x8 with ECC: 16 Gb dies of 131072 rows (code 6) or 8 Gb of 65536 (code 5).
sim::SpdBytes EccDdr4(unsigned ranks, bool bigRows) {
  // Row bits and density have to move together, because the memory test refuses a rank whose
  // geometry disagrees with its density code. 65536 rows x 1024 columns x 8 bits x 16 banks is 8
  // Gb, so a seventeenth row bit doubles it to 16 Gb.
  return SpdBuilder(SpdKind::Ddr4)
      .Organization(8, ranks)
      .BusWidth(3, true)
      .RowBits(bigRows ? 17 : 16)
      .Density(bigRows ? 6 : 5)
      .Byte(131, 1)
      .Build();
}

// ORs the ECC bit into the options already in the policy, so the other options keep their
// defaults. Callers do this before Rig::Run, whose body already works on the resulting context.
void SetEcc(Rig &rig) {
  const uint32_t options = rig.board.policy().GetU32(MemoryConfigGuid, MC_OFFSET_OPTIONS);
  rig.board.SetConfigU32(MC_OFFSET_OPTIONS, options | MC_OPTION_ECC);
}

// Positions without a device are skipped, so one call serves every seating. The callers run it
// after Rig::Run, since the devices keep their burst record; a fraction of 0.0 checks that nothing
// was written.
void ExpectEveryRankWritten(Rig &rig, double fraction) {
  for (unsigned ch = 0; ch < 2; ch++) {
    for (unsigned rank = 0; rank < 4; rank++) {
      if (rig.dram->Geometry(ch, rank) == nullptr) continue;
      EXPECT_DOUBLE_EQ(rig.dram->WrittenFraction(ch, rank), fraction) << "ch" << ch << " rank" << rank;
    }
  }
}

// ---- Zeroing ----------------------------------------------------------------------------------

TEST(MemoryZeroing, EccMemoryIsWrittenCompletelyOnEveryPresentRank) {
  struct Case {
    const char *name;
    std::vector<Seat> seats;
  };
  const Case cases[] = {
      {"two dual-rank DIMMs on each channel", {{0, 0, EccDdr4(2, false)}, {0, 1, EccDdr4(2, false)},
                                               {1, 0, EccDdr4(2, false)}, {1, 1, EccDdr4(2, false)}}},
      {"131072 rows, one channel", {{0, 0, EccDdr4(2, true)}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    // The first case seats two DIMMs per channel, and mode-register programming fails when the
    // board has no termination entry for the population.
    rig.board.policy().SetU8(HostBridgePreMemConfigGuid, 0x44, 1);  // a board with two-slot termination
    SetEcc(rig);
    rig.Run(k.seats, [&](MemInitContext *c) {
      ASSERT_EQ(+c->Results.Ecc, 1);
      ASSERT_EQ(InitializeDram(c), StepOk);
      // The low byte is zero on purpose: the step's temporary value 0x123456FF then differs from
      // the restored 0x12345600, and the upper bytes show that the rest of the word is kept.
      const uint32_t kept = 0x12345600;
      WriteMcRegister32(c, ZeroRefreshRegister, kept);
      // Drops the writes of the initialisation and of the line above, so the exact counts below
      // belong to the zeroing step alone.
      rig.board.machine().ClearLog();
      EXPECT_EQ(ZeroMemoryStep(c), StepOk);
      const auto log = rig.board.machine().LogEntries();
      // One run per rank position, both channels at once.
      EXPECT_EQ(mctest::McWriteValues(log, TestControlRegister).size(),
                static_cast<size_t>(__builtin_popcount(c->Results.RankMaskAll)));
      // The whole list is compared: one write that raises the low byte and one that restores it,
      // with nothing between them even when several ranks are zeroed.
      EXPECT_EQ(mctest::McWriteValues(log, ZeroRefreshRegister), (std::vector<uint64_t>{kept | 0xFF, kept}));
      EXPECT_EQ(mctest::McLastWrite(log, TestSequenceConfigBase), SequenceIdleValue);
      EXPECT_NE(rig.board.mc().Get(DramControlRegister, 4) & ZeroControlBit, 0u);
    });
    // A walk that stopped after 65536 of the 131072 rows would leave 0.5 here.
    ExpectEveryRankWritten(rig, 1.0);
  }
}

TEST(MemoryZeroing, RunsOnlyForEccTheForcingOptionOrTheRequest) {
  struct Case {
    const char *name;
    bool ecc;
    bool force;          // PlatformOptions bit 0
    uint16_t request;    // ZeroRequestCode
    bool zeroes;
    uint32_t sequence;   // low half of 0x48A8 afterwards
  };
  // The three triggers are tried one at a time. 0xDD7E shows that a non-zero request is not
  // enough; the code has to match. Rows that do not zero leave the sequence column unused, as they
  // compare with the value read beforehand.
  const Case cases[] = {
      {"nothing asks for it", false, false, 0, false, 0},
      {"another request code", false, false, 0xDD7E, false, 0},
      {"ECC", true, false, 0, true, SequenceIdleValue},
      {"the platform forces it", false, true, 0, true, SequenceIdleValue},
      {"requested: the set-up stays", false, false, ZeroRequestKeepSequence, true, ZeroSequenceLow},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    if (k.ecc) SetEcc(rig);
    rig.Run({{0, 0, EccDdr4(1, false)}}, [&](MemInitContext *c) {
      ASSERT_EQ(InitializeDram(c), StepOk);
      // Set on the live context after the initialisation, so only the zeroing step meets the
      // changed option and request code.
      if (k.force) c->Settings.PlatformOptions |= PlatformOptionForceZeroing;
      c->Results.ZeroRequestCode = k.request;
      const UINT64 sequenceBefore = ReadMcRegister64(c, TestSequenceConfigBase);
      rig.board.machine().ClearLog();
      EXPECT_EQ(ZeroMemoryStep(c), StepOk);
      const auto log = rig.board.machine().LogEntries();
      if (!k.zeroes) {
        // Not a single controller write is allowed, so the decision has to come before any set-up
        // of the engine.
        EXPECT_EQ(mctest::CountMc(log, sim::Dir::Write), 0u);
        EXPECT_EQ(rig.board.mc().Get(TestSequenceConfigBase, 8), sequenceBefore);
      } else {
        EXPECT_EQ(rig.board.mc().Get(TestSequenceConfigBase, 4), k.sequence);
      }
    });
    // The 0.0 rows also show that InitializeDram by itself leaves no bursts recorded as written.
    ExpectEveryRankWritten(rig, k.zeroes ? 1.0 : 0.0);
  }
}

TEST(MemoryZeroing, ATimeOutOrErrorsStopTheZeroingAndAreReported) {
  struct Case {
    const char *name;
    bool stuck;
    uint16_t errorLanes;
    StepResult result;
  };
  for (const Case &k : {Case{"time-out", true, 0, StepHandshakeTimeout}, Case{"errors", false, 0x10, StepTestErrors}}) {
    SCOPED_TRACE(k.name);
    Rig rig;
    SetEcc(rig);
    rig.Run({{0, 0, EccDdr4(2, false)}, {1, 0, EccDdr4(2, false)}}, [&](MemInitContext *c) {
      ASSERT_EQ(InitializeDram(c), StepOk);
      // The faults are armed only after InitializeDram has succeeded. The errors sit on channel 1
      // alone, so a step that looked at channel 0 only would miss them.
      rig.board.mc().testEngine.stuck = k.stuck;
      rig.board.mc().testEngine.errorLanes[1] = k.errorLanes;
      const uint32_t kept = ReadMcRegister32(c, ZeroRefreshRegister + TestChannelStride);
      rig.board.machine().ClearLog();
      // Clears earlier checkpoints, because the list is compared whole and must hold the failure
      // code once.
      rig.board.platform().checkpoints.clear();
      EXPECT_EQ(ZeroMemoryStep(c), k.result);
      const auto log = rig.board.machine().LogEntries();
      EXPECT_EQ(mctest::McWriteValues(log, TestControlRegister).size(), 1u) << "the first rank ends it";
      EXPECT_EQ(rig.board.platform().checkpoints, (std::vector<uint16_t>{ZeroFailedCheckpoint}));
      // The clean-up has to run on the failure path too. Channel 1 is checked, and its two
      // registers use different strides: TestChannelStride here, 8 bytes for the 64-bit sequence
      // register.
      EXPECT_EQ(mctest::McLastWrite(log, ZeroRefreshRegister + TestChannelStride), kept);
      EXPECT_EQ(mctest::McLastWrite(log, TestSequenceConfigBase + 8), SequenceIdleValue);
    });
  }
}

// ---- Memory test ------------------------------------------------------------------------------

TEST(MemoryTest, GeometryMustMatchTheDensityCodeOrNothingIsTested) {
  struct Case {
    unsigned densityCode;
    bool passes;
  };
  // 65536 rows x 1024 columns x 8 bits x 16 banks = 8192 Mbit: code 5.
  for (const Case &k : {Case{5, true}, Case{4, false}, Case{13, false}, Case{14, false}, Case{15, false}}) {
    SCOPED_TRACE(k.densityCode);
    Rig rig;
    rig.Run({{0, 0, SpdBuilder(SpdKind::Ddr4).Density(5).Build()}}, [&](MemInitContext *c) {
      ASSERT_EQ(InitializeDram(c), StepOk);
      // Overwritten after decoding and initialisation, so the rank keeps its real geometry and
      // only the code disagrees with it.
      c->Results.ChannelStates[0].Dimms[0].DensityCode = static_cast<UINT8>(k.densityCode);
      rig.board.machine().ClearLog();
      // Unlike the zeroing step, the memory test returns StepOk even on failure; the verdict is in
      // MemoryTestFailed. A refused geometry never starts the engine, hence no control write.
      EXPECT_EQ(TestMemoryStep(c), StepOk);
      EXPECT_EQ(+c->Results.MemoryTestFailed, k.passes ? 0u : 1u);
      EXPECT_EQ(mctest::McWriteValues(rig.board.machine().LogEntries(), TestControlRegister).size(),
                k.passes ? 1u : 0u);
    });
  }
}

TEST(MemoryTest, ReadsFailOnDramThatWasNotInitialisedAndTheEccChecksComeBack) {
  struct Case {
    const char *name;
    bool initialise;
    bool lose;  // rank 0 lost after the initialisation
    bool fails;
  };
  const Case cases[] = {
      {"initialised", true, false, false},
      {"never initialised", false, false, true},
      {"lost since", true, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    SetEcc(rig);
    rig.Run({{0, 0, EccDdr4(2, false)}, {1, 0, EccDdr4(2, false)}}, [&](MemInitContext *c) {
      if (k.initialise) {
        ASSERT_EQ(InitializeDram(c), StepOk);
      }
      // Only channel 1 loses its contents, so one bad channel must be enough to set the common
      // failure flag.
      if (k.lose) rig.dram->MarkLost(1, 0, "test");
      // Forces the check bits on, so that switching them off and restoring them shows in the log
      // whatever the earlier steps left there.
      const uint32_t ecc = ReadMcRegister32(c, EccControlRegister + EccControlStride) | EccCheckBits;
      WriteMcRegister32(c, EccControlRegister + EccControlStride, ecc);
      rig.board.machine().ClearLog();
      EXPECT_EQ(TestMemoryStep(c), StepOk);
      EXPECT_EQ(+c->Results.MemoryTestFailed, k.fails ? 1u : 0u);
      const auto log = rig.board.machine().LogEntries();
      // Exactly two writes, checks off and then back to the full word, also in the cases where the
      // test fails.
      EXPECT_EQ(mctest::McWriteValues(log, EccControlRegister + EccControlStride),
                (std::vector<uint64_t>{ecc & ~EccCheckBits, ecc}));
      // Rank 0 of each DIMM only: rank 1 is never mapped.
      for (uint64_t map : mctest::McWriteValues(log, TestRankMapBase)) EXPECT_EQ(map, 0u);
      EXPECT_EQ(mctest::McLastWrite(log, TestSequenceConfigBase + 8), SequenceIdleValue);
    });
  }
}

TEST(MemoryTest, AWalkOverA131072RowRankEndsOnItsLastRow) {
  Rig rig;
  rig.Run({{0, 0, EccDdr4(1, true)}}, [&](MemInitContext *c) {
    ASSERT_EQ(InitializeDram(c), StepOk);
    EXPECT_EQ(TestMemoryStep(c), StepOk);
    EXPECT_EQ(+c->Results.MemoryTestFailed, 0u);
    // The row field starts at bit 24 and is 18 bits wide, so it crosses bit 32 and needs the
    // 8-byte read. Rows count from 0: 131072 rows end on 131071.
    EXPECT_EQ((rig.board.mc().Get(TestEndAddressBase, 8) >> 24) & 0x3FFFF, 131071u);
  });
}

TEST(MemoryTest, RunTestAndWaitCoversTheMaskAndLetsErrorsWinOverATimeOut) {
  struct Case {
    const char *name;
    bool channel1Finishes;
    uint16_t lanes0, lanes1;
    UINT8 mask;
    StepResult result;
  };
  // The third row has both faults at once and must report the errors, not the time-out. In the
  // last row channel 1 has errors, but mask 1 selects channel 0 alone, so they must not count.
  const Case cases[] = {
      {"both finish", true, 0, 0, 3, StepOk},
      {"channel 1 never finishes", false, 0, 0, 3, StepHandshakeTimeout},
      {"channel 0 errors while channel 1 never finishes", false, 0x1, 0, 3, StepTestErrors},
      {"errors outside the mask", true, 0, 0x1, 1, StepOk},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    rig.Run({{0, 0, EccDdr4(1, false)}, {1, 0, EccDdr4(1, false)}}, [&](MemInitContext *c) {
      ASSERT_EQ(InitializeDram(c), StepOk);
      UINT8 first = 1;
      TestAddressDescriptor walk = {};
      // RunTestAndWait is called directly, so the test prepares the walk and the rank maps itself.
      // Both channels are mapped even for mask 1, which leaves the mask as the only difference.
      SetUpTestForRankGeometry(c, &walk, 0, &first);
      MapRanksForTest(c, 0, 1);
      MapRanksForTest(c, 1, 1);
      // A bit mask like the channel mask: 2 is channel 1.
      if (!k.channel1Finishes) rig.board.mc().testEngine.stuckChannels = 2;
      rig.board.mc().testEngine.errorLanes[0] = k.lanes0;
      rig.board.mc().testEngine.errorLanes[1] = k.lanes1;
      EXPECT_EQ(RunTestAndWait(c, k.mask), k.result);
    });
  }
}

// ---- Trusted-execution hook ---------------------------------------------------------------

unsigned g_hookCalls = 0;
// A plain function with a global counter, because the service slot holds a bare function pointer
// that cannot carry captured state. It returns an error so that a step passing the hook's status
// on would be noticed.
EFI_STATUS EFIAPI FailingHook() {
  g_hookCalls++;
  return EFI_UNSUPPORTED;
}

TEST(TrustedExecutionHook, CallsSlot45AndGoesOnWhateverItReturns) {
  mctest::McBoard board;
  HostServices *services = board.settings().Services;
  services->CheckAndLaunchAuthCodeFunction7 = FailingHook;
  // Reset here so the count stays right when the test is repeated in one process.
  g_hookCalls = 0;
  EXPECT_EQ(StepInvokeTrustedExecutionHook(board.ctx()), StepOk);
  EXPECT_EQ(g_hookCalls, 1u);
}

}  // namespace
