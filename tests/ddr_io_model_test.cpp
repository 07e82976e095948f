// The simulated DDR I/O lane registers and compensation unit, driven through the memory
// controller's register block as the module reaches it.
#include <gtest/gtest.h>

#include <vector>

#include "sim/hw/compensation_unit.h"
#include "sim/hw/ddr_io.h"
#include "sim/hw/machine.h"
#include "sim/hw/memory_controller.h"

namespace {

using sim::DdrIo;
using sim::MemoryController;

constexpr uint32_t kCompensation = 0x5F08;

// Runs one compensation cycle: starts it and reads 0x5F08 until the bit clears (or gives up).
void Cycle(MemoryController &mc) {
  mc.Write(kCompensation, 4, 1u << 8);
  for (int k = 0; k < 10 && (mc.Read(kCompensation, 4) & (1u << 8)); k++) {
  }
}

TEST(DdrIoModel, BroadcastsReachTheirLanesAndReadBackLaneZero) {
  sim::Machine m;
  MemoryController mc(&m);
  std::vector<std::vector<unsigned>> seen;
  mc.ddrIo.AddLaneObserver([&](unsigned ch, unsigned lane, uint32_t reg, uint32_t value) {
    seen.push_back({ch, lane, reg, value});
  });

  mc.Write(0x3180, 4, 0x00100004);  // channel 1's copy of lane register 0x80
  for (unsigned l = 0; l < 9; l++) {
    EXPECT_EQ(mc.ddrIo.Lane(1, l, 0x80), 0x00100004u);
    EXPECT_EQ(mc.ddrIo.Lane(0, l, 0x80), 0u);
  }
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[8], (std::vector<unsigned>{1, 8, 0x80, 0x00100004}));

  mc.Write(0x3628, 4, 0x03F08060);  // every lane of both channels
  for (unsigned ch = 0; ch < 2; ch++)
    for (unsigned l = 0; l < 9; l++) {
      EXPECT_EQ(mc.ddrIo.Lane(ch, l, 0x28), 0x03F08060u);
    }
  EXPECT_EQ(seen.size(), 27u);

  // One lane, directly; a broadcast read returns the channel's lane 0.
  mc.Write(DdrIo::LaneBase(1, 0) + 0x80, 4, 0x11);
  EXPECT_EQ(seen.size(), 28u);
  EXPECT_EQ(mc.Read(0x3180, 4), 0x11u);
  EXPECT_EQ(mc.Read(0x3680, 4), 0u);
  EXPECT_EQ(mc.Read(DdrIo::LaneBase(1, 8) + 0x80, 4), 0x00100004u);
}

TEST(DdrIoModel, PowerOnValuesAndReadOnlyWords) {
  sim::Machine m;
  MemoryController mc(&m);
  EXPECT_EQ(mc.Read(DdrIo::LaneBase(1, 5) + 0x44, 4), DdrIo::kPowerOn44);
  EXPECT_EQ(mc.Read(0x2008, 4), DdrIo::kPowerOnIoControl);
  EXPECT_EQ(mc.Read(0x3A20, 4), DdrIo::kPowerOnIoConfig);
  mc.Write(0x3918, 4, 0);
  EXPECT_EQ(mc.Read(0x3918, 4), DdrIo::kIdentificationValue);
  // The code registers belong to the compensation unit.
  Cycle(mc);
  const uint32_t codes = static_cast<uint32_t>(mc.Read(0x3A04, 4));
  mc.Write(0x3A04, 4, ~codes);
  EXPECT_EQ(mc.Read(0x3A04, 4), codes);
}

// The codes follow the targets and the resistors monotonically, whatever the process.
TEST(CompensationUnitModel, CodesMonotonicInTargetsAndResistors) {
  for (uint64_t seed = 1; seed <= 5; seed++) {
    sim::Machine m(seed);
    MemoryController mc(&m);
    const sim::CompensationUnit &unit = mc.comp;
    for (unsigned type = 0; type < 5; type++) {
      const int low = type == 0 ? -16 : -8, high = type == 0 ? 15 : 7;
      for (int f = low; f < high; f++) {
        EXPECT_LE(unit.DriveCode(type, f), unit.DriveCode(type, f + 1)) << type;
      }
      EXPECT_LT(unit.DriveCode(type, low), unit.DriveCode(type, high)) << type;
    }
    // Through the registers: a larger resistor lowers the code of the same target.
    mc.Write(0x3A14, 4, 3u << 11);  // data drive target +3
    Cycle(mc);
    const uint32_t before = mc.Read(0x3A00, 4) & 0x3F;
    mc.comp.resistorOhms[1] = 90;
    Cycle(mc);
    EXPECT_LT(mc.Read(0x3A00, 4) & 0x3F, before);
    // Slew: more cells, a smaller code; half rate counts each cell twice.
    for (uint32_t cells = 1; cells < 16; cells++)
      EXPECT_GE(unit.SlewCode(6, 0x10 | (cells - 1), 416), unit.SlewCode(6, 0x10 | cells, 416)) << cells;
    EXPECT_EQ(unit.SlewCode(6, 0x03, 416), unit.SlewCode(6, 0x17, 416));
    EXPECT_EQ(unit.SlewCode(6, 0x13, 0), 0u);  // no clock
  }
}

// The range bit moves a low receive-termination code into 16..48, and clearing it brings
// a high one back into that band.
TEST(CompensationUnitModel, RangeBitMovesTheReceiveTerminationCode) {
  for (uint64_t seed = 1; seed <= 5; seed++) {
    sim::Machine m(seed);
    MemoryController mc(&m);
    const uint32_t low = 0x10u << 15;  // type 0 at -16: a code below 16
    mc.Write(0x3A14, 4, low);
    Cycle(mc);
    const uint32_t raw = mc.Read(0x3A04, 4) & 0x3F;
    EXPECT_LT(raw, 16u);
    mc.Write(0x3A14, 4, low | 8);
    Cycle(mc);
    const uint32_t fine = mc.Read(0x3A04, 4) & 0x3F;
    EXPECT_GE(fine, 16u);
    EXPECT_LE(fine, 48u);
    EXPECT_EQ(fine, 2 * raw + 16);
  }
}

// A stuck cycle never publishes: the codes keep the last completed cycle's values.
TEST(CompensationUnitModel, StuckCycleKeepsTheCodes) {
  sim::Machine m;
  MemoryController mc(&m);
  mc.Write(0x3A14, 4, 5u << 11);
  Cycle(mc);
  const uint32_t codes = static_cast<uint32_t>(mc.Read(0x3A00, 4));
  EXPECT_EQ(mc.comp.cycles, 1u);
  mc.compensation.stuck = true;
  mc.Write(0x3A14, 4, 0xFu << 11);
  Cycle(mc);
  EXPECT_NE(mc.Read(kCompensation, 4) & (1u << 8), 0u);
  EXPECT_EQ(mc.Read(0x3A00, 4), codes);
  EXPECT_EQ(mc.comp.cycles, 1u);
}

}  // namespace
