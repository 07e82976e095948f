// The skip rules of the step walk: whether a step, or a feature id a step asks about,
// is to be left out for this configuration, DRAM type and pass, with the platform's
// step filter asked about every id.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Non-zero: skip. The OR of the built-in rule for the id and the platform's
// StepFilterHook, which is asked about every id.
UINT32 ShouldSkipStep(MemInitContext *Context, UINT32 StepId);
