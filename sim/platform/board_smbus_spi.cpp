/*
 * Puts the SMBus controller with its SPD EEPROMs and ARP devices, and the SPI controller with its
 * flash, on the machine, applying the simulation settings along the way, and detaches both
 * controllers again.
 */
#include "sim/platform/board_smbus_spi.h"

#include "sim/platform/board.h"
#include "sim/platform/platform.h"

namespace sim {

namespace {

constexpr uint16_t kChipsetVendorId = 0x8086;

// The current platform's EEPROM image at an address.
const uint8_t *PlatformEeprom(uint8_t address, uint32_t *size) {
  // Looks the platform up on each call; on a null return *size is left untouched, so callers must
  // test the pointer first.
  Platform *p = CurrentPlatform();
  if (p == nullptr) return nullptr;
  auto it = p->eeproms.find(address);
  if (it == p->eeproms.end()) return nullptr;
  *size = it->second.size;
  return it->second.bytes.data();
}

}  // namespace

void InstallSmbusAndSpi(Machine &m, BoardHardware &hw) {
  hw.smbus = m.AddPciFunction(0, 31, 4, kChipsetVendorId, kSmbusDeviceId, 0x0C050021);
  hw.smbusModel = SmbusController::Create(m, hw.smbus);
  ApplySimSettings(m.simSettings(), *hw.smbusModel);
  hw.spdEeproms = std::make_shared<SpdEepromSet>(PlatformEeprom);
  hw.smbusModel->Attach(hw.spdEeproms);
  SmbusBusOptions bus;
  ApplySimSettings(m.simSettings(), bus);
  hw.arpDevices = MakeArpDevices(bus);
  for (const auto &d : hw.arpDevices) hw.smbusModel->Attach(d);

  hw.spi = m.AddPciFunction(0, 31, 5, kChipsetVendorId, kSpiDeviceId, 0x0C800021);
  SpiOptions spi;
  // Must precede BuildDefaultFlash, which takes its components from these options.
  ApplySimSettings(m.simSettings(), spi);
  hw.spiModel = SpiController::Create(m, hw.spi, BuildDefaultFlash(spi.components, m.Seed()), spi);
}

void DetachSmbusAndSpi(BoardHardware &hw) {
  if (hw.smbusModel) hw.smbusModel->Detach();
  if (hw.spiModel) hw.spiModel->Detach();
}

}  // namespace sim
