/*
 * Builds the DRAM devices from the modules a platform holds and links them to the memory
 * controller model, the eye model and the platform. Seating ends in the attach step, which also
 * serves devices kept from an earlier boot.
 */
#include "sim/platform/dram_board.h"

#include "sim/platform/eye_wiring.h"

#include "guids.h"
#include "memory/memory_config.h"
#include "sim/hw/dram_devices.h"

namespace sim {

void SeatDramDevices(Machine &machine, BoardHardware &hw, Platform &platform) {
  if (!hw.dram) hw.dram = std::make_shared<DramDevices>(&machine);
  for (unsigned slot = 0; slot < 4; slot++) {
    const uint8_t address = platform.policy().GetU8(HostBridgePreMemConfigGuid, HB_OFFSET_SPD_ADDRESSES + slot);
    // Address 0 means the slot has no EEPROM. Slot 3 becomes channel 1, DIMM 1.
    if (address == 0) {
      const SpdImage &image = platform.spdImageTable[slot];
      hw.dram->Seat(slot / 2, slot % 2, image.data(), image.size());
      continue;
    }
    auto it = platform.eeproms.find(address);
    // An address without an EEPROM leaves its slot unseated.
    if (it != platform.eeproms.end()) hw.dram->Seat(slot / 2, slot % 2, it->second.bytes.data(), it->second.size);
  }
  AttachDramDevices(hw, platform, hw.dram);
}

void AttachDramDevices(BoardHardware &hw, Platform &platform, std::shared_ptr<DramDevices> dram) {
  hw.dram = dram;
  if (hw.mcModel) hw.mcModel->AttachDram(dram);
  if (hw.eye) ConnectEyeToDram(*hw.eye, *dram);
  platform.dram = std::move(dram);
}

}  // namespace sim
