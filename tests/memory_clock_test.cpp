// Memory clock conversions, reading and programming the clock against the simulated
// controller, and the DRAM voltage change through the platform.
#include <gtest/gtest.h>

#include <vector>

#include "mc_board.h"
#include "memory/config/ddr_handshake.h"
#include "memory/core/bounded_wait.h"
#include "memory/core/mc_access.h"
#include "memory/core/memory_clock.h"
#include "memory/dimm.h"
#include "memory/step.h"

namespace {

using mctest::McBoard;
using sim::Space;

// One row feeds all three conversions: the first four fields are inputs, and the rest are the
// ratio and the values computed back from it. rateBack can differ from rate because ratios are
// whole steps.
struct Conversion {
  UINT32 rate;
  UINT32 selector;
  UINT32 baseClock;
  UINT8 halfStep;
  UINT32 ratio;
  UINT32 rateBack;  // RatioToDataRate of the ratio
  UINT32 tckFs;
};

// Selector 0 steps by 266.67 MT/s and selector 1 by 200, both scaled by the base clock over 100
// MHz. At 125 MHz a step is 250, so 2400 / 250 = 9.6 rounds to ratio 10, which reads back as 2500.
const Conversion kConversions[] = {
    {2133, 0, 100000000, 0, 8, 2133, 937500},
    {1600, 0, 100000000, 0, 6, 1600, 1250000},
    {1333, 0, 100000000, 0, 5, 1333, 1500000},
    {1467, 0, 100000000, 1, 5, 1467, 1363636},  // half step: ratio 5 + 1/2
    {1600, 1, 100000000, 0, 8, 1600, 1250000},
    {1500, 1, 100000000, 1, 7, 1500, 1333333},
    {4000, 1, 100000000, 0, 20, 4000, 500000},
    {2133, 0, 0, 0, 8, 2133, 937500},           // base clock 0 is 100 MHz
    {2133, 0, 102000000, 0, 8, 2176, 919117},   // scaled base clock
    {2400, 1, 125000000, 0, 10, 2500, 800000},
    {1600, 0, 100000000, 1, 6, 1733, 1153846},  // an integer rate takes no half step
    {1467, 0, 100000000, 0, 6, 1600, 1250000},  // without the half step: nearest ratio
};

TEST(MemoryClock, ConversionsBothWays) {
  for (const Conversion &k : kConversions) {
    // A new board for each row keeps one row's half step from leaking into the next.
    McBoard b;
    b.results().HalfStep = k.halfStep;
    const std::string what = std::to_string(k.rate) + " sel " + std::to_string(k.selector) + " base " +
                             std::to_string(k.baseClock) + " half " + std::to_string(k.halfStep);
    EXPECT_EQ(DataRateToRatio(b.ctx(), k.rate, k.selector, k.baseClock), k.ratio) << what;
    EXPECT_EQ(RatioToDataRate(b.ctx(), k.ratio, k.selector, k.baseClock), k.rateBack) << what;
    // The period comes from the ratio, not from the rounded rate: 5.5 steps give 1363636 fs, while
    // dividing by 1467 MT/s would give 1363326.
    EXPECT_EQ(RatioToClockPeriodFs(b.ctx(), k.ratio, k.selector, k.baseClock), k.tckFs) << what;
  }
  McBoard b;
  // Ratio 0 means a stopped clock, so both conversions must return 0 rather than divide by a zero
  // rate.
  EXPECT_EQ(RatioToClockPeriodFs(b.ctx(), 0, 0, 100000000), 0u);
  EXPECT_EQ(RatioToDataRate(b.ctx(), 0, 0, 100000000), 0u);
  b.results().HalfStep = 1;
  EXPECT_EQ(RatioToDataRate(b.ctx(), 0, 1, 100000000), 0u);  // no half step on a stopped clock
}

TEST(MemoryClock, ReadsTheRunningClock) {
  McBoard b;
  // The outputs start at 1 so that the zeros expected below prove the call wrote them, even with
  // the clock stopped.
  UINT32 tck = 1;
  UINT8 ratio = 1, selector = 1, half = 1;
  EXPECT_EQ(ReadMemoryClock(b.ctx(), &tck, &ratio, &selector, &half), 0u);  // stopped
  EXPECT_EQ(tck, 0u);
  EXPECT_EQ(ratio, 0);

  b.mc().SetRunningClock(5, false, true);
  EXPECT_EQ(ReadMemoryClock(b.ctx(), &tck, &ratio, &selector, &half), 1467u);
  EXPECT_EQ(tck, 1363636u);
  EXPECT_EQ(ratio, 5);
  EXPECT_EQ(selector, 0);
  EXPECT_EQ(half, 1);
  // Each output pointer is optional; the rate is still returned when all four are null.
  EXPECT_EQ(ReadMemoryClock(b.ctx(), nullptr, nullptr, nullptr, nullptr), 1467u);

  // Ratio bit 4 counts only with extended ratios.
  b.mc().SetRunningClock(20, true, false);
  // 20 is binary 10100. Without extended ratios bit 4 is dropped, leaving 4, and 4 x 200 = 800
  // MT/s.
  EXPECT_EQ(ReadMemoryClock(b.ctx(), nullptr, &ratio, &selector, nullptr), 800u);
  EXPECT_EQ(ratio, 4);
  EXPECT_EQ(selector, 1);
  b.results().ExtendedRatio = 1;
  EXPECT_EQ(ReadMemoryClock(b.ctx(), nullptr, &ratio, nullptr, nullptr), 4000u);
  EXPECT_EQ(ratio, 20);
  // Five readings were made above, the stopped one included, hence 10. The unary plus passes a
  // temporary value to the macro instead of a reference to the field.
  EXPECT_EQ(+b.results().McReadCount, 10u);  // two registers per reading
}

// A full-path request for the clock.
void Request(McBoard &b, UINT32 rate, UINT32 ref, UINT8 half, UINT8 extended = 0) {
  // This overwrites BootPath, so a test that wants another path must set it after calling Request.
  b.settings().BootPath = BootPathFull;
  b.results().DataRate = rate;
  b.results().RefClock = ref;
  b.results().HalfStep = half;
  b.results().ExtendedRatio = extended;
}

TEST(MemoryClock, ProgramsTheRequestAndTakesTheRateReadBack) {
  struct Case {
    UINT32 rate, ref;
    UINT8 half, extended;
    // The expected word has bit 31 to start, the low four ratio bits in bits 0-3, the reference in
    // bit 4, ratio bit 4 in bit 5 and the half step in bit 8. Ratio 20 on reference 1 gives 0x4 +
    // 0x10 + 0x20 = 0x34.
    UINT32 write;
    UINT8 ratio;
    UINT32 rateAfter;
  };
  const Case cases[] = {
      {2133, 0, 0, 0, 0x80000008u, 8, 2133}, {1467, 0, 1, 0, 0x80000105u, 5, 1467},
      {1600, 1, 0, 0, 0x80000018u, 8, 1600}, {1500, 1, 1, 0, 0x80000117u, 7, 1500},
      {4000, 1, 0, 1, 0x80000034u, 20, 4000}, {4267, 0, 0, 1, 0x80000020u, 16, 4267},
  };
  for (const Case &k : cases) {
    McBoard b;
    Request(b, k.rate, k.ref, k.half, k.extended);
    EXPECT_EQ(ProgramMemoryClock(b.ctx()), StepOk) << k.rate;
    const auto writes = b.machine().Writes(Space::Mmio, McBoard::McAddr(ClockRequestRegister));
    // Exactly one request write is allowed, so a retry or a separate write to set the run bit
    // would fail here.
    ASSERT_EQ(writes.size(), 1u) << k.rate;
    EXPECT_EQ(writes[0].value, k.write) << k.rate;
    EXPECT_EQ(+b.results().Ratio, k.ratio) << k.rate;
    EXPECT_EQ(+b.results().DataRate, k.rateAfter) << k.rate;
    EXPECT_EQ(b.mc().RunningRatio(), k.ratio) << k.rate;
    // Ready was awaited after the clock locked, then the 240-count settle.
    const auto ready = b.machine().Find([](const sim::Access &a) {
      return a.space == Space::Mmio && a.address == McBoard::McAddr(DdrReadyRegister);
    });
    ASSERT_FALSE(ready.empty());
    EXPECT_GT(ready.front().time_ps, writes[0].time_ps);
    // Timing the settle takes at least two reads of the HPET counter, one to start and one to see
    // time pass.
    EXPECT_GE(b.machine().CountReads(Space::Mmio, HpetBaseAddress + HpetMainCounterOffset), 2u);
    EXPECT_EQ(+b.results().McWriteCount, 1u);
  }
}

TEST(MemoryClock, UserProfileRatioAndRestoredRatio) {
  McBoard b;
  Request(b, 2133, 0, 0);
  ConfigSetU8(b.settings().Config, MC_OFFSET_TIMING_PROFILE, TimingProfileUser);
  // User ratio 10 must win over the requested 2133, which alone would give ratio 8; 10 x 266.67
  // reads back as 2667.
  ConfigSetU8(b.settings().Config, MC_OFFSET_USER_RATIO, 10);
  EXPECT_EQ(ProgramMemoryClock(b.ctx()), StepOk);
  EXPECT_EQ(+b.results().Ratio, 10);
  EXPECT_EQ(+b.results().DataRate, 2667u);

  // The user ratio needs the user profile.
  McBoard spd;
  Request(spd, 2133, 0, 0);
  ConfigSetU8(spd.settings().Config, MC_OFFSET_USER_RATIO, 10);
  EXPECT_EQ(ProgramMemoryClock(spd.ctx()), StepOk);
  EXPECT_EQ(+spd.results().Ratio, 8);

  // Off the full path the restored ratio is programmed as it is.
  McBoard fast;
  Request(fast, 2133, 0, 0);
  fast.settings().BootPath = BootPathFast;
  // The restored 6 disagrees with the requested rate on purpose: deriving the ratio from 2133
  // would write 8, and DataRate must follow the ratio down to 1600.
  fast.results().Ratio = 6;
  EXPECT_EQ(ProgramMemoryClock(fast.ctx()), StepOk);
  EXPECT_EQ(fast.machine().LastWrite(Space::Mmio, McBoard::McAddr(ClockRequestRegister)), 0x80000006u);
  EXPECT_EQ(+fast.results().DataRate, 1600u);
}

// The accepted cases sit at the edges without extended ratios: 800 is ratio 3 and 4000 is ratio
// 15. Ratio 16 needs the extended flag, and ratio 2 is refused with or without it.
TEST(MemoryClock, RatiosOutOfRangeAreRejectedBeforeAnyWrite) {
  struct Case {
    UINT32 rate;
    UINT8 extended;
    UINT32 expected;
  };
  // 533 MT/s is ratio 2, 4267 ratio 16, 8533 ratio 32 on the 133 MHz reference; 73600 is
  // ratio 276, which must not wrap to the byte value 20.
  for (const Case &k : {Case{533, 0, StepRatioRejected}, Case{4267, 0, StepRatioRejected}, Case{533, 1, StepRatioRejected},
                        Case{8533, 1, StepRatioRejected}, Case{800, 0, StepOk}, Case{4000, 0, StepOk},
                        Case{73600, 1, StepRatioRejected}}) {
    McBoard b;
    Request(b, k.rate, 0, 0, k.extended);
    EXPECT_EQ(ProgramMemoryClock(b.ctx()), k.expected) << k.rate << " ext " << int(k.extended);
    if (k.expected != StepOk) {
      // The first check covers the count of all controller writes, the second the clock request
      // register alone.
      EXPECT_EQ(+b.results().McWriteCount, 0u) << k.rate;
      EXPECT_EQ(b.McWrites(ClockRequestRegister), 0u) << k.rate;
    }
  }
}

TEST(MemoryClock, HandshakeFailures) {
  {
    SCOPED_TRACE("the run bit never clears");
    McBoard b;
    Request(b, 2133, 0, 0);
    b.mc().clockRequest.stuck = true;
    EXPECT_EQ(ProgramMemoryClock(b.ctx()), StepRatioRejected);
    const auto &stamps = b.platform().timeStamps;
    ASSERT_GE(stamps.size(), 2u);
    // The span between the first and last time stamp shows that the wait ran its whole bound
    // before giving up.
    EXPECT_GE(stamps.back() - stamps.front(), BoundedWaitUnits);
    EXPECT_EQ(b.McReads(DdrReadyRegister), 0u);
  }
  {
    SCOPED_TRACE("another ratio locks");
    McBoard b;
    Request(b, 2133, 0, 0);
    // The request asks for ratio 8 but the controller locks at 6, so 6 x 266.67 = 1600 is read
    // back. DataRate is updated even though the step is rejected.
    b.mc().maxLockRatio = 6;
    EXPECT_EQ(ProgramMemoryClock(b.ctx()), StepRatioRejected);
    EXPECT_EQ(+b.results().DataRate, 1600u);  // the rate read back
    EXPECT_EQ(b.McReads(DdrReadyRegister), 0u);
  }
  {
    SCOPED_TRACE("the DDR interface never gets ready");
    McBoard b;
    Request(b, 2133, 0, 0);
    // The clock itself locks here, so the failure has its own status, distinct from a rejected
    // ratio.
    b.mc().ddrReadyStuckLow = true;
    EXPECT_EQ(ProgramMemoryClock(b.ctx()), StepHandshakeTimeout);
  }
}

TEST(MemoryClock, WarmBootTakesOverTheRunningClock) {
  McBoard b;
  b.mc().SetRunningClock(8, false, false);
  b.settings().BootPath = BootPathWarm;
  // Ratio 5 and reference 1 contradict the running clock, so the checks below prove that the
  // hardware values replace them.
  b.results().Ratio = 5;
  b.results().RefClock = 1;
  EXPECT_EQ(ProgramMemoryClock(b.ctx()), StepOk);
  EXPECT_EQ(+b.results().DataRate, 2133u);
  EXPECT_EQ(+b.results().Tck, 937500u);
  EXPECT_EQ(+b.results().Ratio, 8);
  EXPECT_EQ(+b.results().RefClock, 0u);
  EXPECT_EQ(b.McWrites(ClockRequestRegister), 0u);
  EXPECT_EQ(+b.results().McWriteCount, 0u);
}

TEST(MemoryClock, SecondPassOfTwoReprogramsAndResynchronises) {
  McBoard b;
  b.mc().SetRunningClock(6, false, false);  // pass 0 left the clock running
  Request(b, 2133, 0, 0);
  ConfigSetU8(b.settings().Config, MC_OFFSET_PASS_MODE, PassModeBoth);
  b.shadow().Pass = 1;
  // Nonzero seeds show that the sequence changes single bits and keeps the others: 0x5 becomes
  // 0x40000005 and returns to 0x5. The value seeded at 0x4028 reappears in the writes to 0x4C28.
  b.mc().Set(0x501C, 4, 0x5);
  b.mc().Set(0x4028, 4, 0x1234);
  b.mc().Set(DdrIoResetRegister, 4, 0xF);
  EXPECT_EQ(ProgramMemoryClock(b.ctx()), StepOk);
  EXPECT_EQ(b.mc().RunningRatio(), 8);

  std::vector<std::pair<uint32_t, uint64_t>> writes;
  // Only writes inside the controller's register window are kept, as offsets from its base, so
  // reads and other MMIO traffic do not disturb the comparison.
  for (const sim::Access &a : b.machine().Find([](const sim::Access &a) {
         return a.space == Space::Mmio && a.dir == sim::Dir::Write && a.address >= sim::kMcRegisterBase &&
                a.address < sim::kMcRegisterBase + sim::kMcRegisterSize;
       })) {
    writes.emplace_back(a.address - sim::kMcRegisterBase, a.value);
  }
  // Order matters: bit 30 of 0x501C is set only around the clock request, and bit 31 of 0x4C28
  // only around the DDR command. The I/O reset bit is raised last.
  const std::vector<std::pair<uint32_t, uint64_t>> expected = {
      {0x501C, 0x40000005}, {ClockRequestRegister, 0x80000008}, {0x501C, 0x5}, {0x4C28, 0x80001234},
      {DdrIoResetRegister, 0x7}, {McDdrCommandRegister, 0x200}, {0x4C28, 0x1234}, {0x48A8, 0x1000},
      {0x48B0, 0x1000}, {DdrIoResetRegister, 0x7 | DdrIoResetBit}};
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(b.mc().ddrIoResets, 1u);

  // With a single pass a running clock is kept.
  McBoard single;
  single.mc().SetRunningClock(6, false, false);
  Request(single, 2133, 0, 0);
  EXPECT_EQ(ProgramMemoryClock(single.ctx()), StepOk);
  EXPECT_EQ(+single.results().Ratio, 6);
  EXPECT_EQ(single.McWrites(ClockRequestRegister), 0u);
}

TEST(MemoryClock, SecondPassCommandTimeoutFails) {
  McBoard b;
  Request(b, 2133, 0, 0);
  ConfigSetU8(b.settings().Config, MC_OFFSET_PASS_MODE, PassModeBoth);
  // Bit 8 of the command status is held at one, so the wait for the DDR command can't end
  // normally.
  b.machine().StickBits(Space::Mmio, McBoard::McAddr(McDdrCommandStatusRegister), 1u << 8, 1u << 8);
  EXPECT_EQ(ProgramMemoryClock(b.ctx()), StepFailed);
  // In the full sequence 0x48A8 is written right after the command phase, so no write there shows
  // that the step stopped at the timeout.
  EXPECT_EQ(b.McWrites(0x48A8), 0u);
}

TEST(DramVoltage, ChangesOnlyWhenDifferentAndAlwaysAddsTheSettleTime) {
  struct Case {
    // The request is compared with the applied voltage, not the default: DDR3 at 1500 asked for
    // 1350 still changes, although 1350 is its default.
    UINT32 dramType, applied, requested, expectedDefault, result;
  };
  const Case cases[] = {
      {DramTypeDdr4, 1200, 1350, 1200, 1}, {DramTypeDdr4, 1200, 1200, 1200, 0},
      {DramTypeDdr3, 1500, 1350, 1350, 1}, {DramTypeDdr3, 1350, 1350, 1350, 0},
      {DramTypeLpddr3, 1200, 1250, 1200, 1},
  };
  for (const Case &k : cases) {
    McBoard b;
    b.results().DramType = k.dramType;
    b.platform().dimmVoltageMv = k.applied;
    ConfigSetU32(b.settings().Config, MC_OFFSET_VOLTAGE_SETTLE, 300);
    UINT32 delay = 200;
    EXPECT_EQ(SetDramVoltage(b.ctx(), k.requested, &delay), k.result) << k.requested;
    // 200 already accumulated plus the configured 300 gives 500, also in the rows where the
    // voltage stays as it was.
    EXPECT_EQ(delay, 500u);
    // This flag is 1 even when the function returns 0, so it can't be used to tell whether the
    // voltage was switched.
    EXPECT_EQ(+b.results().VoltageChanged, 1);
    const auto &calls = b.platform().dimmVoltage;
    // The first platform call reads the present voltage; a second one, which sets it, follows only
    // when the values differ.
    ASSERT_EQ(calls.size(), k.result ? 2u : 1u);
    EXPECT_FALSE(calls[0].set);
    EXPECT_EQ(calls[0].defaultMv, k.expectedDefault);
    if (k.result) {
      EXPECT_TRUE(calls[1].set);
      EXPECT_EQ(calls[1].defaultMv, k.expectedDefault);
      EXPECT_EQ(calls[1].requestedMv, k.requested);
      EXPECT_EQ(b.platform().dimmVoltageMv, k.requested);
    }
  }
  McBoard b;
  EXPECT_EQ(SetDramVoltage(b.ctx(), 1350, nullptr), 1u);  // no accumulator
}

}  // namespace
