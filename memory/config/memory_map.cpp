// PENDING: StepComputeMemoryMap and the memory-map computation behind it.
#include "memory/config/memory_map.h"

UINT32 EFIAPI ReturnZeroHook() { return 0; }
