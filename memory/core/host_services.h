// Builds the memory core's HostServices table from the platform's host services config
// block and writes the module's exported memory operations back into that block.
#pragma once

#include "memory/host_services.h"
#include "pi/types.h"

struct MemInitContext;

// MemoryConfig and HostServicesConfig are the platform's own config blocks (offsets from
// the block start). Called once, before any other use of the table; the table itself is
// the one the settings point to.
void BuildHostServices(MemInitContext *Context, const UINT8 *MemoryConfig, UINT8 *HostServicesConfig);

// The nine exported operations in their config-block order.
extern const ExportedMemoryOperations ModuleMemoryOperations;
