// Processor pre-memory flow and the reserved-range registers the memory core programs.
#pragma once

#include "memory/core/config_block.h"
#include "pi/types.h"

void ProcessorPreMemInit(const SiliconPolicy *Policy);

// Host services slot 44: programs the processor's reserved-memory range (bytes).
void EFIAPI ProgramReservedRangeRegisters(UINT32 Base, UINT32 Size);
