#include "memory/core/memory_hobs.h"

#include "memory/context.h"
#include "memory/memory_config.h"

EFI_STATUS PublishMemoryAndInstallPeiMemory(MemInitContext *, const EFI_PEI_SERVICES **, EFI_BOOT_MODE,
                                            const UINT8 *) {
  // PENDING: region list, PEI memory choice, resource/SMRAM/ACPI-variable HOBs, pattern
  // tests, memory above 4 GB, capsule coalescing and InstallPeiMemory. Until then no
  // permanent memory is installed, and the status says so.
  return EFI_UNSUPPORTED;
}

void BuildMemoryInfoHob(MemInitContext *) {
  // PENDING: the 653-byte memory information HOB.
}

void FillMemoryInitSummary(MemInitContext *Context, void *Summary) {
  const MemInitSettings *settings = &Context->Settings;
  const MemoryMap *map = &Context->Results.MemoryMap;
  UINT8 *data = static_cast<UINT8 *>(Summary);
  ConfigSetU8(data, 0x00, 2);  // version
  ConfigSetU32(data, 0x04, settings->BootPath);
  ConfigSetU32(data, 0x08, settings->SmmSizeMb);
  ConfigSetU32(data, 0x0C, map->SmmBaseMb);
  ConfigSetU32(data, 0x10, settings->ReservedConfigMb);
  ConfigSetU32(data, 0x14, map->ReservedConfigBaseMb);
  ConfigSetU32(data, 0x18, map->GraphicsTableBaseMb);
  ConfigSetU32(data, 0x1C, settings->HostBridgeWord54);
  ConfigSetU32(data, 0x20, settings->PciExpressBase);
}
