// Host-bridge pre-memory flow: base registers, host-bridge HOBs, graphics ports and the
// processor-to-chipset link, display detection, integrated graphics.
#pragma once

#include "pi/types.h"

// 0, or EFI_NOT_FOUND when the silicon-policy PPI cannot be located.
EFI_STATUS HostBridgePreMemInit();
