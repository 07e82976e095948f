// The platform's 44 host service functions. Port, MMIO and MSR services go through the
// module's own base library, so every access lands on the simulated bus and in its
// access log exactly as the module's direct accesses do.
#include <algorithm>
#include <cstring>

#include "base/base.h"
#include "guids.h"
#include "memory/context.h"
#include "sim/hw/dram_devices.h"
#include "pi/smbus.h"
#include "sim/pei/foundation.h"
#include "sim/pei/guard.h"
#include "sim/pei/module_call.h"
#include "sim/pei/temp_ram.h"
#include "sim/platform/platform.h"

namespace sim {

namespace {

Platform *g_platform = nullptr;

// Cost of the platform's own work in virtual time.
constexpr uint64_t kTimeStampReadNs = 1000;  // reading the time stamp: 1 us
constexpr uint64_t kSpdByteNs = 25000;       // one SMBus byte read: 25 us

UINT8 EFIAPI PlatIoRead8(UINT16 port) { return IoRead8(port); }
UINT16 EFIAPI PlatIoRead16(UINT16 port) { return IoRead16(port); }
UINT32 EFIAPI PlatIoRead32(UINT16 port) { return IoRead32(port); }
void EFIAPI PlatIoWrite8(UINT16 port, UINT8 value) { IoWrite8(port, value); }
void EFIAPI PlatIoWrite16(UINT16 port, UINT16 value) { IoWrite16(port, value); }
void EFIAPI PlatIoWrite32(UINT16 port, UINT32 value) { IoWrite32(port, value); }
UINT8 EFIAPI PlatMmioRead8(UINTN address) { return MmioRead8(address); }
UINT16 EFIAPI PlatMmioRead16(UINTN address) { return MmioRead16(address); }
UINT32 EFIAPI PlatMmioRead32(UINTN address) { return MmioRead32(address); }
UINT64 EFIAPI PlatMmioRead64(UINTN address) { return MmioRead64(address); }
void EFIAPI PlatMmioWrite8(UINTN address, UINT8 value) { MmioWrite8(address, value); }
void EFIAPI PlatMmioWrite16(UINTN address, UINT16 value) { MmioWrite16(address, value); }
void EFIAPI PlatMmioWrite32(UINTN address, UINT32 value) { MmioWrite32(address, value); }
void EFIAPI PlatMmioWrite64(UINTN address, UINT32 low, UINT32 high) {
  MmioWrite64(address, (static_cast<UINT64>(high) << 32) | low);
}

UINT32 EFIAPI PlatGetPciCf8Address(UINT8 bus, UINT8 device, UINT8 function, UINT32 reg) {
  return PciCf8Address(bus, device, function, reg);  // the base library's form: enable bit, dword register
}

UINT32 EFIAPI PlatGetPciExpressOffset(UINT8 bus, UINT8 device, UINT8 function, UINT32 reg) {
  return PciConfigAddress(bus, device, function, reg);  // the window offset is the flat config address
}

void EFIAPI PlatGetPlatformBytes(UINT8 *b0, UINT8 *b1, UINT8 *b2, UINT8 *b3, UINT8 *b4, UINT8 *b5) {
  UINT8 *out[6] = {b0, b1, b2, b3, b4, b5};
  Platform *p = g_platform;
  for (int i = 0; i < 6; ++i)
    if (out[i]) *out[i] = p ? p->platformBytes[i] : 0;
  if (p) ++p->platformBytesCalls;
}

// The SPD decode step's checkpoint; the sequencer takes a time stamp before and after
// each step, so the second stamp after it sees the decoded records (also when the step
// failed and no further checkpoint follows).
constexpr UINT16 kDecodeStepCheckpoint = 0xDD20;

UINT64 EFIAPI PlatGetTimeStamp(MemInitContext *context) {
  Machine *m = CurrentMachine();
  if (!m) return 0;
  m->Advance(kTimeStampReadNs);
  UINT64 now = m->NowNs() / 1000;
  if (g_platform) {
    g_platform->timeStamps.push_back(now);
    if (g_platform->dimmCaptureStamps >= 0 && g_platform->dimmCaptureStamps < 2 &&
        ++g_platform->dimmCaptureStamps == 2)
      g_platform->dimms = CaptureDimmRecords(context);
  }
  return now;
}

void EFIAPI PlatCopyMem(void *destination, const void *source, UINT32 count) {
  if (count) std::memmove(destination, source, count);
}
void EFIAPI PlatSetMem(void *destination, UINT32 count, UINT8 value) {
  if (count) std::memset(destination, value, count);
}
void EFIAPI PlatSetMem16(void *destination, UINT32 count, UINT16 value) {
  auto *d = static_cast<UINT8 *>(destination);
  for (UINT32 i = 0; i < count; ++i) std::memcpy(d + 2 * i, &value, 2);
}
void EFIAPI PlatSetMem32(void *destination, UINT32 count, UINT32 value) {
  auto *d = static_cast<UINT8 *>(destination);
  for (UINT32 i = 0; i < count; ++i) std::memcpy(d + 4 * i, &value, 4);
}

UINT64 Join(UINT32 low, UINT32 high) { return (static_cast<UINT64>(high) << 32) | low; }

// Counts of 64 or more shift everything out.
UINT64 EFIAPI PlatLShiftU64(UINT32 low, UINT32 high, UINT32 count) {
  return count >= 64 ? 0 : Join(low, high) << count;
}
UINT64 EFIAPI PlatRShiftU64(UINT32 low, UINT32 high, UINT32 count) {
  return count >= 64 ? 0 : Join(low, high) >> count;
}
UINT64 EFIAPI PlatMultU64x32(UINT32 low, UINT32 high, UINT32 multiplier) { return Join(low, high) * multiplier; }
// A zero divisor gives an all-ones quotient and the dividend as remainder instead of a
// processor fault.
UINT64 EFIAPI PlatDivU64x64Remainder(UINT32 dividendLow, UINT32 dividendHigh, UINT32 divisorLow, UINT32 divisorHigh,
                                     UINT64 *remainder) {
  UINT64 dividend = Join(dividendLow, dividendHigh);
  UINT64 divisor = Join(divisorLow, divisorHigh);
  if (divisor == 0) {
    if (remainder) *remainder = dividend;
    return ~0ull;
  }
  if (remainder) *remainder = dividend % divisor;
  return dividend / divisor;
}

std::vector<SpdByteRange> CopyList(const SpdByteRange *list, UINT32 bytes) {
  std::vector<SpdByteRange> out;
  if (!list) return out;
  for (UINT32 i = 0; i < bytes / sizeof(SpdByteRange); ++i) out.push_back(list[i]);
  return out;
}

// Which of the three lists fits the module in the EEPROM, by its memory-type byte: the
// DDR3 layout (DDR3, and LPDDR3 in the DDR3 layout) takes list 1, DDR4 list 2, and the
// other DDR4-layout types (LPDDR3 0x0F and later) list 3.
int ListForType(uint8_t type) {
  if (type == 0x0B || type == 0xF1) return 0;
  if (type == 0x0C) return 1;
  if (type == 0x00 || type == 0xFF) return -1;
  return 2;
}

// The SMBus2 PPI, once the south-bridge flow has installed it.
const EFI_PEI_SMBUS2_PPI *LocateSmbusPpi() {
  Foundation *f = Foundation::Current();
  void *ppi = nullptr;
  if (f == nullptr || EFI_ERROR(f->LocatePpi(&gEfiPeiSmbus2PpiGuid, 0, nullptr, &ppi))) return nullptr;
  return static_cast<const EFI_PEI_SMBUS2_PPI *>(ppi);
}

// An SPD EEPROM read over the SMBus2 PPI: the page select of the two-page parts (0x36
// page 0, 0x37 page 1, for every EEPROM on the bus), then an I2C read (a byte read for
// one byte) from the word address, within one 256-byte page. What the PPI is handed lies
// in temporary RAM, where the freestanding image reaches it too.
class SmbusSpdReader {
 public:
  SmbusSpdReader(const EFI_PEI_SMBUS2_PPI *ppi, UINT8 address)
      : ppi_(ppi), address_(address), scratch_(static_cast<Scratch *>(TempRamAllocate(sizeof(Scratch)))) {}
  ~SmbusSpdReader() { TempRamFree(scratch_); }
  SmbusSpdReader(const SmbusSpdReader &) = delete;
  SmbusSpdReader &operator=(const SmbusSpdReader &) = delete;

  bool Read(uint32_t offset, uint8_t *out, uint32_t length) {
    const int page = static_cast<int>(offset >> 8);
    if (page != page_) {
      // A bus of one-page EEPROMs does not answer: nothing to select there.
      scratch_->bytes[0] = 0;
      Execute(static_cast<UINT8>(kSelectPage0 + page), 0, EfiSmbusWriteByte, 1);
      page_ = page;
    }
    if (length > sizeof scratch_->bytes || EFI_ERROR(Execute(address_, offset & 0xFF, EfiSmbusReadByte, length)))
      return false;
    std::memcpy(out, scratch_->bytes, length);
    return true;
  }

 private:
  static constexpr UINT8 kSelectPage0 = 0x36;
  struct Scratch {
    UINTN length;
    UINT8 bytes[256];
  };
  EFI_STATUS Execute(UINT8 address, UINTN command, EFI_SMBUS_OPERATION operation, UINTN length) {
    EFI_SMBUS_DEVICE_ADDRESS target{};
    target.SmbusDeviceAddress = address;
    scratch_->length = length;
    return CallModule([&] {
      return CallModuleFunction(ppi_->Execute, ppi_, target, command, operation, BOOLEAN(0), &scratch_->length,
                                static_cast<void *>(scratch_->bytes));
    });
  }
  const EFI_PEI_SMBUS2_PPI *ppi_;
  UINT8 address_;
  Scratch *scratch_;
  int page_ = -1;
};

// The listed bytes of the EEPROM at `address` over the SMBus, as far as they go: bytes
// 0-2 say which list fits, the DDR3 layout ends at 256 bytes.
void ReadSpdOverSmbus(const EFI_PEI_SMBUS2_PPI *ppi, SpdReadRecord &record, UINT8 address, UINT8 *buffer) {
  SmbusSpdReader reader(ppi, address);
  UINT8 identity[3];
  if (!reader.Read(0, identity, sizeof identity)) return;  // no device answers
  record.listUsed = ListForType(identity[2]);
  if (record.listUsed < 0) return;
  const uint32_t end = record.listUsed == 0 ? 256 : 512;
  for (const SpdByteRange &r : record.lists[record.listUsed]) {
    for (uint32_t b = r.First; b <= r.Last && b < end;) {
      const uint32_t last = std::min<uint32_t>({r.Last, end - 1, b | 0xFF});
      if (!reader.Read(b, buffer + b, last - b + 1)) return;
      b = last + 1;
    }
  }
}

void EFIAPI PlatReadSpd(UINT32 bootPath, UINT8 address, UINT8 *buffer, const SpdByteRange *list1, UINT32 size1,
                        const SpdByteRange *list2, UINT32 size2, const SpdByteRange *list3, UINT32 size3) {
  Platform *p = g_platform;
  if (!p || !buffer) return;
  SpdReadRecord record{bootPath, address, {CopyList(list1, size1), CopyList(list2, size2), CopyList(list3, size3)},
                       {size1, size2, size3}, -1, false};
  if (const EFI_PEI_SMBUS2_PPI *smbus = LocateSmbusPpi()) {
    record.overSmbus = true;
    ReadSpdOverSmbus(smbus, record, address, buffer);
    p->spdReads.push_back(std::move(record));
    return;
  }
  // Before the SMBus2 PPI is there the platform reads the EEPROM contents directly.
  auto it = p->eeproms.find(address);
  if (it != p->eeproms.end()) {
    const SpdEeprom &e = it->second;
    record.listUsed = ListForType(e.bytes[2]);
    uint64_t bytesRead = 3;  // bytes 0-2 identify the module
    if (record.listUsed >= 0) {
      for (const SpdByteRange &r : record.lists[record.listUsed]) {
        for (uint32_t b = r.First; b <= r.Last && b < e.size && b < 512; ++b) {
          buffer[b] = e.bytes[b];
          ++bytesRead;
        }
      }
    }
    p->machine().Advance(bytesRead * kSpdByteNs);
  }
  p->spdReads.push_back(std::move(record));
}

void EFIAPI PlatGetRandom32(UINT32 *value) {
  if (!value) return;
  *value = g_platform ? static_cast<UINT32>(g_platform->rng()()) : 0x12345678u;
}

void EFIAPI PlatCpuMailboxRead(UINT32 one, UINT32 command, UINT32 *data, UINT32 *status) {
  Platform *p = g_platform;
  UINT32 value = 0;
  if (p) {
    auto it = p->mailboxReadData.find(command);
    if (it != p->mailboxReadData.end()) value = it->second;
    p->mailbox.push_back({false, one, command, value});
  }
  if (data) *data = value;
  if (status) *status = p ? p->mailboxStatus : 0;
}

void EFIAPI PlatCpuMailboxWrite(UINT32 one, UINT32 command, UINT32 data, UINT32 *status) {
  Platform *p = g_platform;
  if (p) {
    p->mailbox.push_back({true, one, command, data});
    // The processor keeps written memory settings: the settings read returns them.
    if (p->mailboxStatus == 0 && command == kMailboxWriteMemorySettings)
      p->mailboxReadData[kMailboxReadMemorySettings] = data;
  }
  if (status) *status = p ? p->mailboxStatus : 0;
}

UINT32 EFIAPI PlatGetDimmVoltage(MemInitContext *, UINT32 defaultMv) {
  Platform *p = g_platform;
  if (!p) return defaultMv;
  p->dimmVoltage.push_back({false, defaultMv, p->dimmVoltageMv});
  return p->dimmVoltageMv;
}

void EFIAPI PlatSetDimmVoltage(MemInitContext *, UINT32 defaultMv, UINT32 requestedMv) {
  Platform *p = g_platform;
  if (!p) return;
  p->dimmVoltage.push_back({true, defaultMv, requestedMv});
  if (requestedMv) p->dimmVoltageMv = requestedMv;
  if (requestedMv && p->dram) p->dram->SupplyChanged(requestedMv);
}

UINT32 EFIAPI PlatStepFilterHook(MemInitContext *, UINT32 stepId, UINT32) {
  Platform *p = g_platform;
  if (!p) return 0;
  p->stepFilterCalls.push_back(stepId);
  return p->stepFilter ? p->stepFilter(stepId) : 0;
}

void EFIAPI PlatCheckpointHook(MemInitContext *context, UINT16 code) {
  Platform *p = g_platform;
  if (!p) return;
  p->checkpoints.push_back(code);
  if (context && context->Signature == MemInitContextSignature) {
    const uint32_t failed = context->Results.MemoryTestFailed;  // a packed field: copied, not bound
    p->memoryTestFailed = failed;
  }
  if (code == kDecodeStepCheckpoint) {
    p->dimmCaptureStamps = 0;  // a new walk: capture once the step has run
  } else if (p->dimmCaptureStamps >= 0) {
    p->dimms = CaptureDimmRecords(context);
  }
  if (p->onCheckpoint) p->onCheckpoint(code);
}

UINT64 EFIAPI PlatReadMsr64(UINT32 msr) { return AsmReadMsr64(msr); }
void EFIAPI PlatWriteMsr64(UINT32 msr, UINT32 low, UINT32 high) { AsmWriteMsr64(msr, Join(low, high)); }

void EFIAPI PlatDramResetHook(UINT32, UINT32 level) {
  if (!g_platform) return;
  g_platform->dramResetLevels.push_back(level);
  if (Machine *m = CurrentMachine()) g_platform->dramResetTimesPs.push_back(m->NowPs());
  if (g_platform->dram) g_platform->dram->SetResetLine(level != 0);
}

}  // namespace

HostServices PlatformHostServices() {
  HostServices s{};
  s.HostIoRead8 = PlatIoRead8;
  s.HostIoRead16 = PlatIoRead16;
  s.HostIoRead32 = PlatIoRead32;
  s.HostIoWrite8 = PlatIoWrite8;
  s.HostIoWrite16 = PlatIoWrite16;
  s.HostIoWrite32 = PlatIoWrite32;
  s.HostMmioRead8 = PlatMmioRead8;
  s.HostMmioRead16 = PlatMmioRead16;
  s.HostMmioRead32 = PlatMmioRead32;
  s.HostMmioRead64 = PlatMmioRead64;
  s.HostMmioWrite8 = PlatMmioWrite8;
  s.HostMmioWrite16 = PlatMmioWrite16;
  s.HostMmioWrite32 = PlatMmioWrite32;
  s.HostMmioWrite64 = PlatMmioWrite64;
  s.GetPciCf8Address = PlatGetPciCf8Address;
  s.GetPciExpressOffset = PlatGetPciExpressOffset;
  s.GetPlatformBytes = PlatGetPlatformBytes;
  s.GetTimeStamp = PlatGetTimeStamp;
  s.HostCopyMem = PlatCopyMem;
  s.HostSetMem = PlatSetMem;
  s.HostSetMem16 = PlatSetMem16;
  s.HostSetMem32 = PlatSetMem32;
  s.HostLShiftU64 = PlatLShiftU64;
  s.HostRShiftU64 = PlatRShiftU64;
  s.HostMultU64x32 = PlatMultU64x32;
  s.HostDivU64x64Remainder = PlatDivU64x64Remainder;
  s.ReadSpd = PlatReadSpd;
  s.GetRandom32 = PlatGetRandom32;
  s.CpuMailboxRead = PlatCpuMailboxRead;
  s.CpuMailboxWrite = PlatCpuMailboxWrite;
  s.GetDimmVoltage = PlatGetDimmVoltage;
  s.SetDimmVoltage = PlatSetDimmVoltage;
  s.StepFilterHook = PlatStepFilterHook;
  s.CheckpointHook = PlatCheckpointHook;
  s.ReadMsr64 = PlatReadMsr64;
  s.WriteMsr64 = PlatWriteMsr64;
  s.DramResetHook = PlatDramResetHook;
  return s;
}

Platform *CurrentPlatform() { return g_platform; }

PlatformScope::PlatformScope(Platform &platform) : previous_(g_platform) { g_platform = &platform; }
PlatformScope::~PlatformScope() { g_platform = previous_; }

Platform::Platform(Machine &machine, uint64_t seed)
    : machine_(machine), rng_(static_cast<std::mt19937::result_type>(seed ^ (seed >> 32))) {
  WireHostServicesConfig();
}

Platform::~Platform() {
  if (g_platform == this) g_platform = nullptr;
}

void Platform::WireHostServicesConfig() {
  uint8_t *block = policy_.Block(HostServicesConfigGuid);
  if (!block) return;
  HostServices services = PlatformHostServices();
  std::memcpy(block + HSC_OFFSET_PLATFORM_SLOTS, &services, HSC_PLATFORM_SLOTS_SIZE);
  policy_.SetPtr(HostServicesConfigGuid, HSC_OFFSET_SPD_IMAGES, spdImageTable.data());
  policy_.SetPtr(HostServicesConfigGuid, HSC_OFFSET_BOARD_RECORDS, channelRecords.data());
  policy_.SetPtr(HostServicesConfigGuid, HSC_OFFSET_BYTE_LANE_MAPS, byteLaneMaps.data());
  policy_.SetPtr(HostServicesConfigGuid, HSC_OFFSET_BOARD_VALUES, boardValues.data());
}

}  // namespace sim
