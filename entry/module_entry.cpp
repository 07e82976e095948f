#include "entry/module_entry.h"

#include "base/base.h"
#include "chipset/coprocessor.h"
#include "chipset/host_bridge.h"
#include "chipset/processor.h"
#include "chipset/south_bridge.h"
#include "guids.h"
#include "memory/core/config_block.h"
#include "memory/core/mem_init.h"

// The one notify the entry registers: it lives in the image and is never written.
static const EFI_PEI_NOTIFY_DESCRIPTOR PolicyNotifyList[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &SiliconPolicyPpiGuid,
     OnPolicyPpiInstalled},
};
static_assert((EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) == 0x80000040u);

EFI_STATUS EFIAPI OnPolicyPpiInstalled(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, void *) {
  void *Skip = nullptr;
  if (PeiServicesLocatePpi(&SkipSiliconPreMemInitPpiGuid, 0, nullptr, &Skip) == EFI_SUCCESS) {
    return EFI_SUCCESS;  // the platform asked for no pre-memory work in this boot
  }

  void *Interface = nullptr;
  PeiServicesLocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &Interface);
  const SiliconPolicy *Policy = static_cast<const SiliconPolicy *>(Interface);

  // Warnings (non-negative statuses) still let the messaging PPI in.
  if (!EFI_ERROR(SetUpCoprocessorFunctions())) {
    InstallCoprocessorMessagingPpi();
  }
  // Each piece reports its own progress and failures; none stops the ones after it.
  SouthBridgePreMemInit(Policy);
  ProcessorPreMemInit(Policy);
  SetDefaultSleepType();
  HostBridgePreMemInit();
  RegisterMemoryInitNotify();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) {
  EarlySouthBridgeInit();
  PeiServicesNotifyPpi(PolicyNotifyList);
  return EFI_SUCCESS;
}
