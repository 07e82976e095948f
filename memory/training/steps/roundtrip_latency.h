// Roundtrip latency: the two per-rank read-latency registers of a channel and the step
// that reduces the roundtrip latencies.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Register 0x4024 + 0x400 x channel from the channel's IO latencies and receive-path
// latency in ChannelState; does not check that the channel is populated.
void ProgramIoLatency(MemInitContext *Context, UINT8 Channel);
// Register 0x4020 + 0x400 x channel from the channel's roundtrip latencies.
void ProgramRoundtripLatency(MemInitContext *Context, UINT8 Channel);
