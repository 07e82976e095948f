// Channel timing programming: packs the selected profile's timing set of each populated
// channel into the controller's channel timing registers.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Programs the timing registers of every populated channel.
void ProgramChannelTimings(MemInitContext *Context);
