// The simulated DRAM devices on their own: command sequences written straight to a
// controller register file show that every breach of the power-up and initialisation
// order is caught, that a mirrored rank needs mirrored commands, and how the test engine's
// walk is recorded and read back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/hw/dram_devices.h"
#include "sim/hw/machine.h"
#include "support/spd_builder.h"

namespace {

using sim::SpdBuilder;
using sim::SpdKind;

constexpr uint32_t kChannel = 0x400;
constexpr unsigned kDdr4Mrs = 0x8, kDdr4Zq = 0xE, kDdr3Mrs = 0x0, kDdr3Zq = 0x6;

// The devices with a register file standing in for the controller.
struct Devices {
  explicit Devices(const sim::SpdBytes &module) {
    EXPECT_TRUE(dram.Seat(0, 0, module.data(), module.size()));
    machine.Advance(1000000);  // the board runs 1 ms before anything reaches the DRAM
  }
  void Write(uint32_t offset, uint64_t value, unsigned width = 4) {
    regs.Write(offset, width, value);
    dram.ControllerWrite(regs, offset, width, value);
  }
  void Wait(uint64_t us) { machine.Advance(us * 1000); }
  // The line is asserted from power-up: released, asserted, held, released.
  void Reset(uint64_t holdUs) {
    dram.SetResetLine(true);
    dram.SetResetLine(false);
    Wait(holdUs);
    dram.SetResetLine(true);
  }
  void ClockOn(unsigned ranks = 3) {
    Write(0x5030, 1u << 22);
    Write(0x4190, ranks << 16);
  }
  // One queue entry to one rank of channel 0.
  void Queue(unsigned rank, unsigned pins, unsigned bank, uint32_t address) {
    Write(0x41C0, 16);
    const uint64_t high = 0xFull << 24 | pins << 8 | (0xFu & ~(1u << rank));
    Write(0x41C8, high << 32 | bank << 24 | address, 8);
    Write(0x419C, 0x30000080);
    dram.RunCommandQueue(regs, 0);
  }
  void Mrs(unsigned rank, unsigned mr, uint32_t value, unsigned pins = kDdr4Mrs) { Queue(rank, pins, mr, value); }
  void Ddr4Sequence(unsigned rank) {
    for (unsigned mr : {3u, 6u, 5u, 4u, 2u, 1u, 0u}) Mrs(rank, mr, 0x0100 * mr);
    Queue(rank, kDdr4Zq, 0, 1u << 10);
    Mrs(rank, 6, 0x0893);
    Mrs(rank, 6, 0x0813);
  }
  void Lpddr3Write(unsigned rank, unsigned mr, unsigned data) {
    dram.DirectCommand(0, 0x80000000u | (mr == 63 ? 3u : 1u) << 18 | rank << 16 | data << 8 | mr);
  }
  std::string Violations() const {
    std::string out;
    for (const auto &v : dram.Violations()) out += "rank" + std::to_string(v.rank) + ": " + v.what + "\n";
    return out;
  }

  sim::Machine machine{1};
  sim::RegisterFile regs{0x8000};
  sim::DramDevices dram{&machine};
};

sim::SpdBytes Ddr4Dual() { return SpdBuilder(SpdKind::Ddr4).Organization(8, 2).Build(); }

TEST(DramDevices, EveryBreachOfTheInitialisationOrderIsRecorded) {
  struct Case {
    const char *name;
    sim::SpdBytes module;
    std::function<void(Devices &)> sequence;
    const char *violation;  // a part of the text, "" none
    bool rank0Initialised;
  };
  const sim::SpdBytes ddr4 = Ddr4Dual();
  const sim::SpdBytes ddr3 = SpdBuilder(SpdKind::Ddr3).Build();
  const sim::SpdBytes lpddr3 = SpdBuilder(SpdKind::Lpddr3Type0F).Build();
  auto ddr4Up = [](Devices &d, uint64_t holdUs, uint64_t clockUs) {
    d.Reset(holdUs);
    d.Wait(clockUs);
    d.ClockOn();
  };
  auto lpddr3Up = [](Devices &d, uint64_t waitUs) {
    d.Write(0x4D90, 15);
    d.ClockOn();
    d.Wait(waitUs);
  };
  const Case cases[] = {
      {"DDR4 in order", ddr4,
       [&](Devices &d) {
         ddr4Up(d, 200, 500);
         d.Ddr4Sequence(0);
       },
       "", true},
      {"first reset held too briefly", ddr4,
       [&](Devices &d) {
         ddr4Up(d, 150, 500);
         d.Ddr4Sequence(0);
       },
       "reset held 150.000 us, 200.000 us needed", false},
      {"clock enabled too soon", ddr4,
       [&](Devices &d) {
         ddr4Up(d, 200, 400);
         d.Ddr4Sequence(0);
       },
       "clock enabled 400.000 us after the reset release", false},
      {"command before clock enable", ddr4,
       [&](Devices &d) {
         d.Reset(200);
         d.Mrs(0, 3, 0);
       },
       "command before clock enable", false},
      {"MR4 before MR5", ddr4,
       [&](Devices &d) {
         ddr4Up(d, 200, 500);
         for (unsigned mr : {3u, 6u, 4u, 5u, 2u, 1u, 0u}) d.Mrs(0, mr, 0);
       },
       "MR4 out of order (MR5 expected)", false},
      {"no VrefDQ training", ddr4,
       [&](Devices &d) {
         ddr4Up(d, 200, 500);
         for (unsigned mr : {3u, 6u, 5u, 4u, 2u, 1u, 0u}) d.Mrs(0, mr, 0);
         d.Queue(0, kDdr4Zq, 0, 1u << 10);
         d.Mrs(0, 5, 0);
       },
       "MR5 before VrefDQ training", false},
      {"short ZQ calibration in place of the long one", ddr4,
       [&](Devices &d) {
         ddr4Up(d, 200, 500);
         for (unsigned mr : {3u, 6u, 5u, 4u, 2u, 1u, 0u}) d.Mrs(0, mr, 0);
         d.Queue(0, kDdr4Zq, 0, 0);
       },
       "ZQ calibration short out of order", false},
      {"a re-initialisation needs 1 us of reset", ddr4,
       [&](Devices &d) {
         ddr4Up(d, 200, 500);
         d.Ddr4Sequence(0);
         d.Ddr4Sequence(1);
         ddr4Up(d, 1, 500);
         d.Ddr4Sequence(0);
         d.Ddr4Sequence(1);
       },
       "", true},
      {"supply changed while the reset is held", ddr4,
       [&](Devices &d) {
         d.dram.SetResetLine(false);
         d.Wait(10);
         d.dram.SupplyChanged(1200);
         d.Wait(200);
         d.dram.SetResetLine(true);
         d.Wait(500);
         d.ClockOn();
         d.Ddr4Sequence(0);
       },
       "", true},
      {"supply changed out of reset", ddr4,
       [&](Devices &d) {
         ddr4Up(d, 200, 500);
         d.Ddr4Sequence(0);
         d.dram.SupplyChanged(1350);
       },
       "supply changed to 1350 mV out of reset", false},
      {"DDR3 MR3 before MR2", ddr3,
       [&](Devices &d) {
         ddr4Up(d, 200, 500);
         for (unsigned mr : {3u, 2u, 1u, 0u}) d.Mrs(0, mr, 0, kDdr3Mrs);
         d.Queue(0, kDdr3Zq, 0, 1u << 10);
       },
       "MR3 out of order (MR2 expected)", false},
      {"LPDDR3 in order, training registers before the calibration", lpddr3,
       [&](Devices &d) {
         lpddr3Up(d, 200);
         d.Lpddr3Write(0, 63, 0xFC);
         d.Lpddr3Write(0, 41, 0xA4);
         d.Lpddr3Write(0, 42, 0xA8);
         d.Lpddr3Write(0, 10, 0xFF);
         d.Lpddr3Write(0, 2, 0x1C);
       },
       "", true},
      {"LPDDR3 reset too soon after clock enable", lpddr3,
       [&](Devices &d) {
         lpddr3Up(d, 150);
         d.Lpddr3Write(0, 63, 0xFC);
       },
       "MR63 150.000 us after clock enable, 200.000 us needed", false},
      {"LPDDR3 MR2 before the calibration", lpddr3,
       [&](Devices &d) {
         lpddr3Up(d, 200);
         d.Lpddr3Write(0, 63, 0xFC);
         d.Lpddr3Write(0, 2, 0x1C);
       },
       "MR2 before the MR10 calibration", false},
      {"LPDDR3 mode register before its reset", lpddr3,
       [&](Devices &d) {
         lpddr3Up(d, 200);
         d.Lpddr3Write(0, 10, 0xFF);
       },
       "MR10 before the MR63 reset", false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Devices d(k.module);
    k.sequence(d);
    if (*k.violation == 0) {
      EXPECT_TRUE(d.dram.Violations().empty()) << d.Violations();
    } else {
      EXPECT_NE(d.Violations().find(k.violation), std::string::npos) << d.Violations();
    }
    EXPECT_EQ(d.dram.Initialised(0, 0), k.rank0Initialised) << d.Violations();
  }
}

TEST(DramDevices, TheMirroredRankNeedsItsCommandsMirrored) {
  Devices d(SpdBuilder(SpdKind::Ddr4).Organization(8, 2).Byte(131, 1).Build());
  d.Reset(200);
  d.Wait(500);
  d.ClockOn();
  // MR3 (BA0, BA1 set) with A3 set, as the controller must send it to the odd rank: BA0
  // and BA1 swap into each other, A3 goes out on A4.
  d.Mrs(1, 3, 1u << 4);
  EXPECT_EQ(d.dram.ModeRegister(0, 1, 3), 1u << 3);
  EXPECT_TRUE(d.dram.Violations().empty()) << d.Violations();
  // MR6 (BA1, BG0) sent unmirrored reaches the x8 odd rank as MR1 (BA0, BG1).
  d.Mrs(1, 6, 0);
  EXPECT_NE(d.Violations().find("MR1 out of order (MR6 expected)"), std::string::npos) << d.Violations();
  // The even rank takes the same entry as it stands.
  d.Mrs(0, 3, 0);
  d.Mrs(0, 6, 0);
  EXPECT_EQ(d.dram.ModeRegister(0, 0, 6), 0u);
}

TEST(DramDevices, ModeQueriesFollowTheModeRegisters) {
  Devices ddr4(Ddr4Dual());
  ddr4.Reset(200);
  ddr4.Wait(500);
  ddr4.ClockOn();
  ddr4.Ddr4Sequence(0);
  EXPECT_FALSE(ddr4.dram.WriteLeveling(0, 0) || ddr4.dram.MultiPurposeRegister(0, 0));
  ddr4.Mrs(0, 1, 0x0081);  // MR1 A7: write leveling
  ddr4.Mrs(0, 3, 0x0004);  // MR3 A2: multi-purpose register
  EXPECT_TRUE(ddr4.dram.WriteLeveling(0, 0) && ddr4.dram.MultiPurposeRegister(0, 0));
  ddr4.Mrs(0, 6, 0x0895);  // VrefDQ training on with a new value
  EXPECT_TRUE(ddr4.dram.VrefDqTraining(0, 0, 0));
  EXPECT_EQ(ddr4.dram.VrefDq(0, 0, 7), 0x15);
  EXPECT_FALSE(ddr4.dram.WriteLeveling(0, 1)) << "rank 1 was not addressed";

  Devices lpddr3(SpdBuilder(SpdKind::Lpddr3Type0F).Build());
  lpddr3.Write(0x4D90, 15);
  lpddr3.ClockOn();
  lpddr3.Wait(200);
  lpddr3.Lpddr3Write(1, 63, 0xFC);
  lpddr3.Lpddr3Write(1, 41, 0xA4);
  EXPECT_TRUE(lpddr3.dram.CaTraining(0, 1));
  lpddr3.Lpddr3Write(1, 42, 0xA8);
  EXPECT_FALSE(lpddr3.dram.CaTraining(0, 1));
  lpddr3.Lpddr3Write(1, 10, 0xFF);
  lpddr3.Lpddr3Write(1, 2, 0x9C);  // MR2 OP7: write leveling
  EXPECT_TRUE(lpddr3.dram.WriteLeveling(0, 1));
  EXPECT_TRUE(lpddr3.dram.Violations().empty()) << lpddr3.Violations();
}

TEST(DramDevices, TestEngineWalkRecordsWritesAndFailsReadsOfRanksNotInitialised) {
  // 131072 rows x 1024 columns x 16 banks; one write sub-sequence of a row per loop.
  const sim::SpdBytes module = SpdBuilder(SpdKind::Ddr4).Organization(8, 2).RowBits(17).Density(6).Build();
  struct Case {
    const char *name;
    uint32_t endRow;
    uint32_t type;  // sub-sequence type: 1 write, 0 read
    bool initialise;
    double written;
    uint16_t failing;
  };
  const Case cases[] = {
      {"whole rank", 131071, 1, false, 1.0, 0},
      {"end row cut to 16 bits", 0xFFFF, 1, false, 0.5, 0},
      {"read of a rank not initialised", 131071, 0, false, 0.0, 0xFF},
      {"read of an initialised rank", 131071, 0, true, 0.0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Devices d(module);
    if (k.initialise) {
      d.Reset(200);
      d.Wait(500);
      d.ClockOn();
      d.Ddr4Sequence(1);
    }
    // Logical rank 0 is physical rank 1.
    d.Write(0x4930, 1);
    d.Write(0x48A8, 0x1800 | 2ull << 32, 8);
    d.Write(0x48D8, 0, 8);
    d.Write(0x48E8, uint64_t(15) << 48 | uint64_t(k.endRow) << 24 | 1016, 8);
    // Column every line (1 burst), row every 128 lines (interval 2^7), bank +1 when the row
    // passes its end (interval 0, linear).
    const uint64_t update = uint64_t(7) << 0 | uint64_t(1) << 6 | uint64_t(1) << 19 | uint64_t(1) << 31;
    d.Write(0x4910, update << 32 | 1u << 20 | 23u << 12 | 1u << 3, 8);
    d.Write(0x4808, 7 | k.type << 22);
    d.Write(0x49A0, 16 * 131072);
    EXPECT_EQ(d.dram.TestStarted(d.regs, 0), k.failing);
    EXPECT_DOUBLE_EQ(d.dram.WrittenFraction(0, 1), k.written);
    EXPECT_EQ(d.dram.WrittenFraction(0, 0), 0.0);
  }
}

}  // namespace
