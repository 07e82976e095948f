/*
 * Places the chipset's ACPI and PM MMIO bases, one generic I/O range for the post-code ports, and
 * the HPET. The base and range setters share a sequence: test MirrorLocked, change the PCI config
 * register, then write the matching private register, so the two copies change together.
 * GetGenericIoDecodeRanges turns raw registers into entries, which SetGenericIoDecodeRange and
 * RemovePort80DecodeRange search before finishing in WriteDecodeRange. The HPET code neither tests
 * that lock nor writes a mirror copy.
 */
#include "chipset/pm_base.h"

#include "base/base.h"
#include "chipset/chipset_id.h"
#include "chipset/private_regs.h"
#include "guids.h"

namespace {

// Legacy I/O ranges the LPC bridge decodes without a generic range.
struct LegacyRange {
  UINT8 Base;
  UINT8 Size;
};
// The last entry ends at 0xC0 + 0x40 = 0x100, one more than a UINT8 holds, so range ends have to
// be computed in a wider type.
constexpr LegacyRange kFixedLegacyRanges[] = {
    {0x00, 0x20}, {0x44, 0x08}, {0x54, 0x0C}, {0x68, 0x08}, {0x80, 0x10}, {0xC0, 0x40},
};

// The post-code ports.
constexpr UINT32 kPort80Base = 0x80;
constexpr UINT32 kPort80Size = 0x10;
constexpr UINT32 kMaxDecodeSize = 0x100;  // mask field bits 23:18 in 4-byte units, plus 4

// Base 0x1800 gives 0x00FC1801. SetAcpiBase takes only multiples of 256, so the addition cannot
// carry into the base bits.
constexpr UINT32 kAcpiMirrorLimit = 0x00FC0001u;  // added to the base
// A constant, unlike the ACPI range value: it holds the upper half of PM_MMIO_BASE, 0xFE00, in
// both halves, so a change to that base has to be carried over here by hand.
constexpr UINT32 kPmMmioMirrorRange = 0xFE00FE00u;

constexpr EFI_RESOURCE_ATTRIBUTE_TYPE kHpetResourceAttributes =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE;
static_assert(kHpetResourceAttributes == 0x403);

bool MirrorLocked() {
  UINT32 lock = 0;
  (void)ReadPrivateRegister(MIRROR_PORT, MIRROR_LOCK_OFFSET, 4, &lock);
  return (lock & MIRROR_LOCK_BIT) != 0;
}

// A missing PCI function answers reads with all ones. Without this test GetAcpiBase would return
// 0xFFFC and GetPmMmioBase 0xFFFF0000 as if they were real bases.
bool PowerManagementFunctionPresent() { return PciRead16(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, 0x00) != 0xFFFF; }

UINT32 MirrorTargetLowPowerOr(UINT32 LowPower, UINT32 Other) {
  return GetChipsetSeries() == CHIPSET_SERIES_LOW_POWER ? LowPower : Other;
}

UINT32 ReadDecodeRegister(UINT32 Slot) {
  return PciRead32(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, LPC_REG_GENERIC_IO_DECODE + 4 * Slot);
}

// Both copies of one generic range.
void WriteDecodeRange(UINT32 Slot, UINT32 Value) {
  // Callers test MirrorLocked first; otherwise this copy could change while the mirror kept the
  // old range. Slot 2 goes to config 0x8C and private offset 0x2738.
  PciWrite32(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, LPC_REG_GENERIC_IO_DECODE + 4 * Slot, Value);
  (void)WritePrivateRegister(MIRROR_PORT, static_cast<UINT16>(MIRROR_IO_DECODE_OFFSET + 4 * Slot), 4, Value);
}

// Base 0x80 with size 0x10 gives 0x000C0081: mask 0x0C, base, enable bit. Size must be a multiple
// of 4 from 4 to 0x100; 0x104 would wrap to mask 0 and decode only 4 bytes.
UINT32 EncodeDecodeRange(UINT32 Base, UINT32 Size) { return ((Size - 1) & 0xFC) << 16 | Base | 1; }

}  // namespace

EFI_STATUS SetAcpiBase(UINT16 Base) {
  if (Base == 0 || (Base & 0xFF) != 0) return EFI_INVALID_PARAMETER;
  if (MirrorLocked() || !PowerManagementFunctionPresent()) return EFI_UNSUPPORTED;

  // Decoding is off while the base moves, so no half-changed setting is live. Byte accesses are
  // enough for bit 7 and leave bit 8, the PM MMIO enable, out of the write.
  const UINT8 control = PciRead8(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_DECODE_CONTROL);
  PciWrite8(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_DECODE_CONTROL,
            static_cast<UINT8>(control & ~PM_FN_ACPI_DECODE_ENABLE));
  const UINT16 old = PciRead16(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_ACPI_BASE);
  PciWrite16(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_ACPI_BASE, static_cast<UINT16>(Base | (old & 3)));
  // Decoding ends up enabled even if it was off on entry.
  PciWrite8(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_DECODE_CONTROL,
            static_cast<UINT8>(PciRead8(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_DECODE_CONTROL) |
                               PM_FN_ACPI_DECODE_ENABLE));

  (void)WritePrivateRegister(MIRROR_PORT, MIRROR_ACPI_RANGE_OFFSET, 4, Base + kAcpiMirrorLimit);
  (void)WritePrivateRegister(MIRROR_PORT, MIRROR_ACPI_TARGET_OFFSET, 4, MirrorTargetLowPowerOr(0x23A0, 0x23A8));
  return EFI_SUCCESS;
}

EFI_STATUS GetAcpiBase(UINT16 *Base) {
  if (Base == nullptr) return EFI_INVALID_PARAMETER;
  if (!PowerManagementFunctionPresent()) return EFI_UNSUPPORTED;
  *Base = static_cast<UINT16>(PciRead16(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_ACPI_BASE) & ~3u);
  return EFI_SUCCESS;
}

EFI_STATUS SetPmBase() {
  if (MirrorLocked() || !PowerManagementFunctionPresent()) return EFI_UNSUPPORTED;

  // The same off, move, on sequence as SetAcpiBase, but with 16-bit accesses because the PM MMIO
  // enable is bit 8.
  const UINT16 control = PciRead16(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_DECODE_CONTROL);
  PciWrite16(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_DECODE_CONTROL,
             static_cast<UINT16>(control & ~PM_FN_PM_MMIO_DECODE_ENABLE));
  const UINT32 old = PciRead32(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_PM_MMIO_BASE);
  PciWrite32(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_PM_MMIO_BASE, PM_MMIO_BASE | (old & 0xFFFF));
  PciWrite16(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_DECODE_CONTROL,
             static_cast<UINT16>(PciRead16(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_DECODE_CONTROL) |
                                 PM_FN_PM_MMIO_DECODE_ENABLE));

  (void)WritePrivateRegister(MIRROR_PORT, MIRROR_PM_MMIO_RANGE_OFFSET, 4, kPmMmioMirrorRange);
  (void)WritePrivateRegister(MIRROR_PORT, MIRROR_PM_MMIO_TARGET_OFFSET, 4,
                             MirrorTargetLowPowerOr(0x800023A0u, 0x800023A8u));
  return EFI_SUCCESS;
}

EFI_STATUS GetPmMmioBase(UINT32 *Base) {
  if (Base == nullptr) return EFI_INVALID_PARAMETER;
  if (!PowerManagementFunctionPresent()) return EFI_UNSUPPORTED;
  *Base = PciRead32(PM_FN_BUS, PM_FN_DEVICE, PM_FN_FUNCTION, PM_FN_REG_PM_MMIO_BASE) & 0xFFFF0000u;
  return EFI_SUCCESS;
}

EFI_STATUS GetGenericIoDecodeRanges(UINT32 Ranges[GENERIC_IO_RANGE_COUNT]) {
  if (Ranges == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT32 i = 0; i < GENERIC_IO_RANGE_COUNT; ++i) {
    const UINT32 reg = ReadDecodeRegister(i);
    const UINT32 base = reg & 0xFFFC;
    // Inverse of EncodeDecodeRange: 0x000C0081 becomes entry 0x80100080. A cleared register still
    // yields size 4, so an unused slot is recognised by its zero base, not by its size.
    const UINT32 size = ((reg >> 16) & 0xFC) + 4;
    Ranges[i] = base | size << 16 | (reg & 1) << 31;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SetGenericIoDecodeRange() {
  const UINT32 requestBase = kPort80Base;
  const UINT32 requestEnd = kPort80Base + kPort80Size;

  // The request must lie wholly inside one fixed legacy range; {0x80, 0x10} satisfies this
  // exactly. Enlarging kPort80Size alone would make the function fail here before it reads a
  // register.
  bool legacy = false;
  for (const LegacyRange &r : kFixedLegacyRanges) {
    if (r.Base <= requestBase && static_cast<UINT32>(r.Base) + r.Size >= requestEnd) legacy = true;
  }
  if (!legacy) return EFI_INVALID_PARAMETER;

  UINT32 ranges[GENERIC_IO_RANGE_COUNT];
  (void)GetGenericIoDecodeRanges(ranges);

  UINT32 slot = GENERIC_IO_RANGE_COUNT;
  UINT32 newBase = requestBase;
  UINT32 newSize = kPort80Size;
  for (UINT32 i = 0; i < GENERIC_IO_RANGE_COUNT; ++i) {
    const UINT32 c = IoDecodeEntryBase(ranges[i]);
    // Ends are exclusive: 0x80 plus 0x10 ends at 0x90.
    const UINT32 end = c + IoDecodeEntrySize(ranges[i]);
    if (!IoDecodeEntryEnabled(ranges[i]) || c == 0) continue;
    const bool overlaps = (c <= requestBase && requestBase < end) || (c < requestEnd && requestEnd <= end);
    if (!overlaps) continue;
    // Already decoded only when the range covers the whole request.
    if (c <= requestBase && end >= requestEnd) return EFI_SUCCESS;
    // The union of both ranges, written back to the same slot. An 8-byte range at 0x80 ends at
    // 0x88, so the merge keeps base 0x80 and grows to 0x90 - 0x80 = 0x10 bytes.
    const UINT32 mergedBase = c < requestBase ? c : requestBase;
    const UINT32 mergedSize = (end > requestEnd ? end : requestEnd) - mergedBase;
    // The mask field holds 256 bytes at most: a merge beyond that would shrink the range
    // and drop the other device's ports, so the request takes a free range instead.
    if (mergedSize > kMaxDecodeSize) break;
    newBase = mergedBase;
    newSize = mergedSize;
    slot = i;
    break;
  }
  if (slot == GENERIC_IO_RANGE_COUNT) {
    for (UINT32 i = 0; i < GENERIC_IO_RANGE_COUNT; ++i) {
      // Only a zero base marks a free slot; a disabled range that still holds a base is not
      // reused.
      if (IoDecodeEntryBase(ranges[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == GENERIC_IO_RANGE_COUNT) return EFI_OUT_OF_RESOURCES;
  }
  // Tested only once a write is needed, so an already decoded request succeeds even under the
  // lock, and a full table reports EFI_OUT_OF_RESOURCES first.
  if (MirrorLocked()) return EFI_UNSUPPORTED;

  WriteDecodeRange(slot, EncodeDecodeRange(newBase, newSize));
  return EFI_SUCCESS;
}

void RemovePort80DecodeRange(const SiliconPolicy *Policy) {
  void *block = nullptr;
  if (Policy == nullptr || FindConfigBlock(Policy, &LpcDecodeConfigGuid, &block) != EFI_SUCCESS) return;
  if ((static_cast<const LpcDecodeConfig *>(block)->Flags & LPC_DECODE_KEEP_PORT80) != 0) return;
  if (MirrorLocked()) return;

  UINT32 ranges[GENERIC_IO_RANGE_COUNT];
  (void)GetGenericIoDecodeRanges(ranges);
  for (UINT32 i = 0; i < GENERIC_IO_RANGE_COUNT; ++i) {
    // Base and size must both match, so a range that was merged with another device's ports stays.
    if (IoDecodeEntryBase(ranges[i]) == kPort80Base && IoDecodeEntrySize(ranges[i]) == kPort80Size) {
      // Zero also clears the base, which makes the slot free for SetGenericIoDecodeRange.
      WriteDecodeRange(i, 0);
      return;
    }
  }
}

EFI_STATUS GetHpetBase(UINT32 *Base) {
  if (Base == nullptr) return EFI_INVALID_PARAMETER;
  // Bits 1:0 pick one of four 4 KB steps: 2 gives 0xFED02000.
  UINT8 config = 0;
  (void)ReadHiddenDeviceByte(&config);
  *Base = HPET_BASE_DEFAULT + HPET_SIZE * (config & 3);
  return EFI_SUCCESS;
}

void ConfigureHpet(const SiliconPolicy *Policy) {
  void *found = nullptr;
  if (Policy == nullptr || FindConfigBlock(Policy, &HpetConfigGuid, &found) != EFI_SUCCESS) return;
  const auto *block = static_cast<const HpetConfig *>(found);
  const UINT32 flags = block->Flags;

  if ((flags & HPET_FLAG_PROGRAM_REQUESTER_ID) != 0) {
    // PCI requester layout, bus 15:8, device 7:3, function 2:0: bus 0xF0, device 31, function 0
    // gives 0xF0F8.
    PciWrite16(SIDEBAND_BUS, SIDEBAND_DEVICE, SIDEBAND_FUNCTION, SIDEBAND_REG_HPET_REQUESTER_ID,
               static_cast<UINT16>(HpetFlagsBus(flags) << 8 | HpetFlagsDevice(flags) << 3 | HpetFlagsFunction(flags)));
  }

  const UINT32 requested = block->Base != 0 ? block->Base : HPET_BASE_DEFAULT;
  // Only address bits 13:12 count: 0xFED03000 selects 3, and 0x12345000 selects 1, hence
  // 0xFED01000.
  const UINT8 selector = static_cast<UINT8>((requested >> 12) & 3);
  const UINT8 old = PciRead8(SIDEBAND_BUS, SIDEBAND_DEVICE, SIDEBAND_FUNCTION, SIDEBAND_REG_HPET_CONFIG);
  PciWrite8(SIDEBAND_BUS, SIDEBAND_DEVICE, SIDEBAND_FUNCTION, SIDEBAND_REG_HPET_CONFIG, static_cast<UINT8>((old & 0xFC) | selector | HPET_CONFIG_ENABLE));
  (void)PciRead8(SIDEBAND_BUS, SIDEBAND_DEVICE, SIDEBAND_FUNCTION, SIDEBAND_REG_HPET_CONFIG);

  // The HPET decodes only at one of the four selectable bases: use the one selected, so
  // a base outside them in the policy cannot send the writes and HOBs elsewhere.
  const UINT32 base = HPET_BASE_DEFAULT + HPET_SIZE * selector;
  // Comes after the decode enable above, since the HPET registers answer only once their base is
  // decoded. The OR keeps the other configuration bits.
  if ((flags & HPET_FLAG_ENABLE_COUNTER) != 0) MmioWrite32(base + HPET_GENERAL_CONFIG, MmioRead32(base + HPET_GENERAL_CONFIG) | 1);

  BuildResourceDescriptorHob(EFI_RESOURCE_MEMORY_MAPPED_IO, kHpetResourceAttributes, base, HPET_SIZE);
  BuildMemoryAllocationHob(base, HPET_SIZE, EfiMemoryMappedIO);
}
