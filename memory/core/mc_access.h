// Memory-controller register access: every controller register is an offset in the
// controller's register block (McRegisterBase) and is reached through the platform's
// memory-mapped slots; reads and writes are counted in the results.
#pragma once

#include "pi/types.h"

struct MemInitContext;
struct MemInitResults;

UINT32 WriteMcRegister32(MemInitContext *Context, UINT32 Offset, UINT32 Value);
UINT64 WriteMcRegister64(MemInitContext *Context, UINT32 Offset, UINT32 Low, UINT32 High);
UINT8 WriteMcRegister8(MemInitContext *Context, UINT32 Offset, UINT8 Value);
UINT32 ReadMcRegister32(MemInitContext *Context, UINT32 Offset);
UINT64 ReadMcRegister64(MemInitContext *Context, UINT32 Offset);

// Exported memory operations (the platform may call them after the context is gone:
// they use nothing but their arguments). The channel is not bounded: pass 0 or 1.
UINT8 EFIAPI IsChannelPopulated(const MemInitResults *Results, UINT8 Channel);
// Copies bit FieldWidth-1 of Value into bits FieldWidth..TargetWidth-1.
UINT8 EFIAPI SignExtendField(UINT8 Value, UINT8 FieldWidth, UINT8 TargetWidth);
