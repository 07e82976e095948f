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

// 1 when 0:31.2 register 0xA0 has bits 21 and 23 set (a warm reset), else 0.
UINT32 DetectWarmReset(MemInitContext *Context);
UINT32 CheckMemoryClearRequirement(MemInitContext *Context);
// Polls the TPM access byte (750 x 1 ms): 0 for no TPM, else the inverse of bit 0 once
// the register is valid; 0 when it never becomes valid.
UINT32 WaitTpmAccessValid();
// Tests the first 4 KB of memory and leaves it unchanged; 1 on a mismatch, else 0.
UINT32 TestFirstPage();
// Pattern test over [Start, Start + Length): stride 0x40000 for modes 1 and 2, 4 bytes
// for mode 3. EFI_DEVICE_ERROR with the first failing address, EFI_INVALID_PARAMETER for
// another mode, else 0. Only addresses below 4 GB are reachable and tested.
EFI_STATUS TestRangeWithPattern(UINT64 *FailAddress, UINT32 Mode, UINT64 Start, UINT64 Length);
// 0 when the scratch area is set up, 1 otherwise (null buffer or fewer than 24 bytes).
UINT32 InitScratchBuffer(MemInitContext *Context, void *Buffer, UINT32 Size);
// 0 for a known CPU signature, 1 otherwise (only the generation, 2, is stored then).
UINT32 SetCpuGenerationInfo(MemInitContext *Context, UINT32 Signature, UINT32 Stepping);
// Copies the 4-byte record of the CPU generation (zeros for an unknown generation).
void LoadGenerationRecord(MemInitContext *Context, UINT8 *Destination);
