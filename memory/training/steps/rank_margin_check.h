// Step entry 49: measures the final per-rank margins of read and write timing and voltage
// and, when one is at or below the minimum the margin targets demand, raises the targets
// of its class and asks the sequencer to walk the training again.
#pragma once

#include "memory/step_result.h"

struct MemInitContext;

// 28 (StepRetryWalk) when a margin is at or below its minimum, else the result of the last
// margin search (0 normally).
StepResult CheckRankMarginsStep(MemInitContext *Context);
