/*
 * Handles the co-processor's part of the pre-memory flow: it publishes the messaging PPI, decides
 * whether memory needs full initialisation, and reports the outcome of memory initialisation. The
 * report may first start the co-processor's TPM, then sends one packed word and carries out the
 * reset named in the reply. Nothing is kept in memory between calls; decisions come from the
 * policy block and from status registers read afresh. Hardware waits coded here are bounded, so a
 * silent co-processor delays boot but does not hang these loops.
 */
#include "chipset/coprocessor.h"

#include "base/base.h"
#include "chipset/coprocessor_access.h"
#include "chipset/coprocessor_ppi.h"
#include "chipset/coprocessor_requests.h"
#include "chipset/coprocessor_transport.h"
#include "chipset/pm_base.h"
#include "guids.h"
#include "services/reset.h"

namespace {

constexpr UINT32 kBootStatusPolls = 50;  // of 1 ms

// ---- the co-processor's TPM -------------------------------------------------------------------
constexpr UINTN kTrustedExecStatus = 0xFED30800u;  // bits 18:16 = 7: the co-processor's TPM
constexpr UINTN kTpmBase = 0xFED40000u;            // its command-response interface
constexpr UINTN kTpmLocalityState = kTpmBase + 0x00;  // bit 7 valid, 4:2 active locality, bit 1 assigned
constexpr UINTN kTpmLocalityControl = kTpmBase + 0x08;  // 1: request locality 0
constexpr UINTN kTpmRequest = kTpmBase + 0x40;   // 1: command ready, 2: go idle
constexpr UINTN kTpmStatus = kTpmBase + 0x44;    // bit 0 error, bit 1 idle
constexpr UINTN kTpmStart = kTpmBase + 0x4C;
constexpr UINTN kTpmStartValue = kTpmBase + 0x80;
// 0x9E selects bit 7, bits 4:2 and bit 1. The expected 0x82 therefore means valid, active locality
// 0, and assigned.
constexpr UINT32 kLocalityValidAssigned0Mask = 0x9E;
constexpr UINT32 kLocalityValidAssigned0 = 0x82;

struct FirmwareTpmStartHob {
  UINT32 Value;          // the caller's value
  UINT32 Reserved0;
  UINT32 LocalityState;  // as first read
  UINT32 Reserved1;
};
static_assert(sizeof(FirmwareTpmStartHob) == 16);

// Starts the co-processor's TPM with Value once it reports ready. Any time-out leaves
// the rest undone.
void StartFirmwareTpm(UINT32 Value) {
  // The HOB is built before any wait, so the caller's value is recorded even when the start gives
  // up. Without a HOB the start still goes ahead.
  auto *hob = static_cast<FirmwareTpmStartHob *>(BuildGuidHob(&FirmwareTpmStartHobGuid, sizeof(FirmwareTpmStartHob)));
  if (hob != nullptr) {
    ZeroMem(hob, sizeof(*hob));
    hob->Value = Value;
  }
  CoprocessorTimeout ready;
  // Allows 90 ms in all, polled every 140 microseconds.
  StartCoprocessorTimeout(&ready, 90000, 1);
  while ((ReadCoprocessorStatus() & COPROCESSOR_STATUS4_TPM_READY) == 0) {
    if (CoprocessorTimeoutExpired(&ready)) return;
    MicroSecondDelay(140);
  }

  const UINT32 state = MmioRead32(kTpmLocalityState);
  if (hob != nullptr) hob->LocalityState = state;
  // Locality 0 is requested if another one is active or none is assigned. State 0x82 skips the
  // request; 0x86 (locality 1 active) and 0x80 (not assigned) both make it.
  if (((state >> 2) & 7) != 0 || (state & 2) == 0) {
    MmioWrite32(kTpmLocalityControl, 1);
    if (WaitCoprocessorBits(kTpmLocalityState, kLocalityValidAssigned0Mask, kLocalityValidAssigned0, 750000, 1000) !=
        EFI_SUCCESS) {
      return;
    }
  }
  const UINT32 control = MmioRead32(kTpmStatus);
  if ((control & 1) != 0) return;
  // An idle interface must first be made ready; bit 0 of the request register clears once that is
  // accepted.
  if ((control & 2) != 0) {
    MmioWrite32(kTpmRequest, 1);
    if (WaitCoprocessorBits(kTpmRequest, 1, 0, 200000, 1000) != EFI_SUCCESS) return;
  }
  // The value has to be in place before the start register is written, since that write sets the
  // TPM going.
  MmioWrite32(kTpmStartValue, Value);
  MmioWrite32(kTpmStart, 3);
  if (WaitCoprocessorBits(kTpmStart, 1, 0, 200000, 1000) != EFI_SUCCESS) return;
  // Preset so that a failed boot mode call counts as a normal boot and skips the idle request
  // below.
  EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION;
  (void)PeiServicesGetBootMode(&mode);
  if (mode == BOOT_ON_S3_RESUME) MmioWrite32(kTpmRequest, 2);
}

// Bits 35:20 of the host bridge's 64-bit register 0x70: the base of the co-processor's
// memory region in MB, as the memory map placed it.
UINT32 CoprocessorRegionBaseMb() {
  // The low dword supplies address bits 31:20 and the high dword bits 35:32. With low 0x7F000000
  // and high 1 the result is 0x7F0 | 0x1000 = 0x17F0 MB.
  const UINT32 low = PciRead32(0, 0, 0, 0x70);
  const UINT32 high = PciRead32(0, 0, 0, 0x74);
  return ((low >> 20) | (high << 12)) & 0xFFFF;
}

}  // namespace

EFI_STATUS InstallCoprocessorMessagingPpi() {
  WritePostCode(0x0E03);
  // Status 1 bit 5 blocks the PPI unless the co-processor is in mode F, which is let through.
  if (!IsCoprocessorFunctionPresent(0) ||
      ((ReadCoprocessorStatus1() & COPROCESSOR_STATUS1_BIT5) != 0 && ProbeCoprocessorState() != COPROCESSOR_PROBE_MODE_F)) {
    WritePostCode(0x0E83);
    return EFI_DEVICE_ERROR;
  }
  (void)InitializeCoprocessorInterface(0);
  const EFI_STATUS status = PeiServicesInstallPpi(GetCoprocessorMessagingPpiDescriptor());
  WritePostCode(status == EFI_SUCCESS ? 0x0E23 : 0x0EA3);
  return status;
}

void SetDefaultSleepType() {
  UINT16 base = 0;
  if (GetAcpiBase(&base) != EFI_SUCCESS || base == 0) return;
  if ((IoRead16(static_cast<UINT16>(base + ACPI_PM1_STATUS)) & 0x8000) != 0) return;  // waking from sleep
  const UINT16 control = static_cast<UINT16>(base + ACPI_PM1_CONTROL);
  // OR is enough to select the type: sleep type 7 sets all three bits of the field, so no old bits
  // need clearing.
  IoWrite32(control, IoRead32(control) | PM1_CONTROL_SLEEP_TYPE_S5);
}

void WaitCoprocessorBootStatus(UINT8 *ForceFullInit) {
  if (ForceFullInit == nullptr) return;
  // Mode F forces full initialisation but does not end the routine, because a requested warm reset
  // must still be seen.
  if (ProbeCoprocessorState() == COPROCESSOR_PROBE_MODE_F) *ForceFullInit = 1;
  UINT32 status = ReadCoprocessorConfig32(0, COPROCESSOR_REG_STATUS_2);
  // All ones means function 0 does not answer, so there is nothing to wait for.
  if (status == 0xFFFFFFFFu) return;
  // With the wait switched off the first reading decides: if its valid bit is clear, full
  // initialisation is forced at once.
  const bool wait = (CoprocessorPolicyFlags() & COPROCESSOR_FLAG_NO_BOOT_STATUS_WAIT) == 0;
  for (UINT32 polls = 0; wait && (status & COPROCESSOR_STATUS2_VALID) == 0 && polls < kBootStatusPolls; ++polls) {
    MicroSecondDelay(1000);
    status = ReadCoprocessorConfig32(0, COPROCESSOR_REG_STATUS_2);
  }
  if ((status & COPROCESSOR_STATUS2_VALID) == 0) {
    *ForceFullInit = 1;
    return;
  }
  if ((status & COPROCESSOR_STATUS2_WARM_RESET) != 0) {
    PciWrite8(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, 0xA2, 0);
    ResetPlatformByType(PLATFORM_RESET_WARM);
  }
  if ((status & COPROCESSOR_STATUS2_FULL_INIT) != 0) *ForceFullInit = 1;
}

EFI_STATUS ReportMemoryInitDone(UINT8 BootStatus, UINT32 Value) {
  WritePostCode(0x0E01);
  const CoprocessorConfig *policy = nullptr;
  const EFI_STATUS found = LocateCoprocessorPolicy(&policy);
  if (found != EFI_SUCCESS) {
    WritePostCode(0x0E81);
    return found;
  }
  const UINT32 flags = policy->Flags;
  const UINT32 status1 = ReadCoprocessorStatus1();
  // This exit sends nothing and also leaves the DRAM-init-done PPI uninstalled, although it
  // returns success.
  if ((flags & COPROCESSOR_FLAG_SEND_MEMORY_INIT_DONE) == 0 || CoprocessorMode(status1) == COPROCESSOR_MODE_2) {
    WritePostCode(0x0E21);
    return EFI_SUCCESS;
  }

  // The TPM is started before the report goes out, and not after a failed memory initialisation
  // (BootStatus 1).
  if (ProbeCoprocessorState() != COPROCESSOR_PROBE_MODE_F && CoprocessorErrorCode(status1) == 0 &&
      ((MmioRead32(kTrustedExecStatus) >> 16) & 7) == 7 && BootStatus != 1) {
    StartFirmwareTpm(Value);
  }

  // A non-zero policy field overrides the real status and is stored plus one, so 1 reports 0 and 4
  // reports 3. Zero means no override.
  const UINT32 reported = CoprocessorFlagReportStatus(flags) != 0 ? CoprocessorFlagReportStatus(flags) - 1 : BootStatus & 0x7Fu;
  // The shift binds tighter than the ORs. Base 0x7F0 with status 3 gives 0x130007F0.
  const UINT32 word = CoprocessorRegionBaseMb() | 0x10000000u | reported << 24;
  // Starts at 0 so that a request that fails without writing an action leads to no reset.
  UINT8 action = 0;
  const EFI_STATUS sent = SendMemoryInitDoneRequest(word, &action);
  (void)ReadCoprocessorConfig32(0, COPROCESSOR_REG_STATUS_2);

  switch (action) {
    case 1: ResetPlatformByType(PLATFORM_RESET_WARM); break;
    case 2: ResetPlatformByType(PLATFORM_RESET_COLD_WITH_WATCHDOG); break;
    case 6: ResetPlatformByType(PLATFORM_RESET_GLOBAL); break;
    default: break;
  }
  (void)PeiServicesInstallPpi(GetCoprocessorDramInitDonePpiDescriptor());
  // A failed request shows only in the post code; the caller still gets EFI_SUCCESS.
  WritePostCode(sent == EFI_SUCCESS ? 0x0E21 : 0x0EA1);
  return EFI_SUCCESS;
}
