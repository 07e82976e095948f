// The memory map: where installed memory and the carved-out regions sit.
#pragma once

#include "pi/types.h"

// Exported memory operation slot 0xD8: a hook of the memory map that always answers 0.
UINT32 EFIAPI ReturnZeroHook();
