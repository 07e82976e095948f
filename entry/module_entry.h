// Module entry and the policy notify that runs the pre-memory flow.
#pragma once

#include "pi/pei.h"

// The PEI module entry: early south-bridge set-up, then a notify on the silicon-policy
// PPI. Always returns EFI_SUCCESS.
EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);

// Runs the pre-memory flow pieces in their fixed order and registers the memory-init
// notify last. Ignores its arguments; always returns EFI_SUCCESS.
EFI_STATUS EFIAPI OnPolicyPpiInstalled(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                       void *Ppi);
