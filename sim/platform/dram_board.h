// Board wiring of the DRAM devices: the modules the board carries are seated as devices
// behind the memory controller, and the platform's reset line and DIMM supply reach them.
#pragma once

#include <memory>

#include "sim/platform/board.h"
#include "sim/platform/platform.h"

namespace sim {

// Seats a device record for every module the platform holds: the EEPROM at the slot's
// SPD address, or the platform's image of a slot without one. Creates hw.dram when it
// has none yet, and attaches it to the controller and the platform.
void SeatDramDevices(Machine &machine, BoardHardware &hw, Platform &platform);
// Attaches devices that outlived a warm reset or S3 to the new controller and platform.
void AttachDramDevices(BoardHardware &hw, Platform &platform, std::shared_ptr<DramDevices> dram);

}  // namespace sim
