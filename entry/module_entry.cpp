#include "entry/module_entry.h"

#include "base/base.h"
#include "guids.h"

// PENDING: skeleton only; the flow order is filled in with the front end.
EFI_STATUS EFIAPI OnPolicyPpiInstalled(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, void *) { return EFI_SUCCESS; }

static const EFI_PEI_NOTIFY_DESCRIPTOR PolicyNotifyList[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &SiliconPolicyPpiGuid,
     OnPolicyPpiInstalled},
};

EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) {
  PeiServicesNotifyPpi(PolicyNotifyList);
  return EFI_SUCCESS;
}
