// The simulated machine: PCI paths, the access log, fault injection, the virtual clock
// and its timers, sparse DRAM and the base/arch.h backend.
#include <gtest/gtest.h>

#include "base/arch.h"
#include "sim/hw/machine.h"
#include "sim/pei/guard.h"

namespace {

using sim::Dir;
using sim::Machine;
using sim::Space;

TEST(SimHwPci, IndexDataPortsAndWindowReachTheSameRegister) {
  Machine m;
  auto dev = m.AddPciFunction(0, 31, 2, 0xABCD, 0x0101);
  // Here the function number sits at bit 8 and the device at bit 11, giving 0x8000FA40; in the
  // memory window they sit at bits 12 and 15, giving 0xF00FA040.
  const uint32_t cf8 = 0x80000000u | (31u << 11) | (2u << 8) | 0x40;
  const uint32_t window = 0xF0000000u + (31u << 15) + (2u << 12) + 0x40;

  m.IoWrite(0xCF8, 4, cf8);
  m.IoWrite(0xCFC, 4, 0x11223344);
  EXPECT_EQ(m.MmioRead(window, 4), 0x11223344u);
  EXPECT_EQ(dev->Get(0x40, 4), 0x11223344u);

  // Byte and word lanes of the data port select the register's bytes.
  m.MmioWrite(window + 2, 1, 0xAB);
  // The register now holds 0x11AB3344. Port 0xCFE is byte 2 of it, so one byte reads 0xAB and two
  // read 0x11AB.
  EXPECT_EQ(m.IoRead(0xCFE, 1), 0xABu);
  EXPECT_EQ(m.IoRead(0xCFE, 2), 0x11ABu);
  m.IoWrite(0xCFD, 1, 0x55);
  EXPECT_EQ(m.MmioRead(window, 4), 0x11AB5544u);

  // Ids come from the device and are read-only.
  m.IoWrite(0xCF8, 4, 0x80000000u | (31u << 11) | (2u << 8));
  EXPECT_EQ(m.IoRead(0xCFC, 4), 0x0101ABCDu);
  m.MmioWrite(0xF0000000u + (31u << 15) + (2u << 12), 4, 0);
  EXPECT_EQ(m.IoRead(0xCFC, 4), 0x0101ABCDu);
}

TEST(SimHwPci, UnpopulatedFunctionsAndDisabledIndexReadAllOnes) {
  Machine m;
  m.AddPciFunction(0, 0, 0, 0xABCD, 0x0001);
  EXPECT_EQ(m.MmioRead(0xF0000000u + (3u << 15), 4), 0xFFFFFFFFu);
  EXPECT_EQ(m.MmioRead(0xF0000000u + (1u << 20), 2), 0xFFFFu);
  // With the enable bit clear this index still names register 0 of the populated function 0:0.0,
  // so the all-ones read below can only come from the disabled index.
  m.IoWrite(0xCF8, 4, 0x00000000u);  // enable bit clear
  EXPECT_EQ(m.IoRead(0xCFC, 4), 0xFFFFFFFFu);
  m.IoWrite(0xCFC, 4, 0x12345678);  // dropped
  EXPECT_EQ(m.MmioRead(0xF0000000u, 4), 0x0001ABCDu);
}

// Port 0xCF9 lies inside the four bytes of the 0xCF8 index register. A one-byte write there must
// reach the mapped handler and leave the latched index alone.
TEST(SimHwPci, ByteAccessToCf9IsAnOrdinaryPort) {
  Machine m;
  std::vector<uint64_t> writes;
  m.MapIo(0xCF9, 1, nullptr, [&](uint32_t, unsigned, uint64_t v) { writes.push_back(v); });
  m.IoWrite(0xCF8, 4, 0x80000000u);
  m.IoWrite(0xCF9, 1, 0x06);
  EXPECT_EQ(writes, std::vector<uint64_t>{0x06});
  EXPECT_EQ(m.PciAddressRegister(), 0x80000000u);
}

TEST(SimHwPci, W1cAndWriteMasks) {
  Machine m;
  auto dev = m.AddPciFunction(0, 2, 0, 0xABCD, 0x0002);
  dev->Set(0x06, 2, 0x8010);
  dev->SetW1cMask(0x06, 2, 0x8000);
  dev->SetWriteMask(0x50, 4, 0x0000FFFF);
  // Writing 1 to bit 15 clears it, while the 0 written to bit 4 does not: 0x8010 becomes 0x0010.
  m.PciWrite(sim::PciConfigAddress(0, 2, 0, 0x06), 2, 0x8000);
  EXPECT_EQ(m.PciRead(sim::PciConfigAddress(0, 2, 0, 0x06), 2), 0x0010u);
  m.PciWrite(sim::PciConfigAddress(0, 2, 0, 0x50), 4, 0xFFFFFFFF);
  EXPECT_EQ(dev->Get(0x50, 4), 0x0000FFFFu);
}

TEST(SimHwLog, RecordsEveryAccessInOrderWithPciUnified) {
  Machine m;
  m.AddPciFunction(0, 1, 0, 0xABCD, 0x0003);
  m.MapMmio(0xFED10000, 0x1000, std::make_shared<sim::RegisterFile>(0x1000));
  m.IoWrite(0x80, 1, 0x12);
  m.MmioWrite(0xFED10010, 4, 0xCAFE);
  EXPECT_EQ(m.MmioRead(0xFED10010, 4), 0xCAFEu);
  m.IoWrite(0xCF8, 4, 0x80000000u | (1u << 11) | 0x10);
  m.IoWrite(0xCFC, 4, 0xE0000000u);
  m.MmioWrite(0xF0000000u + (1u << 15) + 0x10, 4, 0xD0000000u);
  m.WriteMsr(0x1A0, 5);

  auto log = m.LogEntries();
  // Setup calls leave no entries. The seven are two port writes, an MMIO write and read, two PCI
  // writes and one MSR write.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].space, Space::Io);
  EXPECT_EQ(log[1].space, Space::Mmio);
  EXPECT_EQ(log[2].dir, Dir::Read);
  EXPECT_EQ(log[2].value, 0xCAFEu);
  EXPECT_EQ(log[3].space, Space::Io);  // the CF8 index write
  const uint32_t bar = sim::PciConfigAddress(0, 1, 0, 0x10);
  EXPECT_EQ(log[4].space, Space::Pci);
  EXPECT_EQ(log[4].address, bar);
  EXPECT_EQ(log[5].space, Space::Pci);
  EXPECT_EQ(log[5].address, bar);
  EXPECT_EQ(log[6].space, Space::Msr);
  // Strictly rising times hold only because every one of these accesses has a nonzero default cost
  // on the virtual clock.
  for (size_t i = 1; i < log.size(); ++i) EXPECT_GT(log[i].time_ps, log[i - 1].time_ps);

  // The data-port write and the window write are filed under one PCI address, so a query by that
  // address finds both, with the window's value last.
  EXPECT_EQ(m.Writes(Space::Pci, bar).size(), 2u);
  EXPECT_EQ(m.LastWrite(Space::Pci, bar), 0xD0000000u);
  EXPECT_EQ(m.CountReads(Space::Mmio, 0xFED10010), 1u);
  EXPECT_FALSE(m.LastWrite(Space::Io, 0x81).has_value());
}

TEST(SimHwLog, RingKeepsTheNewestAndOffKeepsNothing) {
  Machine m;
  m.SetLog(Machine::LogMode::Ring, 4);
  for (uint32_t i = 0; i < 10; ++i) m.IoWrite(0x500, 1, i);
  auto log = m.LogEntries();
  ASSERT_EQ(log.size(), 4u);
  // Of the values 0 to 9 the ring of four keeps 6 to 9, oldest first. The access count is separate
  // from the log and goes on counting what the ring drops.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(log[i].value, 6 + i);
  EXPECT_EQ(m.AccessCount(), 10u);

  m.SetLog(Machine::LogMode::Off);
  m.IoWrite(0x500, 1, 1);
  EXPECT_EQ(m.LogSize(), 0u);
  EXPECT_EQ(m.AccessCount(), 11u);
}

TEST(SimHwLog, TwoMillionAccessesStayCheap) {
  Machine m;
  m.MapDram(64ull << 20);
  // The mask wraps addresses within the 64 MiB of DRAM: with a 64-byte stride, i = 1048576 lands
  // on address 0 again.
  for (uint32_t i = 0; i < 2000000; ++i) m.MmioWrite((i * 64) & 0x3FFFFFC, 4, i);
  EXPECT_EQ(m.LogSize(), size_t(1) << 20);  // the default ring bound
  EXPECT_EQ(m.AccessCount(), 2000000u);
}

TEST(SimHwFaults, StuckBitsNoAnswerTriggersAndInterceptor) {
  Machine m;
  m.MapMmio(0xFED40000, 0x100, std::make_shared<sim::RegisterFile>(0x100));
  // A done bit (bit 9 of the register at 0x20) that never sets; the rest behaves.
  m.StickBits(Space::Mmio, 0xFED40020, 1u << 9, 0);
  m.MmioWrite(0xFED40020, 4, 0xFFFF);
  EXPECT_EQ(m.MmioRead(0xFED40020, 4), 0xFDFFu);
  // Bit 9 of the register is bit 1 of the byte at offset 0x21, so 0xFF reads as 0xFD.
  EXPECT_EQ(m.MmioRead(0xFED40021, 1), 0xFDu);  // a narrower read sees the same bit

  // A PCI function that stops answering, on both paths.
  auto dev = m.AddPciFunction(0, 22, 0, 0xABCD, 0x0004);
  // The range of 0x1000 covers the function's whole configuration space, so register 0x40 is
  // silent as well as the ids.
  m.NoAnswer(Space::Pci, sim::PciConfigAddress(0, 22, 0, 0), 0x1000);
  EXPECT_EQ(m.PciRead(sim::PciConfigAddress(0, 22, 0, 0), 4), 0xFFFFFFFFu);
  m.IoWrite(0xCF8, 4, 0x80000000u | (22u << 11) | 0x40);
  m.IoWrite(0xCFC, 4, 0x1234);
  // Get looks at the device's own storage rather than going over the bus, so it shows that the
  // write never arrived.
  EXPECT_EQ(dev->Get(0x40, 4), 0u);

  // A status change after N more accesses.
  m.ClearFaults();
  m.AfterAccesses(3, [](Machine &mm) { mm.Poke(Space::Mmio, 0xFED40030, 4, 0x80000000u); });
  std::vector<uint64_t> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(m.MmioRead(0xFED40030, 4));
  // The trigger fires once the third read has taken its value: reads one to three give 0 and the
  // fourth is the first to see the poked bit.
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 0, 0, 0x80000000u, 0x80000000u}));

  // Returning true answers the access with the value set here; returning false lets it go on as
  // usual, so port 0x61 still reads as unmapped.
  m.SetInterceptor([](const sim::Access &a, uint64_t &value) {
    if (a.space == Space::Io && a.address == 0x60 && a.dir == Dir::Read) {
      value = 0x42;
      return true;
    }
    return false;
  });
  EXPECT_EQ(m.IoRead(0x60, 1), 0x42u);
  EXPECT_EQ(m.IoRead(0x61, 1), 0xFFu);
}

TEST(SimHwTime, TimersFollowTheVirtualClock) {
  Machine m;
  // With all these costs at zero only Advance moves the clock, which is what allows exact tick
  // counts below.
  m.SetAccessCost(Space::Io, 0);
  m.SetAccessCost(Space::Mmio, 0);
  m.SetPauseCost(0);
  m.SetTscReadCost(0);
  EXPECT_EQ(m.IoRead(0x1808, 4), 0u);
  m.Advance(1000000);  // 1 ms
  // 3579545 Hz over 1 ms is 3579.545 ticks, and the fraction is dropped.
  EXPECT_EQ(m.IoRead(0x1808, 4), 3579u);
  EXPECT_EQ(m.MmioRead(0xFED000F0, 4), 24000u);
  EXPECT_EQ(m.ReadTsc(), 2000000u);
  m.SetTscFrequency(3300000000ull);
  // The new frequency applies to the whole time since the start, not just from the change on: 1 ms
  // at 3.3 GHz.
  EXPECT_EQ(m.ReadTsc(), 3300000u);

  // The PM timer is 24 bits wide and wraps (2^24 ticks = 4.687 s).
  m.Advance(4687500000ull - 1000000);
  // The clock stands at 4.6875 s, or 16779117 whole ticks, which leaves 1901 after the wrap.
  EXPECT_EQ(m.IoRead(0x1808, 4), 16779117u - 16777216u);

  // The HPET counter is 64 bits and can be written.
  m.MmioWrite(0xFED000F0, 8, 0x100000000ull);
  EXPECT_EQ(m.MmioRead(0xFED000F4, 4), 1u);
  m.Advance(1);
  EXPECT_EQ(m.MmioRead(0xFED000F0, 8), 0x100000000ull);  // 1 ns is not yet a tick
  m.Advance(1000);
  // 1001 ns have passed since the write, which is 24.024 ticks at 24 MHz.
  EXPECT_EQ(m.MmioRead(0xFED000F0, 8), 0x100000000ull + 24);
  EXPECT_EQ(m.MmioRead(0xFED00000, 8) >> 32, 41666667u);  // tick period in femtoseconds
}

TEST(SimHwTime, TicksAtIsExactForLongRuns) {
  // One day at 10 GHz, 24 MHz and the PM-timer rate.
  const uint64_t day = 86400ull * 1000000000000ull;
  // Picoseconds times hertz would be 8.64e26 here, far beyond 64 bits, so a plain 64-bit product
  // would overflow.
  EXPECT_EQ(Machine::TicksAt(day, 10000000000ull), 86400ull * 10000000000ull);
  // One picosecond short of a full second must round down, to 23999999 rather than 24000000.
  EXPECT_EQ(Machine::TicksAt(day + 999999999999ull, 24000000), 86400ull * 24000000 + 23999999);
  EXPECT_EQ(Machine::TicksAt(1000000000000ull + 500000000000ull, 3579545), 3579545ull + 1789772);
}

TEST(SimHwTime, PollingThePmTimerTerminatesWithDefaultCosts) {
  Machine m;
  uint32_t start = uint32_t(m.IoRead(0x1808, 4));
  int reads = 0;
  while (((uint32_t(m.IoRead(0x1808, 4)) - start) & 0xFFFFFF) < 3580 && reads < 10000000) ++reads;
  // The cap on reads turns a timer that never moves into a failure instead of a hang. No Advance
  // is called: the reads' own cost has to carry the clock over 3580 ticks, just above 1 ms.
  EXPECT_LT(reads, 10000000);
  EXPECT_GE(m.NowNs(), 1000000u);
}

TEST(SimHwMemory, SparseDramAndUnmappedSpace) {
  Machine m;
  auto dram = m.MapDram(2ull << 30);
  m.MmioWrite(0x7FFFFFF8, 8, 0x0123456789ABCDEFull);
  EXPECT_EQ(m.MmioRead(0x7FFFFFFC, 4), 0x01234567u);
  EXPECT_EQ(m.MmioRead(0x40000000, 4), 0u);
  // Only the written page counts; reading the untouched one at 0x40000000 gave zeros without
  // allocating it.
  EXPECT_EQ(dram->PagesAllocated(), 1u);
  // Straddling two pages.
  m.MmioWrite(0x1FFE, 4, 0xAABBCCDD);
  EXPECT_EQ(m.MmioRead(0x1FFE, 4), 0xAABBCCDDu);
  EXPECT_EQ(dram->PagesAllocated(), 3u);
  // Above DRAM nothing answers.
  EXPECT_EQ(m.MmioRead(0x80000000u, 4), 0xFFFFFFFFu);
  EXPECT_EQ(m.IoRead(0x2000, 2), 0xFFFFu);
  // A device mapped over DRAM wins.
  m.MapMmio(0x1000, 0x10, [](uint32_t, unsigned) { return uint64_t(0x77); }, nullptr);
  EXPECT_EQ(m.MmioRead(0x1000, 1), 0x77u);
}

TEST(SimHwMisc, PostCodesMsrsAndCpuid) {
  Machine m;
  m.IoWrite(0x81, 1, 0xDD);
  m.IoWrite(0x80, 1, 0x05);
  m.IoWrite(0x80, 2, 0x0B12);
  // A byte written to 0x81 only sets the high half; the write to 0x80 records the code, hence
  // 0xDD05. A word write to 0x80 supplies both halves at once.
  EXPECT_EQ(m.PostCodes(), (std::vector<uint16_t>{0xDD05, 0x0B12}));
  EXPECT_EQ(m.IoRead(0x80, 1), 0x12u);
  EXPECT_EQ(m.IoRead(0x81, 1), 0x0Bu);

  m.SetCpuid(1, 0x000306A9, 0x00100800, 0x7FBAE3FF, 0xBFEBFBFF);
  m.SetCpuid(4, 1, 0x1, 0x2, 0x3, 0x4);
  uint32_t r[4];
  // Leaf 1 was set without a subleaf, so it answers for subleaf 7 too. Leaf 4 was set for subleaf
  // 1 alone, and its subleaf 0 reads zero.
  m.Cpuid(1, 7, r);
  EXPECT_EQ(r[0], 0x000306A9u);
  m.Cpuid(4, 1, r);
  EXPECT_EQ(r[3], 0x4u);
  m.Cpuid(4, 0, r);
  EXPECT_EQ(r[0], 0u);

  EXPECT_EQ(m.ReadMsr(0x35), 0u);
  m.WriteMsr(0x35, 7);
  EXPECT_EQ(m.ReadMsr(0x35), 7u);
  int writes = 0;
  m.MapMsr(0x79, [] { return uint64_t(0xAA); }, [&](uint64_t) { ++writes; });
  m.WriteMsr(0x79, 1);
  EXPECT_EQ(m.ReadMsr(0x79), 0xAAu);
  EXPECT_EQ(writes, 1);
  m.WriteMsr(0x10, 1000);  // the TSC is writable through its MSR
  // The counter runs on from the written 1000, so the checks allow a range for the time the
  // accesses themselves take.
  EXPECT_GE(m.ReadTsc(), 1000u);
  EXPECT_LT(m.ReadTsc(), 2000u);
}

TEST(SimHwArch, BackendReachesTheCurrentMachine) {
  Machine m;
  m.MapDram(1 << 20);
  // The Arch functions take no machine argument; they act on the one this scope makes current.
  sim::MachineScope scope(m);
  ASSERT_EQ(sim::CurrentMachine(), &m);
  ArchIoWrite16(0x80, 0xDD01);
  EXPECT_EQ(m.LastPostCode(), 0xDD01);
  ArchMmioWrite64(0x100, 0x1122334455667788ull);
  EXPECT_EQ(ArchMmioRead32(0x104), 0x11223344u);
  EXPECT_EQ(ArchMmioRead8(0x100), 0x88u);
  m.SetIdtBase(0x1234);
  EXPECT_EQ(ArchReadIdtBase(), 0x1234u);
  uint64_t before = m.NowPs();
  ArchCpuPause();
  EXPECT_GT(m.NowPs(), before);
  // Starting from ones makes the zero checked below proof that the call wrote the register.
  uint32_t regs[4] = {1, 1, 1, 1};
  ArchCpuid(0, 0, regs);
  EXPECT_EQ(regs[0], 0u);

  // The guard ends the dead loop and reports it as an outcome, so the test can go on.
  auto out = sim::RunGuarded([] { ArchDeadLoop(); });
  EXPECT_TRUE(out.DeadLoop());
}

TEST(SimHwArch, DeviceResetUnwindsThroughTheBackend) {
  Machine m;
  m.MapIo(0xCF9, 1, nullptr, [](uint32_t, unsigned, uint64_t v) {
    // Bit 2 triggers the reset and bit 3 picks cold over warm. The 0x06 written below has bit 2
    // set and bit 3 clear, so it is warm.
    if (v & 4) sim::SignalReset((v & 8) ? EfiResetCold : EfiResetWarm, EFI_SUCCESS, nullptr, 0, "CF9");
  });
  sim::MachineScope scope(m);
  bool after = false;
  auto out = sim::RunGuarded([&] {
    ArchIoWrite8(0xCF9, 0x06);
    after = true;
  });
  EXPECT_TRUE(out.Reset());
  EXPECT_EQ(out.resetType, EfiResetWarm);
  // The reset leaves the guarded function from inside the port write, so the statement after that
  // write never runs.
  EXPECT_FALSE(after);
}

}  // namespace
