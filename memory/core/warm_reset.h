// The power-management function 0:31.2's status word at 0xA0, reached through the
// index/data ports the memory configuration names: its bits 21 and 23 tell a warm reset
// from a cold one, and the front end writes its byte 0xA2 around a walk.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// 1 when 0:31.2 register 0xA0 has bits 21 and 23 set (a warm reset), else 0.
UINT32 DetectWarmReset(MemInitContext *Context);

// Writes the byte at 0:31.2 configuration offset 0xA2.
void WritePmFunctionByteA2(MemInitContext *Context, UINT8 Value);
