/*
 * Puts the chipset device models on the simulated machine and takes them off again.
 * InstallChipsetModels comes first and fills BoardHardware, where later models find the earlier
 * ones: the private-register window serves the GPIO, sideband and fabric models, and the reset log
 * serves the ACPI block and the reset port. InstallCoprocessorModels follows once the fabric,
 * power-management MMIO and trusted-execution blocks exist. KeepOverReset and RestoreAfterReset
 * carry the watchdog bits around a reinstall.
 */
#include "sim/platform/board_chipset.h"

#include "sim/hw/sim_settings.h"
#include "sim/platform/board.h"

namespace sim {

namespace {

constexpr uint32_t kHpetSelect = 0x60;
constexpr uint32_t kHpetPage = 0x1000;
constexpr uint16_t kChipsetVendorId = 0x8086;
constexpr uint32_t kDecodeRangeWritable = 0x00FCFFFDu;  // enable, base 15:2, mask 23:18
constexpr uint32_t kFirmwareTpmStatus = 0x800;  // in the trusted-execution block: bits 18:16 = 7, the co-processor's TPM

// The three HPET bases other than the machine's own forward to it while selected.
void MapSelectableHpet(Machine &m, BoardHardware &hw) {
  // The handlers below capture raw pointers, so the machine and the sideband device must outlive
  // this mapping.
  PciConfigDevice *sideband = hw.sideband.get();
  Machine *machine = &m;
  auto selected = [sideband](uint32_t off) {
    // The window starts one page above the machine's own base, hence the + 1: with bits 1:0 at 2,
    // offset 0x10F0 is page 1, matches, and reaches the machine's block at offset 0x0F0. A
    // selection of 0 matches no page here.
    return off / kHpetPage + 1 == static_cast<uint32_t>(sideband->Get(kHpetSelect, 1) & 3);
  };
  hw.maps.push_back(m.MapMmio(
      Machine::kHpetBase + kHpetPage, 3 * kHpetPage,
      [machine, selected](uint32_t off, unsigned width) -> uint64_t {
        if (!selected(off)) return ~0ull;
        return machine->Peek(Space::Mmio, Machine::kHpetBase + off % kHpetPage, width);
      },
      [machine, selected](uint32_t off, unsigned width, uint64_t value) {
        if (selected(off)) machine->Poke(Space::Mmio, Machine::kHpetBase + off % kHpetPage, width, value);
      }));
}

}  // namespace

void InstallChipsetModels(Machine &m, BoardHardware &hw) {
  // Settings change the options in place, so this must run before anything below reads them.
  ApplySimSettings(m.simSettings(), hw.chipsetOptions);  // sim/platform/chipset_settings.cpp
  const ChipsetOptions &options = hw.chipsetOptions;
  hw.resetLog = std::make_shared<ResetLog>();

  // LPC bridge: identity and the generic I/O decode ranges.
  hw.lpc = m.AddPciFunction(0, 31, 0, kChipsetVendorId, options.lpcDeviceId, 0x06010000u | options.lpcRevision, 0x80);
  for (uint32_t reg = 0x84; reg <= 0x90; reg += 4) hw.lpc->SetWriteMask(reg, 4, kDecodeRangeWritable);

  // Private-register window with the GPIO communities.
  hw.privateRegs = std::make_shared<PrivateRegisterWindow>(&m);
  hw.maps.push_back(m.MapMmio(PrivateRegisterWindow::kBase, PrivateRegisterWindow::kSize, hw.privateRegs));
  PciConfigDevice *lpc = hw.lpc.get();
  // Tests the high byte of the device ID each time it is called; the default 0x9D4E gives 0x9D, so
  // the test holds.
  hw.gpio = std::make_shared<GpioCommunities>(hw.privateRegs, [lpc] { return (lpc->Get(0x02, 2) >> 8) == 0x9D; });
  for (const GpioOwner &o : options.gpioOwners) hw.gpio->SetOwner(o.group, o.pad, o.owner);

  // Sideband interface 0:31.1; the HPET enabled at 0xFED00000.
  hw.sideband = m.AddPciFunction(0, 31, 1, kChipsetVendorId, kSidebandDeviceId, 0x05800021);
  // Bits 1:0 stay 0, so the three pages mapped by MapSelectableHpet start out unselected.
  hw.sideband->Set(kHpetSelect, 1, 0x80);
  hw.sidebandModel = std::make_shared<SidebandInterface>(m, hw.sideband, hw.privateRegs);
  MapSelectableHpet(m, hw);

  // Fabric, lanes and root ports.
  hw.fabric = std::make_shared<ChipsetFabric>(m, hw.privateRegs, *hw.sidebandModel, options.lpcDeviceId, options.fabric);
  hw.rootPorts = std::make_shared<RootPorts>(m, hw.fabric, options.rootPorts);

  // Power-management function 0:31.2 and the ACPI I/O block at its base.
  hw.acpi = std::make_shared<AcpiIoBlock>(m, hw.resetLog, kAcpiIoBase);
  hw.maps.push_back(m.MapIo(kAcpiIoBase, AcpiIoBlock::kSize, hw.acpi));
  hw.acpi->SetMap(hw.maps.back());
  if (options.powerManagementPresent) {
    hw.powerManagement = m.AddPciFunction(0, 31, 2, kChipsetVendorId, kPowerManagementDeviceId, 0x05800021);
    hw.powerManagement->Set(0x40, 4, kAcpiIoBase | 1u);
    hw.powerManagement->Set(0x44, 2, 0x0180);  // ACPI I/O and PM MMIO decode on
    hw.powerManagement->Set(0x48, 4, kPmMmioBase);
    PciConfigDevice *pm = hw.powerManagement.get();
    std::weak_ptr<AcpiIoBlock> block = hw.acpi;
    pm->onWrite = [pm, block](uint32_t reg, unsigned width, uint64_t) {
      auto acpi = block.lock();
      // Acts on a write that touches any of bytes 0x40 to 0x44: two bytes at 0x3E end short of it,
      // four at 0x3E reach it. Base and enable are read back from the registers, so a partial
      // write still yields the whole values.
      if (acpi && reg < 0x45 && reg + width > 0x40)
        acpi->Decode(uint16_t(pm->Get(0x40, 2)), (pm->Get(0x44, 1) & 0x80) != 0);
    };
  } else {
    m.UnmapPci(0, 31, 2);
  }

  hw.resetControl = std::make_shared<ResetControlPort>(m, hw.resetLog);
  hw.maps.push_back(m.MapIo(ResetControlPort::kPort, 1, hw.resetControl));
}

void InstallCoprocessorModels(Machine &m, BoardHardware &hw) {
  const ChipsetOptions &options = hw.chipsetOptions;
  hw.coprocessorModel = std::make_shared<Coprocessor>(m, hw.fabric, hw.pmMmio, options.coprocessor);
  hw.coprocessor = hw.coprocessorModel->Config(0);
  if (options.firmwareTpm) {
    // Sets bits 18:16 and keeps the register's other bits; hw.trustedExec must already be set.
    hw.trustedExec->Set(kFirmwareTpmStatus, 4, hw.trustedExec->Get(kFirmwareTpmStatus, 4) | 7u << 16);
    hw.tpmModel = std::make_shared<FirmwareTpmWindow>(m, *options.firmwareTpm);
    hw.maps.push_back(m.MapMmio(FirmwareTpmWindow::kBase, FirmwareTpmWindow::kSize, hw.tpmModel));
  }
}

void DetachChipsetModels(BoardHardware &hw) {
  // The pointers are empty before the first install, when BootSequence::Run already calls this.
  if (hw.coprocessorModel) hw.coprocessorModel->Detach();
  if (hw.sidebandModel) hw.sidebandModel->Detach();
  if (hw.acpi) hw.acpi->Detach();
}

ChipsetKept KeepOverReset(const BoardHardware &hw) {
  ChipsetKept kept;
  if (!hw.acpi) return kept;
  kept.valid = true;
  kept.watchdog = hw.acpi->watchdog() & AcpiIoBlock::kWatchdogKeptOverReset;
  return kept;
}

void RestoreAfterReset(BoardHardware &hw, const ChipsetKept &kept) {
  if (kept.valid && hw.acpi) hw.acpi->SetWatchdog(kept.watchdog);
}

}  // namespace sim
