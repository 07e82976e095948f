// The processor generation the memory core works for: the signature, stepping code and
// generation index taken from the raw CPU identity, and the 4-byte generation record the
// saved data and the memory information HOB carry.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// 0 for a known CPU signature, 1 otherwise (only the generation, 2, is stored then).
UINT32 SetCpuGenerationInfo(MemInitContext *Context, UINT32 Signature, UINT32 Stepping);
// Copies the 4-byte record of the CPU generation (zeros for an unknown generation).
void LoadGenerationRecord(MemInitContext *Context, UINT8 *Destination);
