#include "chipset/host_bridge.h"

#include "base/base.h"

EFI_STATUS HostBridgePreMemInit() {
  WritePostCode(0x0A00);
  // PENDING: policy lookup, base registers, the three host-bridge HOBs, link and graphics
  // ports, display detection, integrated graphics, mailbox settings and MMIO size.
  return EFI_SUCCESS;
}
