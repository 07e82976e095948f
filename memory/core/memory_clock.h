// The memory clock: conversions between data rate, ratio and clock period, and the
// reading and programming of the running clock.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Returns the running data rate in MT/s; every out pointer may be null. A stopped clock
// reads ratio 0 and rate 0.
UINT32 ReadMemoryClock(MemInitContext *Context, UINT32 *TckFs, UINT8 *Ratio, UINT8 *RefClock, UINT8 *HalfStep);
