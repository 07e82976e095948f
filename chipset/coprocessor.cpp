#include "chipset/coprocessor.h"

#include "base/base.h"
#include "guids.h"
#include "memory/core/config_block.h"

EFI_STATUS SetUpCoprocessorFunctions() {
  void *Policy = nullptr;
  EFI_STATUS Status = PeiServicesLocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &Policy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  void *Block = nullptr;
  Status = FindConfigBlock(Policy, &CoprocessorConfigGuid, &Block);
  // PENDING: temporary BAR0 of functions 0, 1 and 4 and the per-function enables.
  return Status;
}

EFI_STATUS InstallCoprocessorMessagingPpi() {
  WritePostCode(0x0E03);
  // PENDING: interface initialisation and the messaging PPI install (post 0x0E23/0x0E83/0x0EA3).
  return EFI_UNSUPPORTED;
}

void SetDefaultSleepType() {
  // PENDING: PM1 control sleep type 0x1C00 when PM1 status bit 15 is clear.
}

void WaitCoprocessorBootStatus(UINT8 *) {
  // PENDING: poll co-processor status 2 bit 8 (50 x 1 ms) and its full-init/reset requests.
  // Until then the co-processor never asks for a full initialisation.
}

EFI_STATUS ReportMemoryInitDone(UINT8, UINT32) {
  WritePostCode(0x0E01);
  // PENDING: optional firmware-TPM start, the memory-init-done message and its reset
  // action, and the install of the DRAM-init-done PPI.
  return EFI_SUCCESS;
}

EFI_STATUS RequestCoprocessorGlobalReset() {
  // PENDING: post 0x0E06, the co-processor mode check and the global-reset message with its outcome post codes.
  return EFI_UNSUPPORTED;
}
