// The margin levels training aims at: the pass's copy of the margin-target table (which the
// rank-margin check may raise) adjusted for memory type, data rate and processor.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Column 0 and 1: the two levels the optimiser and the weak-lane steps compare against;
// column 2: the minimum the rank-margin check demands. Tenths of a step; 0 (plus the
// adjustments) for a parameter without a row.
UINT16 GetMarginTarget(MemInitContext *Context, UINT8 Param, UINT8 Column);
