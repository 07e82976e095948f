// Trusted-execution support: capability probe and the check-and-launch entry that the
// memory core reaches through host services slot 45.
#pragma once

#include "pi/types.h"

// The GETSEC capability word; 0 without the safer-mode extensions.
UINT32 ProbeGetsecCapabilities();

// Host services slot 45. Returns EFI_UNSUPPORTED (or a preparation error) when the
// launch does not happen; does not return otherwise.
EFI_STATUS EFIAPI CheckAndLaunchAuthCodeFunction7();
