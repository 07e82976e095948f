// The step sequencer: walks the step table for the boot path and passes of this run,
// and answers whether a step (or a feature id that a step asks about) is to be skipped.
#pragma once

#include "memory/step.h"

// Walks the constant step table. Returns the first non-zero StepResult of a step, 0 when
// every entry was skipped or returned 0, and 1 when no step ran at all.
UINT32 RunStepTable(MemInitContext *Context);

// The same walk over any table of Count entries (RunStepTable passes the constant one).
UINT32 RunStepTableWith(MemInitContext *Context, const InitStep *Table, UINTN Count);

// Non-zero: skip. The OR of the built-in rule for the id and the platform's
// StepFilterHook, which is asked about every id.
UINT32 ShouldSkipStep(MemInitContext *Context, UINT32 StepId);
