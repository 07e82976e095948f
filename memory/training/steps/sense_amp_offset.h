// Step entry 10: calibrates the offset of every receiver comparator before any timing is
// trained, from the comparators' own outputs (lane register 0x60) rather than the test
// engine: a receive-voltage sweep centres each lane's receive-voltage field, then a sweep
// of the per-bit offset codes finds each bit's balance point.
#pragma once

#include "memory/step_result.h"

struct MemInitContext;

// Returns the result of the closing DDR I/O reset: 0, or 18 on its time-out.
StepResult TrainSenseAmpOffsetStep(MemInitContext *Context);
