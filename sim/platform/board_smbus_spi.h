// The board's SMBus and SPI flash: the SMBus host controller at 0:31.4
// (sim/hw/smbus_controller.h) with the SPD EEPROMs at 0x50-0x57, which hold the images of
// the current platform (Platform::eeproms, read live), and the ARP devices the
// simulation settings ask for (sim/hw/smbus_devices.h); the SPI controller at 0:31.5
// with its flash (sim/hw/spi_controller.h, sim/hw/spi_flash.h). The flash is built again
// at every power-on of the board.
#pragma once

#include "sim/hw/machine.h"

namespace sim {

struct BoardHardware;

void InstallSmbusAndSpi(Machine &machine, BoardHardware &hw);
// Takes the two controllers' mappings off the machine (RemoveBoardHardware).
void DetachSmbusAndSpi(BoardHardware &hw);

}  // namespace sim
