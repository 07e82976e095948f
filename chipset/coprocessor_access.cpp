/*
 * Gives the co-processor code its common access layer: policy lookup, configuration and MMIO
 * reads, and timed waits. The policy is located again on each query, and the flag helpers turn a
 * missing one into defaults, so they work before a policy exists. Timeouts are plain caller-owned
 * structures that are started once and then polled.
 */
#include "chipset/coprocessor_access.h"

#include "base/base.h"
#include "chipset/hpet_timeout.h"
#include "guids.h"

EFI_STATUS LocateCoprocessorPolicy(const CoprocessorConfig **Block) {
  void *policy = nullptr;
  EFI_STATUS status = PeiServicesLocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &policy);
  if (status != EFI_SUCCESS) return status;
  void *block = nullptr;
  status = FindConfigBlock(policy, &CoprocessorConfigGuid, &block);
  if (status != EFI_SUCCESS) return status;
  // The size is checked before the cast so that no field is read past the end of a short block.
  // *Block is written only on success.
  if (static_cast<const ConfigBlockHeader *>(block)->Size < sizeof(CoprocessorConfig)) return EFI_NOT_FOUND;
  *Block = static_cast<const CoprocessorConfig *>(block);
  return EFI_SUCCESS;
}

const CoprocessorConfig *GetCoprocessorPolicy() {
  const CoprocessorConfig *block = nullptr;
  return LocateCoprocessorPolicy(&block) == EFI_SUCCESS ? block : nullptr;
}

// Without a policy each flag reads as clear, so a flag's meaning when clear is also its default;
// retries, for example, stay enabled.
UINT32 CoprocessorPolicyFlags() {
  const CoprocessorConfig *policy = GetCoprocessorPolicy();
  return policy != nullptr ? policy->Flags : 0;
}

// Looks at the policy itself instead of CoprocessorPolicyFlags, whose 0 for a missing policy would
// turn bounded waits into endless ones.
BOOLEAN AreCoprocessorTimeoutsEnabled() {
  const CoprocessorConfig *policy = GetCoprocessorPolicy();
  return policy == nullptr || (policy->Flags & COPROCESSOR_FLAG_TIMEOUTS) != 0 ? 1 : 0;
}

BOOLEAN AreRetriesEnabled() { return (CoprocessorPolicyFlags() & COPROCESSOR_FLAG_SINGLE_TRY) == 0 ? 1 : 0; }

UINT32 ReadCoprocessorConfig32(UINT32 Function, UINTN Register) {
  return PciRead32(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, Register);
}

UINT32 ReadCoprocessorStatus1() { return ReadCoprocessorConfig32(0, COPROCESSOR_REG_STATUS_1); }

BOOLEAN IsCoprocessorFunctionPresent(UINT32 Function) {
  const UINT32 id = ReadCoprocessorConfig32(Function, 0);
  return id != 0 && id != 0xFFFFFFFFu ? 1 : 0;
}

UINT32 GetCoprocessorMmioBase(UINT32 Function) {
  if (Function > 7 || !IsCoprocessorFunctionPresent(Function)) return 0;
  const UINT32 low = ReadCoprocessorConfig32(Function, COPROCESSOR_REG_BAR0);
  // Only a 64-bit BAR has its upper half in the next dword; for a 32-bit BAR that dword is a
  // different register.
  const UINT32 high = (low & COPROCESSOR_BAR_TYPE_MASK) == COPROCESSOR_BAR_TYPE_64
                          ? ReadCoprocessorConfig32(Function, COPROCESSOR_REG_BAR0_HIGH)
                          : 0;
  // The block of a BAR above 4 GB is not at its low dword: using that address would
  // reach whatever decodes there.
  if (high != 0 || (low & ~0xFu) == 0) return 0;
  // Memory decode stays on after the call. A caller that needs the old command value must read it
  // beforehand, as ExitCoprocessorLowPowerIdle does.
  const UINT8 command = PciRead8(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, COPROCESSOR_REG_COMMAND);
  PciWrite8(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, COPROCESSOR_REG_COMMAND,
            static_cast<UINT8>(command | COPROCESSOR_COMMAND_MEMORY));
  return low & ~0xFu;
}

UINT32 ProbeCoprocessorState() {
  const UINT32 status = ReadCoprocessorStatus1();
  // Tested before the mode is decoded, because all ones holds no real mode field.
  if (status == 0xFFFFFFFFu) return COPROCESSOR_PROBE_ABSENT;
  return CoprocessorMode(status) == COPROCESSOR_MODE_F ? COPROCESSOR_PROBE_MODE_F : COPROCESSOR_PROBE_PRESENT;
}

UINT32 ReadCoprocessorStatus() {
  const BOOLEAN interrupts = SaveAndDisableInterrupts();
  const UINT32 value = PciCf8Read32(COPROCESSOR_BUS, COPROCESSOR_DEVICE, 0, COPROCESSOR_REG_STATUS_4);
  // Restores the earlier state rather than enabling interrupts, so callers already running with
  // them off are not disturbed.
  SetInterruptState(interrupts);
  return value;
}

void StartCoprocessorTimeout(CoprocessorTimeout *Timeout, UINT32 MicroSeconds, BOOLEAN Bounded) {
  Timeout->Bounded = Bounded;
  Timeout->Start = 0;
  Timeout->End = 0;
  if (Bounded) StartHpetTimeout(&Timeout->Start, &Timeout->End, MicroSeconds);
}

BOOLEAN CoprocessorTimeoutExpired(const CoprocessorTimeout *Timeout) {
  return Timeout->Bounded && HasHpetTimeoutExpired(Timeout->Start, Timeout->End) == EFI_TIMEOUT ? 1 : 0;
}

EFI_STATUS WaitCoprocessorBits(UINTN Address, UINT32 Mask, UINT32 Expected, UINT32 MicroSeconds,
                               UINT32 StepMicroSeconds) {
  CoprocessorTimeout timeout;
  StartCoprocessorTimeout(&timeout, MicroSeconds, 1);
  for (;;) {
    // The register is read before the timeout is checked, so at least one read happens even with a
    // tiny limit. Expected must lie within Mask or the wait can only time out.
    if ((MmioRead32(Address) & Mask) == Expected) return EFI_SUCCESS;
    if (CoprocessorTimeoutExpired(&timeout)) return EFI_TIMEOUT;
    MicroSecondDelay(StepMicroSeconds);
  }
}
