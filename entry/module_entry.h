// Module entry and the policy notify that runs the pre-memory flow.
#pragma once

#include "pi/pei.h"

EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI OnPolicyPpiInstalled(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                       void *Ppi);
