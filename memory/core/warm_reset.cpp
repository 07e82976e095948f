/*
 * Reaches one PCI configuration dword through an index/data port pair: each access first writes
 * the address to the index port, then reads or writes the data port.
 */
#include "memory/core/warm_reset.h"

#include "memory/context.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"

namespace {

constexpr UINT8 PmDevice = 31;
constexpr UINT8 PmFunction = 2;
constexpr UINT32 PmWarmStatusRegister = 0xA0;
constexpr UINT32 WarmResetBits = (1u << 21) | (1u << 23);

UINT16 IndexPort(const MemInitContext *Context) { return ConfigU16(Context->Settings.Config, MC_OFFSET_PCI_INDEX_PORT); }
UINT16 DataPort(const MemInitContext *Context) { return ConfigU16(Context->Settings.Config, MC_OFFSET_PCI_DATA_PORT); }

// Must run before each data-port access, because the data port reaches whatever address was
// selected last.
void SelectPmStatusWord(MemInitContext *Context) {
  HostServices *services = Context->Settings.Services;
  services->HostIoWrite32(IndexPort(Context), services->GetPciCf8Address(0, PmDevice, PmFunction, PmWarmStatusRegister));
}

}  // namespace

UINT32 DetectWarmReset(MemInitContext *Context) {
  SelectPmStatusWord(Context);
  const UINT32 value = Context->Settings.Services->HostIoRead32(DataPort(Context));
  return (value & WarmResetBits) == WarmResetBits ? 1 : 0;
}

void WritePmFunctionByteA2(MemInitContext *Context, UINT8 Value) {
  // Data port + 2 is byte 2 of the dword at 0xA0, hence 0xA2. That byte holds bits 16 to 23, so
  // bits 21 and 23 are its bits 5 and 7.
  SelectPmStatusWord(Context);
  Context->Settings.Services->HostIoWrite8(static_cast<UINT16>(DataPort(Context) + 2), Value);
}
