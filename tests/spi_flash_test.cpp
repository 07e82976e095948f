// The SPI flash service on the default board: the controller's BAR placed and the service
// installed as the early south-bridge set-up does, then every slot against the simulated
// controller and flash: chunking, erases, access rights, locks, regions, straps, the
// discovery table, identifiers and status, and a controller that never finishes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "chipset/pm_base.h"
#include "guids.h"
#include "services/spi_flash.h"
#include "sim/hw/machine.h"
#include "sim/pei/foundation.h"
#include "sim/pei/guard.h"
#include "sim/platform/board.h"
#include "support/service_board.h"

namespace {

using sim::Space;

// Tests add SPI register offsets to this address to pick the controller's accesses out of the
// machine log.
constexpr uint32_t kBar = SPI_BAR_ADDRESS;
// Region offsets passed to the service become flash addresses by adding this base, so offset 0x1F0
// in region 1 is flash address 0x1001F0.
constexpr uint32_t kBios = 0x100000;  // region 1
constexpr uint16_t kSmiEnable = sim::kAcpiIoBase + SPI_ACPI_SMI_ENABLE;
constexpr uint32_t kBiosControl = sim::PciConfigAddress(0, 31, 5, SPI_REG_BIOS_CONTROL);

// Fixture that powers on a simulated board, installs the service through module code and keeps the
// located interface in spi_. Tests call the slots through Call or its wrappers, then compare the
// result with the controller's list of cycles, the flash array and the machine's access log. A
// test needing other settings calls PowerOn again, which replaces the interface pointer.
class SpiBoard : public servicetest::ServiceBoard {
 public:
  // Powers on with default settings, so a test that needs nothing special can use spi_ straight
  // away.
  SpiBoard() : ServiceBoard(41) { PowerOn(); }

  // The board powered on with the given simulation settings and the service installed
  // as the early set-up installs it.
  void PowerOn(sim::SimSettingValues settings = {}) {
    // PowerOn can run several times in one test. Clearing the pointer first keeps an interface
    // from the previous power-on from surviving when the new lookup finds nothing.
    spi_ = nullptr;
    // The settings go in before the board is powered on, so that it comes up with them.
    machine_.SetSimSettings(std::move(settings));
    PowerOnBoard();
    // Bit 0 is set here so that its handling can be seen: an operation has to write 0x22 while it
    // works and leave 0x23 behind, whether it succeeds or fails.
    hw_.acpi->Set(sim::AcpiIoBlock::kSmiEnable, 4, 0x00000023);
    Run([&] {
      // The BAR is written before memory decoding is switched on through bit 1 of the command
      // register. Both come before the install call, which reads the controller's registers
      // through that window.
      PciWrite32(SPI_BUS, SPI_DEVICE, SPI_FUNCTION, SPI_REG_BAR, SPI_BAR_ADDRESS);
      PciWrite8(SPI_BUS, SPI_DEVICE, SPI_FUNCTION, SPI_REG_COMMAND,
                static_cast<UINT8>(PciRead8(SPI_BUS, SPI_DEVICE, SPI_FUNCTION, SPI_REG_COMMAND) | 2));
      installed_ = InstallSpiFlashService();
    });
    // If the lookup fails, spi_ stays null and installed_ still holds the status of the install
    // call. The descriptor is kept as well, because the layout test measures the allocated block
    // from it.
    void *ppi = nullptr;
    if (foundation_->LocatePpi(&SpiFlashServicePpiGuid, 0, &descriptor_, &ppi) == EFI_SUCCESS)
      spi_ = static_cast<const SpiFlashServicePpi *>(ppi);
    // Drops the accesses made by power-on and installation, so the counts in the tests cover only
    // the operations that follow.
    machine_.ClearLog();
  }

  // Runs a slot as module code and hands back its status. The status starts as EFI_NOT_STARTED, so
  // a slot that is cut short before returning cannot be taken for a success.
  EFI_STATUS Call(const std::function<EFI_STATUS()> &slot) {
    EFI_STATUS status = EFI_NOT_STARTED;
    Run([&] { status = slot(); });
    return status;
  }
  EFI_STATUS Read(UINT32 region, UINT32 offset, UINT32 length, UINT8 *buffer) {
    return Call([&] { return spi_->ReadSpiFlash(spi_, region, offset, length, buffer); });
  }
  EFI_STATUS Write(UINT32 region, UINT32 offset, const std::vector<uint8_t> &data) {
    return Call([&] { return spi_->WriteSpiFlash(spi_, region, offset, UINT32(data.size()), data.data()); });
  }
  EFI_STATUS Erase(UINT32 region, UINT32 offset, UINT32 length) {
    return Call([&] { return spi_->EraseSpiFlash(spi_, region, offset, length); });
  }

  sim::SpiController &controller() { return *hw_.spiModel; }
  sim::SpiFlash &flash() { return hw_.spiModel->flash(); }
  // Copies bytes straight out of the simulated array, adding no controller cycle. The address
  // counts from the start of the flash, not of a region.
  std::vector<uint8_t> FlashBytes(uint32_t address, size_t length) {
    std::vector<uint8_t> out(length);
    flash().Read(address, out.data(), length);
    return out;
  }
  // Every access that reached the SPI controller, its configuration space or the ACPI
  // I/O block since the log was cleared.
  size_t ControllerAccesses() const {
    // Three windows are matched: 4 KB at the BAR, the function's configuration space and 256 bytes
    // of I/O. Shifting a configuration address right by 12 drops the register offset, so any
    // register of bus 0, device 31, function 5 counts.
    return machine_
        .Find([](const sim::Access &a) {
          return (a.space == Space::Mmio && a.address >= kBar && a.address < kBar + 0x1000) ||
                 (a.space == Space::Pci && (a.address >> 12) == (sim::PciConfigAddress(0, 31, 5, 0) >> 12)) ||
                 (a.space == Space::Io && a.address >= sim::kAcpiIoBase && a.address < sim::kAcpiIoBase + 0x100);
        })
        .size();
  }
  uint32_t SmiEnable() const { return hw_.acpi->Get(sim::AcpiIoBlock::kSmiEnable, 4); }

  EFI_STATUS installed_ = EFI_NOT_STARTED;
  EFI_PEI_PPI_DESCRIPTOR *descriptor_ = nullptr;
  // Null until a PowerOn has found the PPI; valid only up to the next PowerOn.
  const SpiFlashServicePpi *spi_ = nullptr;
};

// ---- Set-up -----------------------------------------------------------------------------------

TEST_F(SpiBoard, InstallFillsTheRecordFromTheControllerAndTheDescriptor) {
  // The count is stored less one, so one component gives 0 and two give 1. The total doubles from
  // 8 MB to 16 MB while the size of component 0 stays the same.
  struct Case {
    uint64_t components;
    uint32_t countMinus1, component0, total;
  } cases[] = {{1, 0, 8u << 20, 8u << 20}, {2, 1, 8u << 20, 16u << 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.components);
    PowerOn({{"spi-components", c.components}});
    ASSERT_EQ(installed_, EFI_SUCCESS);
    ASSERT_NE(spi_, nullptr);
    const SpiFlashService &s = *SpiFlashServiceFromPpi(spi_);
    // Descriptor, record and interface share one allocation. The descriptor takes the first 12
    // bytes, and the interface starts at byte 20, which is 8 bytes into the record.
    const auto *block = reinterpret_cast<const uint8_t *>(&s) - 12;
    EXPECT_EQ(reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(block), descriptor_);
    // The PPI flag 0x10 together with the end-of-list flag 0x80000000.
    EXPECT_EQ(descriptor_->Flags, 0x80000010u);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(spi_) - block, 20);
    EXPECT_EQ(std::memcmp(&s.Signature, "WSPI", 4), 0);
    EXPECT_EQ(s.Reserved0, 0u);
    EXPECT_EQ(spi_->Revision, 1u);
    EXPECT_EQ(spi_->ReadSpiFlash, &ReadSpiFlash);
    EXPECT_EQ(spi_->ReadProcessorSoftStraps, &ReadProcessorSoftStraps);
    // Device 31 shifted left by 15 plus function 5 shifted left by 12 gives 0xFD000, added to a
    // configuration window at 0xF0000000.
    EXPECT_EQ(s.ConfigAddress, 0xF00FD000u);
    EXPECT_EQ(s.AcpiBase, sim::kAcpiIoBase);
    // One bit per region: 0x0B opens regions 0, 1 and 3 for reading, and 0x02 below opens only
    // region 1 for writing.
    EXPECT_EQ(s.ReadPermissions, 0x0B);
    EXPECT_EQ(s.WritePermissions, 0x02);
    EXPECT_NE(s.EraseWord[0] & SPI_ERASE_64K_SUPPORTED, 0u);
    EXPECT_EQ(s.ChipsetStrapOffset, 0x100);
    EXPECT_EQ(s.ChipsetStrapLength, 256);
    EXPECT_EQ(s.ProcessorStrapOffset, 0x200);
    EXPECT_EQ(s.ProcessorStrapLength, 16);
    EXPECT_EQ(s.ComponentCountMinus1, c.countMinus1);
    EXPECT_EQ(s.Component0Size, c.component0);  // known with one component too
    EXPECT_EQ(s.TotalSize, c.total);
  }
}

TEST_F(SpiBoard, NoPoolNoService) {
  // A fresh foundation carries no PPI from the fixture's own installation, so the final check can
  // only see what this install call leaves behind. The old one is destroyed before its successor
  // is built.
  foundation_.reset();
  foundation_ = std::make_unique<sim::Foundation>(machine_);
  EFI_STATUS status = EFI_NOT_STARTED;
  Run([&] {
    // Small blocks are taken until the pool refuses one, which leaves no room for the larger
    // service block. The bound ends the loop even if the pool never runs out.
    for (int i = 0; i < 100000 && AllocateZeroPool(sizeof(void *)) != nullptr; ++i) {
    }
    status = InstallSpiFlashService();
  });
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(foundation_->IsPpiInstalled(SpiFlashServicePpiGuid));
}

// ---- Reads, writes, erases ----------------------------------------------------------------------

// Up to the next 256-byte boundary, at most 64 bytes, whole multiples of 8 when 8 or more.
TEST_F(SpiBoard, ReadIsCutAtPageBoundariesAndTheBuffer) {
  std::vector<uint8_t> buffer(300);
  ASSERT_EQ(Read(1, 0x1F0, 300, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, FlashBytes(kBios + 0x1F0, 300));
  std::vector<uint32_t> counts;
  // Tracks where the next cycle must start, so a gap, an overlap or a wrong order shows up as well
  // as a wrong size.
  uint32_t next = kBios + 0x1F0;
  for (const sim::SpiCycle &c : controller().cycles) {
    EXPECT_EQ(c.type, SPI_CYCLE_READ);
    EXPECT_EQ(c.address, next);
    EXPECT_FALSE(c.error) << c.reason;
    counts.push_back(c.count);
    next += c.count;
  }
  // From 0x1F0, 16 bytes reach the boundary at 0x200 and four cycles of 64 fill the page up to
  // 0x300. Of the 28 bytes left, 24 is the largest multiple of 8, and the last 4 go alone.
  EXPECT_EQ(counts, (std::vector<uint32_t>{16, 64, 64, 64, 64, 24, 4}));
  EXPECT_EQ(SmiEnable(), 0x23u);
  EXPECT_TRUE(controller().violations.empty());
}

// Writes AND into the array; an erase gives 0xFF back.
TEST_F(SpiBoard, WriteAndEraseFollowNorRules) {
  // Programming can only clear bits, so the expected result depends on what the array held
  // beforehand.
  const std::vector<uint8_t> before = FlashBytes(kBios + 0x2000, 40);
  std::vector<uint8_t> data(40);
  // XOR with the index gives each of the 40 bytes a different value, so a shifted or repeated
  // chunk cannot pass.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x0F ^ i);
  ASSERT_EQ(Write(1, 0x2000, data), EFI_SUCCESS);
  std::vector<uint8_t> expected(40);
  for (size_t i = 0; i < data.size(); ++i) expected[i] = before[i] & data[i];
  EXPECT_EQ(FlashBytes(kBios + 0x2000, 40), expected);
  ASSERT_EQ(Erase(1, 0x2000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(FlashBytes(kBios + 0x2000, 40), std::vector<uint8_t>(40, 0xFF));
  // The same data now goes onto erased bytes. As 0xFF AND x is x, the read below must return it
  // exactly.
  ASSERT_EQ(Write(1, 0x2000, data), EFI_SUCCESS);
  std::vector<uint8_t> back(40);
  ASSERT_EQ(Read(1, 0x2000, 40, back.data()), EFI_SUCCESS);
  EXPECT_EQ(back, data);
  // BIOS control's bits 3:2 are 01 around the cycles and back after; write enable is off again.
  const auto bios = machine_.Writes(Space::Pci, kBiosControl);
  ASSERT_FALSE(bios.empty());
  // The mask keeps bits 0, 2 and 3. The value 0x05 is write enable in bit 0 plus 01 in bits 3:2;
  // the resting value 0x08 has 10 there and write enable off.
  EXPECT_EQ(bios.front().value & 0x0D, 0x05u);
  EXPECT_EQ(controller().biosControl(), 0x08);
  EXPECT_EQ(SmiEnable(), 0x23u);
  // SMI was off for the whole of every operation.
  for (const sim::Access &a : machine_.Writes(Space::Io, kSmiEnable)) EXPECT_TRUE(a.value == 0x22 || a.value == 0x23);
}

TEST_F(SpiBoard, TwoBlocksOf64KbWhenTheComponentTakesThemElse4KbErases) {
  // Both cases erase 0x20000 bytes from a 64 KB boundary: two blocks of 0x10000, or 32 of 0x1000
  // when component 0 does not take the larger erase.
  struct Case {
    uint64_t erase64k;
    uint8_t type;
    size_t cycles;
  } cases[] = {{3, SPI_CYCLE_ERASE_64K, 2}, {2, SPI_CYCLE_ERASE_4K, 32}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.erase64k);
    PowerOn({{"spi-erase-64k", c.erase64k}});
    ASSERT_EQ(Erase(1, 0x10000, 0x20000), EFI_SUCCESS);
    // The expected counts are 2 and then 32, not a running sum, so the list of cycles has to start
    // empty after each PowerOn.
    ASSERT_EQ(controller().cycles.size(), c.cycles);
    for (const sim::SpiCycle &cycle : controller().cycles) {
      EXPECT_EQ(cycle.type, c.type);
      EXPECT_FALSE(cycle.error) << cycle.reason;
    }
    EXPECT_EQ(FlashBytes(kBios + 0x10000, 0x20000), std::vector<uint8_t>(0x20000, 0xFF));
  }
}

TEST_F(SpiBoard, UnalignedEraseIsRefusedWithSmiAndBiosControlRestored) {
  const std::vector<uint8_t> before = FlashBytes(kBios, 0x2000);
  // 6 KB is one and a half 4 KB blocks, and the next call has a good length but starts half a
  // block in. Neither may erase even the part that would fit.
  EXPECT_EQ(Erase(1, 0, 6 * 1024), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Erase(1, 0x800, 0x1000), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(controller().cycles.empty());
  EXPECT_EQ(FlashBytes(kBios, 0x2000), before);
  EXPECT_EQ(SmiEnable(), 0x23u);
  EXPECT_EQ(controller().biosControl(), 0x08);
  EXPECT_GE(machine_.CountWrites(Space::Pci, kBiosControl), 2u);  // opened and put back
}

TEST_F(SpiBoard, RangesBeyondTheRegionAreRefusedBeforeAnyCycle) {
  uint8_t buffer[16];
  // Region 1 is 0x700000 bytes long, so 16 bytes from 8 before its end run 8 past it.
  EXPECT_EQ(Read(1, 0x700000 - 8, 16, buffer), EFI_INVALID_PARAMETER);
  // In 32 bits this offset plus 16 wraps round to 8, which would look in range to a check on the
  // plain sum.
  EXPECT_EQ(Read(1, 0xFFFFFFF8u, 16, buffer), EFI_INVALID_PARAMETER);
  // Region 6 stands for the whole 8 MB flash; 9 bytes from 8 before its end are one too many.
  EXPECT_EQ(Read(6, (8u << 20) - 8, 9, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Read(1, 0, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(controller().cycles.empty());
  EXPECT_EQ(Read(1, 0x700000 - 8, 8, buffer), EFI_SUCCESS);  // the region's last bytes
}

TEST_F(SpiBoard, FailedCycleIsADeviceError) {
  // Just one cycle fails. The second read must succeed, which shows that an error leaves nothing
  // behind to spoil the next operation.
  PowerOn({{"spi-fail-cycles", 1}});
  uint8_t buffer[8];
  EXPECT_EQ(Read(1, 0, 8, buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(SmiEnable(), 0x23u);
  EXPECT_EQ(Read(1, 0, 8, buffer), EFI_SUCCESS);
}

// A cycle that never finishes: the wait gives up after 600000 waits of 36 PM-timer
// ticks, about 6 s.
TEST_F(SpiBoard, HungControllerIsADeviceErrorAfterAboutSixSeconds) {
  PowerOn({{"spi-hung", 1}});
  // A pause as long as the wait it sits in: the same six virtual seconds in fewer steps.
  machine_.SetPauseCost(10000000);
  // The wait polls the timer a great many times, so only the latest 4096 log entries are kept.
  machine_.SetLog(sim::Machine::LogMode::Ring, 4096);
  uint8_t buffer[8];
  const uint64_t before = machine_.NowPs();
  EXPECT_EQ(Read(1, 0, 8, buffer), EFI_DEVICE_ERROR);
  // The service gives up on the one cycle it started and does not try again.
  ASSERT_EQ(controller().cycles.size(), 1u);
  // The machine counts virtual time in picoseconds, hence the division by 1e12. At about 3.58 MHz,
  // 600000 waits of 36 ticks come to roughly 6.03 s, inside the bounds below.
  const double seconds = double(machine_.NowPs() - before) / 1e12;
  EXPECT_GT(seconds, 5.9);
  EXPECT_LT(seconds, 6.6);
  EXPECT_EQ(SmiEnable(), 0x23u);
}

// The pre-memory flow may move the ACPI base after the service was set up: SMI enable
// and the PM timer are taken from where the base is now.
TEST_F(SpiBoard, OperationsFollowAMovedAcpiBase) {
  Run([] { EXPECT_EQ(SetAcpiBase(0x1C00), EFI_SUCCESS); });
  // Moving the base makes accesses of its own, which must not be counted with those of the read.
  machine_.ClearLog();
  uint8_t buffer[64];
  EXPECT_EQ(Read(1, 0, 64, buffer), EFI_SUCCESS);
  EXPECT_EQ(machine_.CountWrites(Space::Io, kSmiEnable), 0u);
  // Two writes: one turns SMI off before the read and one restores it afterwards.
  EXPECT_EQ(machine_.CountWrites(Space::Io, 0x1C00 + SPI_ACPI_SMI_ENABLE), 2u);
  EXPECT_GT(machine_.CountReads(Space::Io, 0x1C00 + SPI_ACPI_PM_TIMER), 0u);
}

// ---- Access rights and locks ----------------------------------------------------------------------

// The permission bytes let region 1 be written and regions 0, 1 and 3 be read; everything
// else is refused before any register is touched (the whole flash: with only the region
// registers read), and the flash is left as it was.
TEST_F(SpiBoard, PermissionBytesAreCheckedBeforeAnyRegisterAccess) {
  // The call takes the fixture as an argument, so the lambdas in the table need no captures. The
  // last field marks the whole-flash cases, where the service has to look up which regions the
  // range touches.
  struct Case {
    const char *name;
    std::function<EFI_STATUS(SpiBoard &)> call;
    bool readsRegions;
  };
  // Static storage lets the captureless lambdas in the table use both objects.
  static uint8_t buffer[64];
  static const std::vector<uint8_t> data(64, 0x00);
  const Case cases[] = {
      {"write the descriptor", [](SpiBoard &b) { return b.Write(0, 0, data); }, false},
      {"erase region 2", [](SpiBoard &b) { return b.Erase(2, 0, 0x1000); }, false},
      {"write region 3", [](SpiBoard &b) { return b.Write(3, 0, data); }, false},
      {"read region 2", [](SpiBoard &b) { return b.Read(2, 0, 64, buffer); }, false},
      {"write region 4", [](SpiBoard &b) { return b.Write(4, 0, data); }, false},
      {"whole flash: write over regions 0 and 1", [](SpiBoard &b) { return b.Erase(6, 0, 0x200000); }, true},
      {"whole flash: read inside region 2", [](SpiBoard &b) { return b.Read(6, 0x4000, 64, buffer); }, true},
  };
  // Snapshots over the targets in low flash, region 2 at 0x4000 included, and over the start of
  // region 1. They are compared once, after all the refused calls.
  const std::vector<uint8_t> low = FlashBytes(0, 0x5000), bios = FlashBytes(kBios, 0x1000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    machine_.ClearLog();
    EXPECT_EQ(c.call(*this), EFI_ACCESS_DENIED);
    if (c.readsRegions) {
      // Looks at each logged access, not just a count: reads in the BAR window must fall within 24
      // bytes, the six 4-byte region registers, and no I/O access means SMI was not even switched
      // off.
      for (const sim::Access &a : machine_.LogEntries()) {
        if (a.space == Space::Mmio && a.address >= kBar && a.address < kBar + 0x1000) {
          EXPECT_EQ(a.dir, sim::Dir::Read);
          EXPECT_GE(a.address, kBar + SPI_REGION);
          EXPECT_LT(a.address, kBar + SPI_REGION + 24);
        }
        EXPECT_NE(a.space, Space::Io);
        EXPECT_EQ(a.dir, sim::Dir::Read);
      }
    } else {
      EXPECT_EQ(ControllerAccesses(), 0u);
    }
  }
  EXPECT_TRUE(controller().cycles.empty());
  EXPECT_EQ(FlashBytes(0, 0x5000), low);
  EXPECT_EQ(FlashBytes(kBios, 0x1000), bios);

  // Allowed: the whole flash where it is region 1 or the descriptor.
  EXPECT_EQ(Read(6, kBios, 64, buffer), EFI_SUCCESS);
  // The descriptor is region 0, which the read byte opens although the write byte does not.
  EXPECT_EQ(Read(6, 0, 64, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 64), FlashBytes(0, 64));
}

// The controller holds to the same bytes whoever drives it: a cycle into a closed region
// fails and leaves the flash alone.
TEST_F(SpiBoard, ControllerRefusesCyclesIntoClosedRegions) {
  const std::vector<uint8_t> before = FlashBytes(0, 0x1000);
  // This test drives the registers itself, past the service and its checks. The resting value 0x08
  // plus bit 0 rules out a closed write enable as the cause of the refusal.
  machine_.PciWrite(kBiosControl, 1, 0x09);  // write enable on
  machine_.MmioWrite(kBar + SPI_ADDRESS, 4, 0x40);
  // The byte count field holds the count less one, so 7 asks for 8 bytes, here at address 0x40
  // inside region 0.
  machine_.MmioWrite(kBar + SPI_STATUS_CONTROL, 4, (7u << 24) | (SPI_CYCLE_WRITE << 17) | SPI_CYCLE_GO);
  // Lets virtual time pass so the cycle has ended before its error bit is read.
  machine_.Advance(10000);
  EXPECT_NE(machine_.MmioRead(kBar + SPI_STATUS_CONTROL, 4) & SPI_CYCLE_ERROR, 0u);
  // A refused cycle is still recorded, together with its reason.
  ASSERT_EQ(controller().cycles.size(), 1u);
  EXPECT_EQ(controller().cycles[0].reason, "region 0 not writable");
  EXPECT_EQ(FlashBytes(0, 0x1000), before);
}

TEST_F(SpiBoard, LockedBiosControlRefusesWritesAndErases) {
  PowerOn({{"spi-bios-lock", 1}});
  const std::vector<uint8_t> before = FlashBytes(kBios, 0x1000);
  EXPECT_EQ(Write(1, 0, std::vector<uint8_t>(16, 0)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Erase(1, 0, 0x1000), EFI_ACCESS_DENIED);
  EXPECT_TRUE(controller().cycles.empty());
  EXPECT_EQ(FlashBytes(kBios, 0x1000), before);
  EXPECT_EQ(SmiEnable(), 0x23u);
  // With the lock set, the refusal comes before BIOS control is opened. An unaligned erase
  // differs: it is turned down after opening, so there the register has to be put back.
  EXPECT_EQ(machine_.CountWrites(Space::Pci, kBiosControl), 0u);
  uint8_t buffer[16];
  EXPECT_EQ(Read(1, 0, 16, buffer), EFI_SUCCESS);
}

TEST_F(SpiBoard, LockedDownConfigurationRefusesStatusWrites) {
  PowerOn({{"spi-lock-down", 1}});
  const uint8_t status = 0x1C;
  EXPECT_EQ(Call([&] { return spi_->WriteSpiStatus(spi_, 1, &status); }), EFI_ACCESS_DENIED);
  EXPECT_TRUE(controller().cycles.empty());
  uint8_t read[2] = {};
  // Still allowed under the lock. The first byte being 0x00 also shows that the refused 0x1C never
  // reached the flash.
  EXPECT_EQ(Call([&] { return spi_->ReadSpiStatus(spi_, 2, read); }), EFI_SUCCESS);
  EXPECT_EQ(read[0], 0x00);
  EXPECT_EQ(read[1], 0x02);
}

// ---- Regions, straps, discovery tables, identifiers, status ------------------------------------

TEST_F(SpiBoard, RegionInfo) {
  // A region register holds the base in its low half and the limit in its high half, in 4 KB
  // units. Here the limit is 1 and the base 5.
  controller().SetRegionRegister(3, 0x00010005);  // limit below base
  struct Case {
    UINT32 region;
    EFI_STATUS status;
    UINT32 base, size;
  } cases[] = {
      {1, EFI_SUCCESS, 0x100000, 0x700000}, {0, EFI_SUCCESS, 0, 0x1000},       {4, EFI_DEVICE_ERROR, 0, 0},
      {3, EFI_DEVICE_ERROR, 0, 0},          {7, EFI_INVALID_PARAMETER, 0, 0}, {6, EFI_SUCCESS, 0, 8u << 20},
  };
  // Base 0x100 gives 0x100000. The limit 0x7FF is inclusive, so the size is (0x7FF - 0x100 + 1) *
  // 0x1000 = 0x700000.
  EXPECT_EQ(hw_.spiModel->Read(SPI_REGION + 4, 4), 0x07FF0100u);
  // Base 0x7FFF with limit 0 is how region 4 is marked unused; it fails the same limit-below-base
  // test as region 3.
  EXPECT_EQ(hw_.spiModel->Read(SPI_REGION + 16, 4), 0x00007FFFu);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.region);
    // Filled with a value no case expects, so a success that leaves an output unwritten is
    // noticed.
    UINT32 base = 0xDEAD, size = 0xDEAD;
    EXPECT_EQ(Call([&] { return spi_->GetSpiRegionInfo(spi_, c.region, &base, &size); }), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(base, c.base);
      EXPECT_EQ(size, c.size);
    }
  }
  uint8_t buffer[8];
  EXPECT_EQ(Read(3, 0, 8, buffer), EFI_DEVICE_ERROR);  // readable, but not a region any more
  EXPECT_TRUE(controller().cycles.empty());
}

TEST_F(SpiBoard, SoftStrapsComeFromTheDescriptorsAreas) {
  // The limits are tested at the edge: 250 + 6 is exactly the 256 bytes of the chipset area and
  // 250 + 7 is one over, while offset 0x10 is the first byte after the processor's 16.
  struct Case {
    const char *name;
    bool processor;
    UINT32 offset, length;
    EFI_STATUS status;
    uint32_t flashAddress;  // where the bytes come from
  } cases[] = {
      {"chipset byte 0xC4", false, 0xC4, 1, EFI_SUCCESS, 0x100 + 0xC4},
      {"chipset last 6", false, 250, 6, EFI_SUCCESS, 0x100 + 250},
      {"chipset past the end", false, 250, 7, EFI_INVALID_PARAMETER, 0},
      {"processor first 2", true, 0, 2, EFI_SUCCESS, 0x200},
      {"processor past the end", true, 0x10, 1, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[16] = {};
    // Both slots share one signature, so a single call below serves either area.
    const auto slot = c.processor ? spi_->ReadProcessorSoftStraps : spi_->ReadChipsetSoftStraps;
    EXPECT_EQ(Call([&] { return slot(spi_, c.offset, c.length, buffer); }), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.length), FlashBytes(c.flashAddress, c.length));
    }
  }
  // A length of 0 asks for the size of the area: the slot then writes a 16-bit length to the
  // buffer instead of strap bytes, so the caller must supply at least two bytes.
  UINT16 lengths[2] = {};
  EXPECT_EQ(Call([&] { return spi_->ReadChipsetSoftStraps(spi_, 0, 0, &lengths[0]); }), EFI_SUCCESS);
  EXPECT_EQ(Call([&] { return spi_->ReadProcessorSoftStraps(spi_, 0, 0, &lengths[1]); }), EFI_SUCCESS);
  EXPECT_EQ(lengths[0], 256);
  EXPECT_EQ(lengths[1], 16);
}

TEST_F(SpiBoard, DiscoveryTablesIdentifiersAndStatusPerComponent) {
  // Both permission bytes are zero, which closes every region, so a success below cannot come from
  // an open region.
  PowerOn({{"spi-components", 2}, {"spi-read-permissions", 0}, {"spi-write-permissions", 0}});
  // Large enough for the 65 bytes asked for further down, so the refused length would still fit in
  // the test's own buffer.
  uint8_t buffer[80] = {};
  // Not region data: open whatever the permission bytes say.
  ASSERT_EQ(Call([&] { return spi_->ReadSpiSfdp(spi_, 1, 0, 16, buffer); }), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer, "SFDP", 4), 0);
  EXPECT_EQ(controller().cycles.back().address, 8u << 20);  // component 1 starts after component 0
  ASSERT_EQ(Call([&] { return spi_->ReadSpiJedecId(spi_, 0, 3, buffer); }), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{0x5A, 0x40, 0x17}));
  // The third identifier byte is 0x17 on component 0 and 0x18 on component 1, which proves that
  // the index selects the chip.
  ASSERT_EQ(Call([&] { return spi_->ReadSpiJedecId(spi_, 1, 3, buffer); }), EFI_SUCCESS);
  EXPECT_EQ(buffer[2], 0x18);
  EXPECT_EQ(Call([&] { return spi_->ReadSpiJedecId(spi_, 2, 3, buffer); }), EFI_INVALID_PARAMETER);
  const uint8_t status = 0x1C;
  ASSERT_EQ(Call([&] { return spi_->WriteSpiStatus(spi_, 1, &status); }), EFI_SUCCESS);
  ASSERT_EQ(Call([&] { return spi_->ReadSpiStatus(spi_, 1, buffer); }), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0x1C);
  // Checked in the flash model too, so a write and a read that both went to the wrong component
  // could not hide each other.
  EXPECT_EQ(flash().component(0).status[0], 0x1C);

  // One cycle carries at most the 64-byte buffer.
  const size_t cycles = controller().cycles.size();
  EXPECT_EQ(Call([&] { return spi_->ReadSpiJedecId(spi_, 0, 65, buffer); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Call([&] { return spi_->ReadSpiStatus(spi_, 65, buffer); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Call([&] { return spi_->WriteSpiStatus(spi_, 65, buffer); }), EFI_INVALID_PARAMETER);
  // The refused lengths must start no cycle at all. The 64-byte request after them succeeds in
  // one, so the limit itself is allowed.
  EXPECT_EQ(controller().cycles.size(), cycles);
  EXPECT_EQ(Call([&] { return spi_->ReadSpiJedecId(spi_, 0, 64, buffer); }), EFI_SUCCESS);
  EXPECT_EQ(controller().cycles.back().count, 64u);

  // With one component there is no component 1.
  PowerOn();
  EXPECT_EQ(Call([&] { return spi_->ReadSpiSfdp(spi_, 1, 0, 16, buffer); }), EFI_INVALID_PARAMETER);
}

}  // namespace
