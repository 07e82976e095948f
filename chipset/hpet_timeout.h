// Time-outs on the HPET main counter (24 counts per microsecond). A time-out is the pair
// of low counter dwords {start, end}; it has expired once the counter has left the span
// between them, which also covers a span that wraps past 0xFFFFFFFF.
#pragma once

#include "pi/types.h"

constexpr UINT32 HPET_COUNTS_PER_MICROSECOND = 24;

// Starts the counter (general configuration := 1) and sets *Start to the counter now and
// *End to Start + 24 * MicroSeconds (modulo 2^32). A span of 0 microseconds has expired
// at once.
void StartHpetTimeout(UINT32 *Start, UINT32 *End, UINT32 MicroSeconds);
// EFI_TIMEOUT once the counter is at or above End or below Start (End above Start),
// between End and Start (a wrapped span), or always when Start equals End; EFI_SUCCESS
// while the time-out runs.
EFI_STATUS HasHpetTimeoutExpired(UINT32 Start, UINT32 End);
