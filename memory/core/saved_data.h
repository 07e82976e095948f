// The saved trained data: CRC-32 and the checks that decide whether the previous boot's
// record still fits this machine.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// IEEE 802.3 CRC-32 (reflected polynomial 0xEDB88320, initial 0xFFFFFFFF, final
// complement). The 256-entry table is built on the stack at each call.
UINT32 ComputeCrc32(const void *Data, UINTN Length);

// 1 when the record in the context no longer fits this machine (generation record,
// CPU signature or stepping code, or, except on the S3 path 2, the CRC-32 of the
// platform's MemoryConfig block); else 0.
UINT32 SavedDataChanged(MemInitContext *Context, const UINT8 *MemoryConfig, UINT32 Path);
