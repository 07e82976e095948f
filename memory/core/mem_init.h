// The memory-init trigger and the main routine of memory initialisation: the notify that
// runs it once, the routine itself (context, host services, boot path, saved data, the
// walk and its results, the first-memory test, HOBs and permanent memory) and its helpers.
#pragma once

#include <stddef.h>

#include "pi/pei.h"
#include "pi/types.h"

struct MemInitContext;

#pragma pack(push, 1)
// Allocated from PEI pool once and never freed. The notify finds Argument and Ran right
// after the descriptor it is handed.
struct MemInitNotifyRecord {
  UINT32 Signature;  // "ZIBI"
  EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
  UINT32 Argument;   // handed to RunMemoryInit; 0
  UINT8 Ran;         // 1 once memory initialisation has run
  UINT8 Reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(MemInitNotifyRecord) == 24);
static_assert(offsetof(MemInitNotifyRecord, Descriptor) == 4);
static_assert(offsetof(MemInitNotifyRecord, Argument) == 16);
static_assert(offsetof(MemInitNotifyRecord, Ran) == 20);

constexpr UINT32 MemInitNotifySignature = 0x4942495Au;  // "ZIBI"

// Full restarts the walk loop grants (results 24, or 22 below the requested ratio)
// before it gives up with the failure path.
constexpr UINT32 MaxWalkRestarts = 3;

EFI_STATUS RegisterMemoryInitNotify();
EFI_STATUS EFIAPI OnMemoryInitReady(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                    void *Ppi);
EFI_STATUS RunMemoryInit(UINT32 Argument, const EFI_PEI_SERVICES **PeiServices);

// RunMemoryInit with the step walk as a parameter (RunMemoryInit passes RunStepTable).
using StepWalkFn = UINT32 (*)(MemInitContext *Context);
EFI_STATUS RunMemoryInitWithWalk(UINT32 Argument, const EFI_PEI_SERVICES **PeiServices, StepWalkFn Walk);

UINT32 CheckMemoryClearRequirement(MemInitContext *Context);
// Polls the TPM access byte (750 x 1 ms): 0 for no TPM, else the inverse of bit 0 once
// the register is valid; 0 when it never becomes valid.
UINT32 WaitTpmAccessValid();
// 0 when the scratch area is set up, 1 otherwise (null buffer or fewer than 24 bytes).
UINT32 InitScratchBuffer(MemInitContext *Context, void *Buffer, UINT32 Size);
