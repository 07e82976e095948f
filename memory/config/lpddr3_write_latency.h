// LPDDR3 write-latency set B: chosen once per boot when every device offers it and the
// configuration asks for it; tCWL then moves to the set-B value and the DRAM is set up
// again with the new timing.
#pragma once

#include "pi/types.h"

struct MemInitContext;

constexpr UINT8 Lpddr3Mr0WriteLatencySetB = 1u << 6;  // MR0 OP6: set B supported

// Step id 18 (LPDDR3 with the write-latency option): once per boot, reads MR0 of every
// rank; when every device supports set B and the option is on, selects set B, moves
// tCWL to the set-B value and, when that changed a channel, reprograms the timings and
// re-initialises the DRAM.
UINT32 StepSelectLpddr3WriteLatencySet(MemInitContext *Context);
