#include "chipset/south_bridge.h"

#include "base/base.h"

EFI_STATUS EarlySouthBridgeInit() {
  // PENDING: private-register window and its HOBs, watchdog clean-up, the reset-listener,
  // watchdog, reset and SPI flash services, and the early register set-up.
  return EFI_SUCCESS;
}

EFI_STATUS SouthBridgePreMemInit(const SiliconPolicy *) {
  WritePostCode(0x0B48);
  // PENDING: ACPI/PM bases, watchdog, lane tables, root-port disables, sideband set-up,
  // SMBus controller and SMBus2 PPI, fabric grants, HPET and decode ranges.
  return EFI_SUCCESS;
}
