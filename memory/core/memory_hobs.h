// Memory HOBs and permanent memory: the region list, resource and SMRAM HOBs, the PEI
// memory install, the memory information HOB and the memory-init summary.
#pragma once

#include "pi/pei.h"
#include "pi/types.h"

struct MemInitContext;

// 0, or EFI_OUT_OF_RESOURCES when the SMRAM reserve HOB cannot be built.
EFI_STATUS PublishMemoryAndInstallPeiMemory(MemInitContext *Context, const EFI_PEI_SERVICES **PeiServices,
                                            EFI_BOOT_MODE BootMode, const UINT8 *HostBridgePreMemConfig);
void BuildMemoryInfoHob(MemInitContext *Context);
// Summary is the data of the summary GUID HOB (its first 40 bytes are filled).
void FillMemoryInitSummary(MemInitContext *Context, void *Summary);
