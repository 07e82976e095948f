// Policy intake: turns the platform's configuration into the settings of the context and
// fills every DIMM's SPD image.
#pragma once

#include "memory/core/config_block.h"
#include "pi/types.h"

struct MemInitContext;

// Returns Path when it is 1, 2 or 3, else 0. The blocks are the platform's own.
UINT32 LoadMemoryConfigIntoContext(MemInitContext *Context, const UINT8 *HostBridgePreMemConfig,
                                   const UINT8 *GraphicsConfig, const UINT8 *MemoryConfig,
                                   const UINT8 *HostServicesConfig, const SiliconPolicy *Policy,
                                   EFI_BOOT_MODE BootMode, UINT32 Path);
