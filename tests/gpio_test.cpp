// GPIO pads on the board's GPIO communities, for both chipset series.
#include <gtest/gtest.h>

#include "chipset/gpio.h"
#include "sim/hw/machine.h"
#include "sim/platform/board.h"

namespace {

using sim::Space;

class GpioBoard : public ::testing::Test {
 protected:
  GpioBoard() : machine_(19), scope_(machine_) {
    sim::InstallBoardHardware(machine_, hw_);
    machine_.SetLog(sim::Machine::LogMode::All);
  }
  void Chipset(uint16_t deviceId) { hw_.lpc->Set(0x02, 2, deviceId); }

  sim::Machine machine_;
  sim::MachineScope scope_;
  sim::BoardHardware hw_;
};

TEST_F(GpioBoard, PadIdsAreCheckedAgainstTheSeriesGroupTable) {
  struct Case {
    uint16_t deviceId;
    UINT32 pad;
    UINT8 valid;
  };
  const Case cases[] = {
      // Desktop series: 10 groups, group 4 has 13 pads, group 9 has 12.
      {0xA141, 0x01040000 + 12, 1},
      {0xA141, 0x01040000 + 13, 0},
      {0xA141, 0x01000017, 1},
      {0xA141, 0x01090000 + 11, 1},
      {0xA141, 0x01090000 + 12, 0},
      {0xA141, 0x010A0000, 0},  // no group 10
      {0xA141, 0x02000000, 0},  // a low-power id on a desktop chipset
      // Low-power series: 8 groups, group 6 has 8 pads.
      {0x9D4E, 0x02000000, 1},
      {0x9D4E, 0x02060007, 1},
      {0x9D4E, 0x02060008, 0},
      {0x9D4E, 0x02070000 + 11, 1},
      {0x9D4E, 0x02080000, 0},
      {0x9D4E, 0x01040000, 0},
      // An unknown chipset has no pads.
      {0xA2C2, 0x03000000, 0},
      {0xA2C2, 0x01000000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << c.deviceId << " pad 0x" << c.pad);
    Chipset(c.deviceId);
    EXPECT_EQ(IsValidPadId(c.pad), c.valid);
    UINT32 owner = 0xEE;
    EXPECT_EQ(GetPadOwnership(c.pad, &owner), c.valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    if (!c.valid) {
      EXPECT_EQ(owner, 0xEEu);
    }
  }

  struct Table {
    uint16_t deviceId;
    UINT32 count, first, last;
  };
  for (const Table &t : {Table{0xA141, 10, 0x100, 0x109}, Table{0x9D4E, 8, 0x200, 0x207}, Table{0xA2C2, 0, 0x100, 0x109}}) {
    Chipset(t.deviceId);
    UINT32 count = 0xFF;
    const GpioGroupInfo *table = GetGpioGroupTable(&count);
    EXPECT_EQ(count, t.count);
    EXPECT_EQ(table == nullptr, t.count == 0);
    EXPECT_EQ(GetGpioGroupFirst(), t.first);
    EXPECT_EQ(GetGpioGroupLast(), t.last);
  }
}

TEST_F(GpioBoard, OwnershipComesFromTheCommunityRegisters) {
  // The default board (low-power): group 7 pads 8 and 9 belong to agent 1, group 0 pad 23
  // to agent 2.
  struct Case {
    UINT32 pad;
    UINT32 owner;
  };
  for (const Case &c : {Case{0x02070008, 1}, Case{0x02070009, 1}, Case{0x0207000A, 0}, Case{0x02000017, 2},
                        Case{0x02000016, 0}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.pad);
    UINT32 owner = 0xEE;
    EXPECT_EQ(GetPadOwnership(c.pad, &owner), EFI_SUCCESS);
    EXPECT_EQ(owner, c.owner);
    EXPECT_EQ(IsPadHostOwned(c.pad), c.owner == 0 ? 1 : 0);
  }
  // Pad 23 of group 0 is in the third ownership dword, bits 31:28.
  EXPECT_EQ(hw_.privateRegs->Get(0xAF, 0x28, 4), 0x20000000u);
  EXPECT_EQ(GetPadOwnership(0x02000000, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(GpioBoard, OutputIsSetOnHostPadsOnly) {
  // Group 5 (port 0xAC, configuration at 0x400) pad 3: a host pad.
  const UINT32 pad = 0x02050003;
  const uint16_t config = 0x400 + 3 * 8;
  hw_.privateRegs->Set(0xAC, config, 4, 0x44000200);
  const uint64_t flushes = hw_.privateRegs->FlushReads();
  EXPECT_EQ(SetGpioOutput(pad, 1), EFI_SUCCESS);
  EXPECT_EQ(hw_.privateRegs->Get(0xAC, config, 4), 0x44000201u);
  EXPECT_EQ(SetGpioOutput(pad, 0), EFI_SUCCESS);
  EXPECT_EQ(hw_.privateRegs->Get(0xAC, config, 4), 0x44000200u);
  EXPECT_EQ(hw_.privateRegs->FlushReads(), flushes);  // direct accesses, no flushing read
  EXPECT_EQ(machine_.CountWrites(Space::Mmio, 0xFDAC0000u + config), 2u);

  machine_.ClearLog();
  EXPECT_EQ(SetGpioOutput(pad, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetGpioOutput(0x02050018, 1), EFI_INVALID_PARAMETER);  // group 5 has 24 pads
  // Group 7 pad 8 belongs to another agent: refused, its configuration untouched.
  hw_.privateRegs->Set(0xAD, 0x400 + 8 * 8, 4, 0x10);
  EXPECT_EQ(SetGpioOutput(0x02070008, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(hw_.privateRegs->Get(0xAD, 0x400 + 8 * 8, 4), 0x10u);
  EXPECT_TRUE(machine_.Writes(Space::Mmio, 0xFDAD0000u + 0x400 + 8 * 8).empty());
  EXPECT_TRUE(hw_.gpio->violations.empty());
  // The communities do refuse such a write, and ownership is not the host's to change.
  machine_.MmioWrite(0xFDAD0000u + 0x400 + 8 * 8, 4, 0x11);
  machine_.MmioWrite(0xFDAD0000u + 0x20 + 4, 4, 0);
  EXPECT_EQ(hw_.privateRegs->Get(0xAD, 0x400 + 8 * 8, 4), 0x10u);
  EXPECT_EQ(hw_.gpio->Owner(7, 8), 1);
  EXPECT_EQ(hw_.gpio->violations.size(), 1u);
}

TEST_F(GpioBoard, DesktopLayoutPlacesTheSameIdElsewhere) {
  Chipset(0xA141);
  hw_.gpio->SetOwner(4, 12, 0);
  // Desktop group 4 is port 0xAE, configuration at 0x580; pad 12 at +0x60.
  EXPECT_EQ(SetGpioOutput(0x0104000C, 1), EFI_SUCCESS);
  EXPECT_EQ(hw_.privateRegs->Get(0xAE, 0x580 + 12 * 8, 4) & 1, 1u);
  hw_.gpio->SetOwner(4, 12, 3);
  EXPECT_EQ(SetGpioOutput(0x0104000C, 0), EFI_UNSUPPORTED);
  EXPECT_TRUE(hw_.gpio->OutputLevel(4, 12));
}

}  // namespace
