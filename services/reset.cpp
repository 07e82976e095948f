/*
 * Carries out platform resets and the S5 power-off through the reset control port, the ACPI
 * registers and one PCI config register. The two PPI handlers turn their own numbering into calls
 * to the same helpers, while ResetByType goes round through the PEI reset service. Listeners have
 * to be told before the hardware write, since code after it may not get to run. The global-reset
 * enable bit is state shared by these paths: it must be set before the port write that is to reset
 * globally, and ResetPlatformByType clears it first for the other kinds.
 */
#include "services/reset.h"

#include "base/base.h"
#include "chipset/coprocessor_requests.h"
#include "chipset/pm_base.h"
#include "guids.h"
#include "services/watchdog.h"

namespace {

constexpr ResetListenerPpi kModuleListener = {NotifyWatchdogOfReset};
// The PPI database keeps a pointer to the descriptor, not a copy, so this has static storage. The
// cast only fits the constant interface to the descriptor's non-const field.
const EFI_PEI_PPI_DESCRIPTOR kModuleListenerDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &ResetListenerPpiGuid,
    const_cast<ResetListenerPpi *>(&kModuleListener)};

constexpr UINTN kResetDataStringLength = RESET_DATA_STRING_CHARACTERS - 1;  // without the terminator
static_assert(GlobalResetDataString[kResetDataStringLength] == 0);

// Reads and writes 0:31.2 config 0xAC.
void UpdateResetControl(UINT32 Clear, UINT32 Set) {
  // Bits in neither mask are written back as read. Set is applied after Clear, so a bit given in
  // both ends up set.
  const UINT32 value = PciRead32(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_RESET_CONTROL);
  PciWrite32(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_RESET_CONTROL, (value & ~Clear) | Set);
}

// Listeners told, then the reset control port; a reset once started never returns.
[[noreturn]] void ResetThroughControlPort(UINT32 ListenerType, UINT8 Value) {
  NotifyResetListeners(ListenerType);
  IoWrite8(RESET_CONTROL_PORT, Value);
  // The reset may take a moment to act; the loop stops the caller from running on and keeps the
  // noreturn promise, which is why the switch cases that call this need no break.
  CpuDeadLoop();
}

// Platform-specific data asks for a global reset when its last 16 bytes are the GUID.
bool IsGlobalResetData(UINTN DataSize, const void *Data) {
  if (Data == nullptr || DataSize < sizeof(EFI_GUID)) return false;
  EFI_GUID tail;
  // The size check above keeps this subtraction from wrapping. For the 36-byte GlobalResetData the
  // copy starts at offset 20. Copying to a local also avoids reading a GUID at an address that may
  // not be aligned.
  CopyMem(&tail, static_cast<const UINT8 *>(Data) + DataSize - sizeof(EFI_GUID), sizeof(tail));
  return CompareGuid(&tail, &GlobalResetDataGuid) != 0;
}

// Descriptor and one-slot interface from pool, then the install (*Installed: its status).
// False when an allocation failed.
bool InstallPoolPpi(const EFI_GUID *Guid, void *Slot, EFI_STATUS *Installed) {
  auto *descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(AllocateZeroPool(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  if (descriptor == nullptr) return false;
  // Both interfaces installed this way consist of one function pointer, so a block the size of a
  // pointer is the whole interface. It comes from pool because it must outlive this call.
  auto *interface = static_cast<void **>(AllocateZeroPool(sizeof(void *)));
  if (interface == nullptr) return false;
  *interface = Slot;
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = Guid;
  descriptor->Ppi = interface;
  *Installed = PeiServicesInstallPpi(descriptor);
  return true;
}

}  // namespace

EFI_STATUS InstallResetPpis() {
  static_assert(sizeof(ChipsetResetPpi) == sizeof(void *) && sizeof(EFI_PEI_RESET2_PPI) == sizeof(void *));
  EFI_STATUS status = EFI_SUCCESS;
  if (!InstallPoolPpi(&ChipsetResetPpiGuid, reinterpret_cast<void *>(ChipsetResetHandler), &status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (!InstallPoolPpi(&gEfiPeiReset2PpiGuid, reinterpret_cast<void *>(ResetSystemHandler), &status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  return status;
}

const EFI_PEI_PPI_DESCRIPTOR *GetResetListenerPpiDescriptor() { return &kModuleListenerDescriptor; }

// The kind of reset is ignored: the watchdog is told the same for all of them.
EFI_STATUS EFIAPI NotifyWatchdogOfReset(UINT32) {
  AllowKnownReset();
  return EFI_SUCCESS;
}

EFI_STATUS NotifyResetListeners(UINT32 ResetType) {
  for (UINTN instance = 0;; ++instance) {
    void *interface = nullptr;
    // Instances are tried from 0 upwards until the lookup fails, which marks the end of the list.
    // A listener's own status is dropped, so one that fails does not keep the others from being
    // told.
    if (EFI_ERROR(PeiServicesLocatePpi(&ResetListenerPpiGuid, instance, nullptr, &interface))) break;
    const auto *listener = static_cast<const ResetListenerPpi *>(interface);
    if (listener != nullptr && listener->NotifyReset != nullptr) listener->NotifyReset(ResetType);
  }
  return EFI_SUCCESS;
}

void EFIAPI ResetSystemHandler(EFI_RESET_TYPE ResetType, EFI_STATUS, UINTN DataSize, void *ResetData) {
  switch (ResetType) {
    case EfiResetCold:
      ResetThroughControlPort(CHIPSET_RESET_COLD, RESET_CONTROL_COLD);
    case EfiResetWarm:
      ResetThroughControlPort(CHIPSET_RESET_WARM, RESET_CONTROL_WARM);
    case EfiResetShutdown:
      ShutdownToS5();
      // ShutdownToS5 can come back, either before the power goes or because there is no ACPI base.
      // This path then waits here, where ChipsetResetHandler returns to its caller.
      CpuDeadLoop();
    case EfiResetPlatformSpecific:
      // Shorter data than the GUID, or another GUID: no reset.
      if (!IsGlobalResetData(DataSize, ResetData)) return;
      GlobalReset();
      CpuDeadLoop();
    default:
      return;
  }
}

EFI_STATUS EFIAPI ChipsetResetHandler(ChipsetResetPpi *, UINT32 ResetType) {
  switch (ResetType) {
    case CHIPSET_RESET_COLD:
      ResetThroughControlPort(CHIPSET_RESET_COLD, RESET_CONTROL_COLD);
    case CHIPSET_RESET_WARM:
      ResetThroughControlPort(CHIPSET_RESET_WARM, RESET_CONTROL_WARM);
    case CHIPSET_RESET_SHUTDOWN:
      ShutdownToS5();
      return EFI_SUCCESS;
    case CHIPSET_RESET_GLOBAL: {
      GlobalResetData data;
      CopyGuid(&data.Guid, &GlobalResetDataGuid);
      (void)CopyResetDataString(data.String);
      GlobalReset();
      CpuDeadLoop();
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

void ShutdownToS5() {
  NotifyResetListeners(CHIPSET_RESET_SHUTDOWN);
  UINT16 base = 0;
  // With base 0 the writes below would land on unrelated low I/O ports. The listeners have already
  // been told by then.
  if (EFI_ERROR(GetAcpiBase(&base)) || base == 0) return;
  // Event enables go off and the old power-button status is cleared before sleep is entered, so
  // that neither wakes the platform straight away.
  IoWrite32(static_cast<UINT16>(base + ACPI_GPE0_ENABLE), 0);
  IoWrite16(static_cast<UINT16>(base + ACPI_PM1_STATUS), PM1_STATUS_POWER_BUTTON);
  const UINT16 control = static_cast<UINT16>(base + ACPI_PM1_CONTROL);
  const UINT32 old = IoRead32(control);
  // The sleep type is written first with the enable bit clear, and the second write starts the
  // transition. Type 7 sets all three type bits, so an OR is enough whatever was there. An old
  // value of 0x0001 gives 0x1C01, then 0x3C01.
  IoWrite32(control, (old & ~PM1_CONTROL_SLEEP_ENABLE) | PM1_CONTROL_SLEEP_TYPE_S5);
  IoWrite32(control, old | PM1_CONTROL_SLEEP_TYPE_S5 | PM1_CONTROL_SLEEP_ENABLE);
}

void GlobalReset() {
  NotifyResetListeners(CHIPSET_RESET_GLOBAL);
  UpdateResetControl(0, PM_FN_GLOBAL_RESET_ENABLE);
  void *dramInitDone = nullptr;
  if (PeiServicesLocatePpi(&CoprocessorDramInitDonePpiGuid, 0, nullptr, &dramInitDone) == EFI_SUCCESS) {
    (void)RequestCoprocessorGlobalReset();  // a refusal still ends in the chipset reset
  }
  // The enable bit set above makes this a global reset rather than a plain cold one. The function
  // returns after the write, and both PPI handlers follow it with a dead loop.
  IoWrite8(RESET_CONTROL_PORT, RESET_CONTROL_COLD);
}

// Every reset this makes tells the listeners first, as every other reset path does; the
// module's own listener announces the reset to the watchdog.
void ResetPlatformByType(UINT32 ResetType) {
  void *interface = nullptr;
  const WatchdogPpi *watchdog = nullptr;
  if (PeiServicesLocatePpi(&WatchdogPpiGuid, 0, nullptr, &interface) == EFI_SUCCESS) {
    watchdog = static_cast<const WatchdogPpi *>(interface);
  }
  // A global-reset enable left set earlier would widen a warm or cold reset, so it is cleared
  // first; the global case sets it again.
  UpdateResetControl(PM_FN_RESET_BIT18 | PM_FN_GLOBAL_RESET_ENABLE, 0);
  UINT8 value = IoRead8(RESET_CONTROL_PORT);
  switch (ResetType) {
    case PLATFORM_RESET_WARM:
      // Warm has to drop bit 3 as well: 0x0E & 0xF1 is 0, and OR 0x06 gives 0x06. The cold cases
      // set bits 1 to 3 together and need no clearing.
      value = static_cast<UINT8>((value & RESET_CONTROL_KEEP) | RESET_CONTROL_WARM);
      NotifyResetListeners(CHIPSET_RESET_WARM);
      break;
    case PLATFORM_RESET_COLD_WITH_WATCHDOG:
      if (watchdog != nullptr && watchdog->StartWatchdog != nullptr) {
        watchdog->StartWatchdog(2);
      } else {
        StartWatchdog(2);
      }
      value = static_cast<UINT8>(value | RESET_CONTROL_COLD);
      NotifyResetListeners(CHIPSET_RESET_COLD);
      break;
    case PLATFORM_RESET_GLOBAL:
      UpdateResetControl(0, PM_FN_GLOBAL_RESET_ENABLE);
      value = static_cast<UINT8>(value | RESET_CONTROL_COLD);
      NotifyResetListeners(CHIPSET_RESET_GLOBAL);
      break;
    default:
      value = static_cast<UINT8>(value & RESET_CONTROL_KEEP);
      break;
  }
  // One write serves all cases, after the listeners were told. There is no dead loop here, so the
  // caller may run on for a moment.
  IoWrite8(RESET_CONTROL_PORT, value);
}

EFI_STATUS ResetByType(UINT32 ResetType) {
  // The PEI service hands the request to the installed Reset2 PPI. With this module's PPI in place
  // that is ResetSystemHandler, which tells the listeners, so nothing is announced here.
  switch (ResetType) {
    case SERVICE_RESET_WARM:
      PeiServicesResetSystem2(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      break;
    case SERVICE_RESET_COLD:
      PeiServicesResetSystem2(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  CpuDeadLoop();  // the service does not return
}

UINT8 ResetStringOverlaps(const UINT16 *Destination, UINTN Characters) {
  const UINTN start = reinterpret_cast<UINTN>(Destination);
  const UINTN end = start + Characters * sizeof(UINT16);
  const UINTN constantStart = reinterpret_cast<UINTN>(GlobalResetDataString);
  const UINTN constantEnd = constantStart + sizeof(GlobalResetDataString);
  // Both ranges exclude their end. With the 20-byte constant at 0x1000, a destination at 0x1014
  // only touches it and gives 0, while 0x1012 gives 1.
  return start < constantEnd && constantStart < end ? 1 : 0;
}

EFI_STATUS CopyResetDataString(UINT16 *Destination) {
  if (Destination == nullptr) return EFI_INVALID_PARAMETER;
  if (kResetDataStringLength + 1 > RESET_DATA_STRING_CHARACTERS) return EFI_BUFFER_TOO_SMALL;
  if (ResetStringOverlaps(Destination, RESET_DATA_STRING_CHARACTERS) != 0) return EFI_ACCESS_DENIED;
  // The bound is inclusive so that the terminator at index 9 is copied too.
  for (UINTN i = 0; i <= kResetDataStringLength; ++i) Destination[i] = GlobalResetDataString[i];
  return EFI_SUCCESS;
}
