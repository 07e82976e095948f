/*
 * Drives the chipset watchdog through read-modify-write accesses to one 32-bit I/O register, whose
 * port is looked up again on each call. The slots share two pieces of state: that register and a
 * known-reset flag kept in a HOB. An announcement made before a start therefore still shapes the
 * value that the later start writes.
 */
#include "services/watchdog.h"

#include "base/base.h"
#include "chipset/pm_base.h"
#include "guids.h"

namespace {

constexpr WatchdogPpi kWatchdogPpi = {
    StartWatchdog, HasWatchdogExpired, StopWatchdog, AllowKnownReset, IsWatchdogRequired, GetWatchdogStatus,
};
const EFI_PEI_PPI_DESCRIPTOR kWatchdogPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &WatchdogPpiGuid,
    const_cast<WatchdogPpi *>(&kWatchdogPpi)};
static_assert((EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) == 0x80000010u);

// The known-reset flag. The module keeps no writable data of its own, so the flag is a
// one-byte GUID HOB, created by the first announcement; no HOB means not announced.
bool KnownResetAnnounced() {
  const void *hob = GetFirstGuidHob(&KnownResetHobGuid);
  return hob != nullptr && GetGuidHobDataSize(hob) >= 1 && *static_cast<const UINT8 *>(GetGuidHobData(hob)) != 0;
}

void AnnounceKnownReset() {
  void *hob = GetFirstGuidHob(&KnownResetHobGuid);
  if (hob != nullptr && GetGuidHobDataSize(hob) >= 1) {
    *static_cast<UINT8 *>(GetGuidHobData(hob)) = 1;
    return;
  }
  const UINT8 set = 1;
  BuildGuidDataHob(&KnownResetHobGuid, &set, sizeof(set));
}

// Port 0 reads as 0, so the three query slots answer 0 without a register.
UINT32 ReadWatchdog(UINT16 Port) { return Port != 0 ? IoRead32(Port) : 0; }

}  // namespace

UINT16 GetWatchdogRegisterPort() {
  UINT16 base = 0;
  // A zero base must stop here, or the sum would be the nonzero port 0x54 and pass the callers'
  // check. A base of 0x1800 gives 0x1854.
  if (EFI_ERROR(GetAcpiBase(&base)) || base == 0) return 0;
  return static_cast<UINT16>(base + WATCHDOG_REGISTER_OFFSET);
}

EFI_STATUS EFIAPI StartWatchdog(UINT32 TimeOut) {
  if (TimeOut == 0 || TimeOut > WATCHDOG_MAX_TIMEOUT) return EFI_INVALID_PARAMETER;
  const UINT16 port = GetWatchdogRegisterPort();
  if (port == 0) return EFI_UNSUPPORTED;
  UINT32 value = IoRead32(port) | WATCHDOG_START_BITS;
  if (!KnownResetAnnounced()) value |= WATCHDOG_UNEXPECTED_RESET;
  // The field holds the time-out less one: 1 is stored as 0 and 1023 as 0x3FE, so the range check
  // above keeps the subtraction from wrapping or spilling into higher bits.
  value = (value & ~WATCHDOG_TIMEOUT_MASK) | (TimeOut - 1);
  IoWrite32(port, value);
  IoWrite32(port, value | WATCHDOG_RELOAD);
  return EFI_SUCCESS;
}

UINT8 EFIAPI HasWatchdogExpired() { return (ReadWatchdog(GetWatchdogRegisterPort()) & WATCHDOG_EXPIRED) != 0 ? 1 : 0; }

void EFIAPI StopWatchdog() {
  const UINT16 port = GetWatchdogRegisterPort();
  if (port != 0) IoWrite32(port, IoRead32(port) & WATCHDOG_STOP_MASK);
}

void EFIAPI AllowKnownReset() {
  // Recorded before the port check, so the announcement is kept even when no register can be
  // reached.
  AnnounceKnownReset();
  const UINT16 port = GetWatchdogRegisterPort();
  // Bit 14 is left as it was, so a running watchdog still reports as running, unlike after
  // StopWatchdog.
  if (port != 0) IoWrite32(port, IoRead32(port) & WATCHDOG_KNOWN_RESET_MASK);
}

UINT8 EFIAPI IsWatchdogRequired() {
  return (ReadWatchdog(GetWatchdogRegisterPort()) & WATCHDOG_REQUIRED_MASK) != 0 ? 1 : 0;
}

UINT8 EFIAPI GetWatchdogStatus() { return (ReadWatchdog(GetWatchdogRegisterPort()) & WATCHDOG_RUNNING) != 0 ? 1 : 0; }

const EFI_PEI_PPI_DESCRIPTOR *GetWatchdogPpiDescriptor() { return &kWatchdogPpiDescriptor; }
