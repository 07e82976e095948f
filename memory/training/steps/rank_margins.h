// Per-rank margin measurement: a step of its own and the hook the sequencer runs after
// steps that ask for it.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Returns the status of the last DRAM re-initialisation (0 on success).
UINT32 MeasureRankMargins(MemInitContext *Context);
