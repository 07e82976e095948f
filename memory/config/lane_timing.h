// The per-rank timing words of a DDR I/O byte lane: the receive and transmit timing
// registers rebuilt from the copies in ChannelState with one field replaced, and the
// take-over pulse of lane register 0x80 that makes new values take effect.
#pragma once

#include "pi/types.h"

struct MemInitContext;

constexpr UINT32 AllLanesRegister = 0x3600;  // | block offset: every lane of both channels

// Bits 20-23 of lane register 0x80.
constexpr UINT32 TakeOverReceive = 1u << 20;
constexpr UINT32 TakeOverTransmit = 1u << 21;

// Pulses the take-over bits (bits 20-23 of lane register 0x80): receive | transmit << 1 |
// rank << 2. Rank source 1 or 2 takes the rank from the test engine's current rank.
void ForceTimingUpdate(MemInitContext *Context, UINT8 Channel, UINT8 Broadcast, UINT8 Rank, UINT8 RankSource,
                       UINT8 Lane, UINT8 Receive, UINT8 Transmit);

// Receive timing word of (rank, lane) rebuilt from the copies with one field from Value:
// 0 bits 0-8, 1 bits 9-14, 2 bits 15-19, 3 bits 20-25, 4 bits 26-31, 5 bits 9-14 and
// 20-25; any other field writes the copies unchanged. No copy is stored. 0, or 2 for a
// channel, rank or lane outside the copies (nothing written).
UINT32 WriteReceiveTimingRegister(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT8 Field,
                                  UINT32 Value);
UINT32 WriteReceiveTimingAndUpdate(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT8 Field,
                                   UINT32 Value);
// Transmit timing word: field 0 bits 0-8, 1 bits 9-17, 2 bits 20-25, 3 the whole word.
UINT32 WriteTransmitTimingRegister(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT8 Field,
                                   UINT32 Value);
UINT32 WriteTransmitTimingAndUpdate(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT8 Field,
                                    UINT32 Value);
