#include "chipset/processor.h"

#include "base/base.h"

void ProcessorPreMemInit(const SiliconPolicy *) {
  WritePostCode(0x0C20);
  // PENDING: self-test HOB notify, SSE enable, TPM-init-done notify, mailbox commands and
  // the soft-strap reconciliation (posts 0x0C2F to 0x0C7F).
}

void EFIAPI ProgramReservedRangeRegisters(UINT32, UINT32) {
  // PENDING: MSR 0x2F4/0x2F5 range programming when MSR 0xFE bit 12 reports support.
}
