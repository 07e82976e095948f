// The step sequencer: walks the step table for the boot path and passes of this run
// (the skip rules it asks are in step_skip.h).
#pragma once

#include "memory/step.h"

// Walks the constant step table. Returns the first non-zero StepResult of a step, 0 when
// every entry was skipped or returned 0, and 1 when no step ran at all.
UINT32 RunStepTable(MemInitContext *Context);

// The same walk over any table of Count entries (RunStepTable passes the constant one).
UINT32 RunStepTableWith(MemInitContext *Context, const InitStep *Table, UINTN Count);
