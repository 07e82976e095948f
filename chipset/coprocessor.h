// Firmware co-processor (PCI device 22) in the pre-memory flow: function set-up, the
// messaging PPI, the boot status wait and the memory-init-done report; the default
// sleep type. The pieces below them: chipset/coprocessor_functions.h (functions),
// chipset/coprocessor_ppi.h (the PPI), chipset/coprocessor_transport.h (buffers and
// packets), chipset/coprocessor_requests.h (this module's own requests).
#pragma once

#include "pi/types.h"

// Temporary BARs and the per-function enables. Returns the co-processor config block
// lookup status (or the policy locate error).
EFI_STATUS SetUpCoprocessorFunctions();
// Post 0x0E03, then 0x0E23 with the PPI installed, 0x0E83 (function 0 absent or in
// error: EFI_DEVICE_ERROR) or 0x0EA3 (the install failed, its status).
EFI_STATUS InstallCoprocessorMessagingPpi();
// PM1 control sleep type 7 when PM1 status bit 15 (wake) is clear.
void SetDefaultSleepType();

// Sets *ForceFullInit to 1 when the saved trained data must not be used; leaves it
// untouched otherwise. May end in a warm reset when the co-processor asks for one.
void WaitCoprocessorBootStatus(UINT8 *ForceFullInit);

// Reports memory-init-done with the boot status (0 normal, 1 memory init failed, 3
// warm reset path) and the firmware-TPM value word; may start the co-processor's TPM
// first and may end in the reset the co-processor asks for. Post 0x0E01, then 0x0E21
// (reported, or nothing to report), 0x0EA1 (the request failed) or 0x0E81 (no policy:
// the lookup's error).
EFI_STATUS ReportMemoryInitDone(UINT8 BootStatus, UINT32 Value);
