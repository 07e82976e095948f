// South-bridge early set-up (from the module entry) and its pre-memory flow (from the
// policy notify).
#pragma once

#include "memory/core/config_block.h"
#include "pi/types.h"

// Private-register window, watchdog clean-up and the early services. Takes no policy.
// Returns the status of the power-management MMIO base lookup.
EFI_STATUS EarlySouthBridgeInit();

// Bases, lanes, root ports, SMBus controller, HPET and decode ranges. The return value
// carries no meaning.
EFI_STATUS SouthBridgePreMemInit(const SiliconPolicy *Policy);
