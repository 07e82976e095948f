// DRAM reset and JEDEC initialisation of every populated channel.
#pragma once

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

// Brings the DRAM devices from reset to a programmed state (step id 9); also called
// whenever training needs the DRAM re-initialised.
StepResult InitializeDram(MemInitContext *Context);
