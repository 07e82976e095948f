/*
 * Connects the memory core and the platform through tables of function pointers. BuildHostServices
 * publishes this module's operations in the platform's block, stores the PCI ports and CPU
 * identity in the settings, then fills the service table that settings->Services must already
 * point to.
 */
#include "memory/core/host_services.h"

#include "base/base.h"
#include "chipset/processor.h"
#include "memory/config/memory_map.h"
#include "memory/config/param_write.h"
#include "memory/config/power_management.h"
#include "memory/context.h"
#include "memory/core/config_block.h"
#include "memory/core/mc_access.h"
#include "memory/memory_config.h"
#include "memory/translate/translate.h"
#include "services/trusted_execution.h"

// Entries are matched to the structure's fields by position, so their order must follow its
// declaration.
constinit const ExportedMemoryOperations ModuleMemoryOperations = {
    TranslateSystemAddress,  TranslateDimmAddress, IsChannelPopulated, ReturnZeroHook, SetMarginParameter,
    SignExtendField,         SetCmdCtlClkTiming,   ApplyVrefOffset,    ProgramPowerManagementConfig,
};

void BuildHostServices(MemInitContext *Context, const UINT8 *MemoryConfig, UINT8 *HostServicesConfig) {
  MemInitSettings *settings = &Context->Settings;

  // The exported pointers stay in the platform's block for the rest of PEI.
  CopyMem(HostServicesConfig + HSC_OFFSET_EXPORTED_OPERATIONS, &ModuleMemoryOperations,
          sizeof(ModuleMemoryOperations));

  // The port pair of PCI configuration access, needed before the configuration copy.
  ConfigSetU16(settings->Config, MC_OFFSET_PCI_INDEX_PORT, ConfigU16(MemoryConfig, MC_OFFSET_PCI_INDEX_PORT));
  ConfigSetU16(settings->Config, MC_OFFSET_PCI_DATA_PORT, ConfigU16(MemoryConfig, MC_OFFSET_PCI_DATA_PORT));

  // The stepping is split off: EAX 0x506E3 gives signature 0x506E0 and stepping 3.
  settings->CpuSignatureRaw = GetCpuSignature();
  settings->CpuSteppingRaw = static_cast<UINT8>(GetCpuStepping());

  // Slots 0..43 are copied with the platform's own copy routine (its slot 22).
  HostServices *services = settings->Services;
  // Slots are 4 bytes wide, so slot 22 lies 88 bytes in. It is read from the platform's block
  // because the service table is not filled yet.
  const UINT32 copyAddress = ConfigU32(HostServicesConfig, HSC_OFFSET_PLATFORM_SLOTS + 22 * 4);
  const HostCopyMemFn platformCopy = reinterpret_cast<HostCopyMemFn>(static_cast<UINTN>(copyAddress));
  platformCopy(services, HostServicesConfig + HSC_OFFSET_PLATFORM_SLOTS, HSC_PLATFORM_SLOTS_SIZE);

  // Set after the copy, so these two entries hold the module's own functions whatever the copy
  // wrote.
  services->ProgramReservedRangeRegisters = ProgramReservedRangeRegisters;
  services->CheckAndLaunchAuthCodeFunction7 = CheckAndLaunchAuthCodeFunction7;
}
