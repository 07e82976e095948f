// Power-management programming of the memory controller.
#pragma once

#include "pi/types.h"

struct MemInitContext;

void EFIAPI ProgramPowerManagementConfig(MemInitContext *Context);
