// Controller register access, delays, the compensation cycle, the DDR command and reset
// handshakes, the presence checks and the small helpers, against the simulated
// controller of the default board.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mc_board.h"
#include "memory/config/ddr_handshake.h"
#include "memory/core/bounded_wait.h"
#include "memory/core/mc_access.h"

namespace {

using mctest::McBoard;
using sim::Space;

// HPET counts between two virtual times.
uint64_t HpetTicksBetween(uint64_t fromPs, uint64_t toPs) {
  // Converts each end to a whole counter value before subtracting, so the result is a difference
  // of counter readings, not a rounded duration. The arithmetic is unsigned, so toPs must not lie
  // before fromPs.
  return sim::Machine::TicksAt(toPs, sim::Machine::kHpetHz) - sim::Machine::TicksAt(fromPs, sim::Machine::kHpetHz);
}

// Three writes and three reads of different widths raise each counter by three: an access counts
// once, whatever its width. The unary plus hands the macro a copy of the field's value, so no
// reference is bound to the field itself.
TEST(McAccess, EveryWidthGoesToTheBlockAndIsCounted) {
  McBoard b;
  MemInitContext *c = b.ctx();
  WriteMcRegister32(c, 0x4000, 0x12345678);
  // The low half comes first: 0x11223344 and 0x55667788 read back as 0x5566778811223344.
  WriteMcRegister64(c, 0x5D10, 0x11223344, 0x55667788);
  WriteMcRegister8(c, 0x4010, 0xA5);
  EXPECT_EQ(ReadMcRegister32(c, 0x4000), 0x12345678u);
  EXPECT_EQ(ReadMcRegister64(c, 0x5D10), 0x5566778811223344ull);
  // Only one byte was written, so the other bits of the 32-bit read are masked off.
  EXPECT_EQ(ReadMcRegister32(c, 0x4010) & 0xFF, 0xA5u);
  EXPECT_EQ(+b.results().McWriteCount, 3u);
  EXPECT_EQ(+b.results().McReadCount, 3u);
  EXPECT_EQ(b.machine().LastWrite(Space::Mmio, McBoard::McAddr(0x4010)), 0xA5u);
  // The 64-bit write must reach the bus as one 8-byte access, not as two halves.
  EXPECT_EQ(b.machine().Writes(Space::Mmio, McBoard::McAddr(0x5D10)).at(0).width, 8);
}

TEST(McAccess, ShortDelaysAreRegisterReadsLongOnesPollTheHpet) {
  struct Case {
    UINT32 ticks;
    size_t registerReads;
  };
  // Short delays take one register read per two counts, rounded up: 3 counts need 2 reads and 119
  // need 60. At 120 counts the register reads drop to zero and the HPET takes over.
  for (const Case &k : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{24, 12}, Case{119, 60}, Case{120, 0},
                        Case{1440, 0}}) {
    // A new board per case starts the access log, the counters and the virtual time afresh.
    McBoard b;
    const uint64_t start = b.machine().NowPs();
    DelayTicks(b.ctx(), k.ticks);
    EXPECT_EQ(b.McReads(McDelayCounterRegister), k.registerReads) << k.ticks;
    EXPECT_EQ(+b.results().McReadCount, k.registerReads) << k.ticks;
    const size_t hpetReads = b.machine().CountReads(Space::Mmio, HpetBaseAddress + HpetMainCounterOffset);
    if (k.ticks >= DelayTicksRegisterReadLimit) {
      // Measuring an interval takes at least one reading for the start and one that shows the time
      // has passed.
      EXPECT_GE(hpetReads, 2u) << k.ticks;
      EXPECT_GE(HpetTicksBetween(start, b.machine().NowPs()), k.ticks) << k.ticks;
    } else {
      EXPECT_EQ(hpetReads, 0u) << k.ticks;
      // About one read per two counts.
      EXPECT_GE(HpetTicksBetween(start, b.machine().NowPs()) + 2, k.ticks) << k.ticks;
    }
  }
}

TEST(McAccess, LongDelayWaitsTheFullTimeWhenTheCounterWraps) {
  McBoard b;
  // Put the 32-bit counter just below its wrap.
  b.machine().Poke(Space::Mmio, HpetBaseAddress + HpetMainCounterOffset, 8, 0xFFFFFF00ull);
  // Confirms that the counter still stands before its wrap. From 0xFFFFFF00 it has 256 counts
  // left, so a 1440-count delay must cross it.
  ASSERT_GE(b.machine().Peek(Space::Mmio, HpetBaseAddress + HpetMainCounterOffset, 4), 0xFFFFFF00u);
  const uint64_t start = b.machine().NowPs();
  DelayTicks(b.ctx(), 1440);
  const uint64_t elapsed = HpetTicksBetween(start, b.machine().NowPs());
  // Elapsed time comes from the virtual clock, so the wrap does not disturb the measurement. The
  // lower bound catches a delay cut short by the wrap, the upper one a delay that runs on far too
  // long.
  EXPECT_GE(elapsed, 1440u);
  EXPECT_LT(elapsed, 1440u + 200u);
}

TEST(McAccess, CompensationCycleSetsBit8AndWaitsForItToClear) {
  McBoard b;
  b.machine().Poke(Space::Mmio, McBoard::McAddr(McCompensationRegister), 4, 0x30);
  EXPECT_EQ(RunCompensationCycle(b.ctx()), StepOk);
  // The start bit is added to what the register held: 0x30 | 0x100 = 0x130. Once the controller
  // clears the bit, 0x30 is back.
  EXPECT_EQ(b.machine().LastWrite(Space::Mmio, McBoard::McAddr(McCompensationRegister)), 0x130u);
  EXPECT_EQ(b.mc().Get(McCompensationRegister, 4), 0x30u);
  EXPECT_EQ(b.mc().compensationCycles, 1u);
  // The 240-count settle follows on the HPET.
  EXPECT_GE(b.machine().CountReads(Space::Mmio, HpetBaseAddress + HpetMainCounterOffset), 2u);
}

TEST(McAccess, CompensationCycleTimesOutWithTheBitLeftSet) {
  McBoard b;
  // The simulated controller now keeps the start bit set, so only the deadline can end the wait.
  b.mc().compensation.stuck = true;
  EXPECT_EQ(RunCompensationCycle(b.ctx()), StepFailed);
  EXPECT_NE(b.mc().Get(McCompensationRegister, 4) & McCompensationStart, 0u);
  const auto &stamps = b.platform().timeStamps;
  ASSERT_GE(stamps.size(), 2u);
  // The first and last time stamps of the call enclose the wait: at least the full limit, and less
  // than 10 units beyond it.
  EXPECT_GE(stamps.back() - stamps.front(), BoundedWaitUnits);
  EXPECT_LT(stamps.back() - stamps.front(), BoundedWaitUnits + 10);
}

TEST(McAccess, DdrCommands) {
  McBoard b;
  IssueDdrCommand10200(b.ctx());
  EXPECT_EQ(b.machine().LastWrite(Space::Mmio, McBoard::McAddr(McDdrCommandRegister)), 0x10200u);
  // Twelve reads at one per two counts, rounded up, mean a short delay of 23 or 24 counts after
  // the command.
  EXPECT_EQ(b.McReads(McDelayCounterRegister), 12u);

  EXPECT_EQ(IssueDdrCommand200AndWait(b.ctx()), StepOk);
  EXPECT_EQ(b.machine().LastWrite(Space::Mmio, McBoard::McAddr(McDdrCommandRegister)), 0x200u);

  // The deadline is taken before the command is written.
  b.machine().StickBits(Space::Mmio, McBoard::McAddr(McDdrCommandStatusRegister), 1u << 8, 1u << 8);
  // Old stamps and accesses are dropped, so the first stamp and the single command write checked
  // below both belong to the call that fails.
  b.platform().timeStamps.clear();
  b.machine().ClearLog();
  EXPECT_EQ(IssueDdrCommand200AndWait(b.ctx()), StepFailed);
  const auto writes = b.machine().Writes(Space::Mmio, McBoard::McAddr(McDdrCommandRegister));
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_FALSE(b.platform().timeStamps.empty());
  // The factor turns a stamp into picoseconds, the unit of the access log. A stamp later than the
  // write would mean that the deadline was taken too late.
  EXPECT_LE(b.platform().timeStamps.front() * 1000000ull, writes[0].time_ps);
}

TEST(McAccess, DdrIoResetAndReadyHandshakes) {
  McBoard b;
  b.machine().Poke(Space::Mmio, McBoard::McAddr(DdrIoResetRegister), 4, 0x8);
  EXPECT_EQ(ResetDdrIo(b.ctx()), StepOk);
  // The reset bit is set on top of the 0x8 already there, and the register must end at 0x8 again,
  // so both edges of the pulse keep the other bits.
  EXPECT_EQ(b.machine().LastWrite(Space::Mmio, McBoard::McAddr(DdrIoResetRegister)), 0x8u | DdrIoResetBit);
  EXPECT_EQ(b.mc().Get(DdrIoResetRegister, 4), 0x8u);

  // With the handshake stuck the call reports a time-out of its own kind, StepHandshakeTimeout,
  // not StepFailed.
  b.mc().ddrIoReset.stuck = true;
  const uint64_t before = b.machine().NowPs();
  EXPECT_EQ(ResetDdrIo(b.ctx()), StepHandshakeTimeout);
  // The 1440-count wait follows the time-out too.
  EXPECT_GE(HpetTicksBetween(before, b.machine().NowPs()), 1440u);

  // Ready only while the clock runs.
  EXPECT_EQ(WaitForDdrReady(b.ctx()), StepHandshakeTimeout);
  b.mc().SetRunningClock(8, false, false);
  EXPECT_EQ(WaitForDdrReady(b.ctx()), StepOk);
  // The clock still runs here, so this time-out comes from the ready signal alone.
  b.mc().ddrReadyStuckLow = true;
  EXPECT_EQ(WaitForDdrReady(b.ctx()), StepHandshakeTimeout);
}

// The checks go from controller to channel to DIMM, and the result names the level that failed.
// Among these rows only status 2 passes at a level; index 2 is out of range for both channel and
// DIMM.
TEST(McAccess, DimmPresenceChecksControllerChannelAndDimm) {
  struct Case {
    UINT32 controller, channelStatus, dimmStatus, channel, dimm, expected;
  };
  const Case cases[] = {
      {2, 2, 2, 0, 0, StepOk},         {2, 2, 2, 1, 1, StepOk},         {0, 2, 2, 0, 0, StepNoController},
      {3, 2, 2, 0, 0, StepNoController}, {2, 2, 2, 2, 0, StepNoChannel}, {2, 1, 2, 0, 0, StepNoChannel},
      {2, 2, 2, 0, 2, StepNoDimm},     {2, 2, 0, 0, 0, StepNoDimm},     {2, 2, 1, 1, 1, StepNoDimm},
  };
  for (const Case &k : cases) {
    McBoard b;
    MemInitResults &r = b.results();
    r.ControllerStatus = k.controller;
    // Every channel and DIMM gets the same status, so an out-of-range index fails because of the
    // index and not because of a neighbour's state.
    for (auto &ch : r.ChannelStates) {
      ch.Status = k.channelStatus;
      for (auto &d : ch.Dimms) d.Status = k.dimmStatus;
    }
    EXPECT_EQ(CheckDimmPresence(b.ctx(), k.channel, k.dimm), k.expected)
        << k.controller << " " << k.channelStatus << " " << k.dimmStatus << " " << k.channel << " " << k.dimm;
  }
}

TEST(McAccess, ChannelPopulatedReadsOnlyTheResults) {
  McBoard b;
  b.results().ChannelStates[1].Status = SlotPresent;
  b.results().ChannelStates[0].Status = SlotDisabled;
  // A disabled channel counts as not populated, just as an empty one does.
  EXPECT_EQ(IsChannelPopulated(&b.results(), 0), 0);
  EXPECT_EQ(IsChannelPopulated(&b.results(), 1), 1);
}

TEST(McAccess, PciReadThroughTheConfiguredPorts) {
  McBoard b;
  // The board answers offset 0x48 with the register base and bit 0 set.
  EXPECT_EQ(ReadPciConfigViaPorts(b.ctx(), 0x48), sim::kMcRegisterBase | 1u);
  // In the PCI index format bit 31 enables the access and the low bits hold the register offset,
  // so offset 0x48 on bus 0, device 0, function 0 becomes 0x80000048.
  EXPECT_EQ(b.machine().LastWrite(Space::Io, 0xCF8), 0x80000048u);
  // Other ports: the machine's index port never sees the address.
  ConfigSetU16(b.settings().Config, MC_OFFSET_PCI_INDEX_PORT, 0xCF0);
  // Clears the first read's write to 0xCF8, which would otherwise spoil the zero count at the end.
  b.machine().ClearLog();
  ReadPciConfigViaPorts(b.ctx(), 0x60);
  EXPECT_EQ(b.machine().LastWrite(Space::Io, 0xCF0), 0x80000060u);
  EXPECT_EQ(b.machine().CountWrites(Space::Io, 0xCF8), 0u);
}

TEST(McHelpers, ShiftSignExtendAndBitLength) {
  struct Shift {
    UINT32 value;
    INT8 n;
    UINT32 expected;
  };
  // Positive counts shift left and negative ones right. Counts of 32 or more in either direction
  // must give 0, a case the C++ shift operators leave undefined for 32-bit values.
  for (const Shift &k : {Shift{0x80000000u, -31, 1}, Shift{1, 31, 0x80000000u}, Shift{0xF0, -4, 0xF}, Shift{0xF0, 0, 0xF0},
                         Shift{3, 1, 6}, Shift{0xFFFFFFFFu, 32, 0}, Shift{0xFFFFFFFFu, -32, 0}, Shift{5, 127, 0},
                         Shift{5, -128, 0}}) {
    EXPECT_EQ(ShiftBySigned(k.value, k.n), k.expected) << k.value << " " << int(k.n);
  }
  struct Extend {
    UINT8 value, width, target, expected;
  };
  // The top bit of the field is copied upwards to the target width: 0x10 in 5 bits has bit 4 set,
  // so bits 5 to 7 fill and give 0xF0. In 0xEF bit 4 is clear, so the bits above the field are
  // dropped and 0x0F remains.
  for (const Extend &k : {Extend{0x10, 5, 8, 0xF0}, Extend{0x0F, 5, 8, 0x0F}, Extend{0xEF, 5, 8, 0x0F},
                          Extend{0x20, 6, 7, 0x60}, Extend{0x08, 4, 6, 0x38},
                          // A byte ends at bit 7; no field or no room above it keeps the value.
                          Extend{0x10, 5, 16, 0xF0}, Extend{0xEF, 5, 32, 0x0F}, Extend{0x90, 0, 8, 0x90},
                          Extend{0x90, 8, 8, 0x90}, Extend{0x90, 9, 8, 0x90}}) {
    EXPECT_EQ(SignExtendField(k.value, k.width, k.target), k.expected) << int(k.value);
  }
  struct Length {
    UINT32 x;
    UINT8 expected;
  };
  // The result is the one-based position of the highest set bit, so 0xFF gives 8. The all-ones
  // value gives 0, although 0xFFFFFFFE gives 32.
  for (const Length &k : {Length{0, 0}, Length{1, 1}, Length{2, 2}, Length{0xFF, 8}, Length{0x80000000u, 32},
                          Length{0xFFFFFFFEu, 32}, Length{0xFFFFFFFFu, 0}}) {
    EXPECT_EQ(BitLength(k.x), k.expected) << k.x;
  }
}

TEST(McHelpers, LogSearchSortCountAndPowerOfTwo) {
  struct Log {
    UINT32 x, expected;
  };
  // Ten times the base-8 logarithm, in whole numbers: 8, 64 and 512 give 10, 20 and 30. It is
  // approximate: 1 gives 1, where the exact value is 0.
  for (const Log &k : {Log{0, 0}, Log{1, 1}, Log{2, 3}, Log{3, 5}, Log{8, 10}, Log{9, 11}, Log{64, 20}, Log{512, 30},
                       Log{71, 20}, Log{0xFFFFFFFFu, 106}}) {
    EXPECT_EQ(ApproxLog8Times10(k.x), k.expected) << k.x;
  }

  const UINT8 bytes[] = {7, 3, 9, 3};
  // Positions count from one, because 0 means not found. For a repeated byte the first match wins:
  // 3 is found at position 2, not 4.
  EXPECT_EQ(FindByteIndex(7, bytes, 4), 1);
  EXPECT_EQ(FindByteIndex(3, bytes, 4), 2);
  EXPECT_EQ(FindByteIndex(5, bytes, 4), 0);
  EXPECT_EQ(FindByteIndex(3, bytes, 0), 0);

  std::vector<UINT32> v = {5, 0x80000000u, 1, 5, 0xFFFFFFFFu, 0};
  SortDescendingU32(v.data(), static_cast<UINT8>(v.size()));
  // The order is unsigned, so 0x80000000 sorts above 5, and equal values are both kept.
  EXPECT_EQ(v, (std::vector<UINT32>{0xFFFFFFFFu, 0x80000000u, 5, 5, 1, 0}));
  SortDescendingU32(v.data(), 0);  // nothing to do

  EXPECT_EQ(CountSetBits(0), 0);
  EXPECT_EQ(CountSetBits(0xFFFFFFFFu), 32);
  EXPECT_EQ(CountSetBits(0x80000101u), 3);

  struct Pow {
    UINT32 x, expected;
  };
  // Keeps only the highest set bit: 0x00A00000 has bits 23 and 21, so 0x00800000 remains. Zero has
  // no such bit and stays 0.
  for (const Pow &k : {Pow{0, 0}, Pow{1, 1}, Pow{3, 2}, Pow{0x00A00000u, 0x00800000u}, Pow{0xFFFFFFFFu, 0x80000000u}}) {
    EXPECT_EQ(PowerOfTwoFloor32(k.x), k.expected) << k.x;
  }
}

}  // namespace
