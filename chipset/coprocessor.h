// Firmware co-processor (PCI device 22): function set-up, the messaging PPI, the boot
// status wait and the memory-init-done report; the default sleep type.
#pragma once

#include "pi/types.h"

// Returns the co-processor config block lookup status (or the policy locate error).
EFI_STATUS SetUpCoprocessorFunctions();
EFI_STATUS InstallCoprocessorMessagingPpi();
void SetDefaultSleepType();

// Sets *ForceFullInit to 1 when the saved trained data must not be used; leaves it
// untouched otherwise.
void WaitCoprocessorBootStatus(UINT8 *ForceFullInit);

// Reports memory-init-done with the boot status (0 normal, 1 memory init failed, 3
// warm reset path) and the firmware-TPM value word.
EFI_STATUS ReportMemoryInitDone(UINT8 BootStatus, UINT32 Value);

// Asks the co-processor to join a global reset (after the memory-init-done report); the
// caller resets whatever the answer.
EFI_STATUS RequestCoprocessorGlobalReset();
