#include "services/trusted_execution.h"

#include "base/base.h"

UINT32 ProbeGetsecCapabilities() {
  UINT32 Ecx = 0;
  AsmCpuid(1, nullptr, nullptr, &Ecx, nullptr);
  if ((Ecx & (1u << 6)) == 0) {
    return 0;
  }
  // PENDING: CR4.SMXE and GETSEC[CAPABILITIES]; until then no capability is reported.
  return 0;
}

EFI_STATUS EFIAPI CheckAndLaunchAuthCodeFunction7() {
  // PENDING: preparation, the HOB/TPM/GETSEC checks and the launch of function 7.
  return EFI_UNSUPPORTED;
}
