#include "memory/core/memory_config_intake.h"

#include "memory/context.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"

UINT32 LoadMemoryConfigIntoContext(MemInitContext *Context, const UINT8 *, const UINT8 *, const UINT8 *MemoryConfig,
                                   const UINT8 *, const SiliconPolicy *, EFI_BOOT_MODE, UINT32 Path) {
  MemInitSettings *settings = &Context->Settings;
  settings->Services->HostCopyMem(settings->Config, MemoryConfig, MC_CONFIG_SIZE);
  settings->ConfigPointer = static_cast<UINT32>(reinterpret_cast<UINTN>(MemoryConfig));
  settings->ConfigSize = MC_CONFIG_SIZE;
  // PENDING: default-settings clears, register bases, SMM/reserved/graphics sizes, platform
  // bytes, I/O voltage, step-enable and option adjustments, base-clock normalisation,
  // PassMode, board records, channel and DIMM inputs, SPD images and manual timings.
  return (Path >= 1 && Path <= 3) ? Path : 0;
}
