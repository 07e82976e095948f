/*
 * Finds and drives GPIO pads: a pad id is checked against the current series' group table, and the
 * row it selects supplies the port and offsets of the ownership and level registers. The tables
 * are constant, and the series is looked up on each call. SetGpioOutput is the guarded way in,
 * refusing pads the host does not own, while SetPadOutputValue checks only the id.
 */
#include "chipset/gpio.h"

#include "base/base.h"
#include "chipset/chipset_id.h"
#include "chipset/private_regs.h"

namespace {

constexpr GpioGroupInfo kLowPowerGroups[] = {
    {0xAF, 0x20, 0x400, 24}, {0xAF, 0x30, 0x4C0, 24}, {0xAE, 0x20, 0x400, 24}, {0xAE, 0x30, 0x4C0, 24},
    {0xAE, 0x40, 0x580, 24}, {0xAC, 0x20, 0x400, 24}, {0xAC, 0x30, 0x4C0, 8},  {0xAD, 0x20, 0x400, 12},
};
// A row's position is the group number in a pad id, so rows must keep their order. Register runs
// follow the pad counts: the 13 pads of group 4 take two ownership registers from 0x38 and 0x68
// bytes of configuration from 0x580, so group 5 begins at 0x40 and 0x5E8.
constexpr GpioGroupInfo kDesktopGroups[] = {
    {0xAF, 0x20, 0x400, 24}, {0xAF, 0x2C, 0x4C0, 24}, {0xAE, 0x20, 0x400, 24}, {0xAE, 0x2C, 0x4C0, 24},
    {0xAE, 0x38, 0x580, 13}, {0xAE, 0x40, 0x5E8, 24}, {0xAE, 0x4C, 0x6A8, 24}, {0xAE, 0x58, 0x768, 24},
    {0xAC, 0x20, 0x400, 11}, {0xAD, 0x20, 0x400, 12},
};
static_assert(sizeof(kLowPowerGroups) / sizeof(kLowPowerGroups[0]) == 8);
static_assert(sizeof(kDesktopGroups) / sizeof(kDesktopGroups[0]) == 10);

constexpr UINT32 kPadsPerOwnershipRegister = 8;
constexpr UINT32 kOwnershipBitsPerPad = 4;
constexpr UINT32 kOwnerCodeMask = 3;
constexpr UINT32 kPadConfigBytes = 8;

// The group row of a valid pad id, else null.
const GpioGroupInfo *PadGroup(UINT32 PadId) {
  if (IsValidPadId(PadId) == 0) return nullptr;
  return &GetGpioGroupTable(nullptr)[GpioPadGroup(PadId)];
}

}  // namespace

const GpioGroupInfo *GetGpioGroupTable(UINT32 *GroupCount) {
  const GpioGroupInfo *table = nullptr;
  UINT32 count = 0;
  switch (GetChipsetSeries()) {
    case CHIPSET_SERIES_LOW_POWER:
      table = kLowPowerGroups;
      count = sizeof(kLowPowerGroups) / sizeof(kLowPowerGroups[0]);
      break;
    case CHIPSET_SERIES_DESKTOP:
      table = kDesktopGroups;
      count = sizeof(kDesktopGroups) / sizeof(kDesktopGroups[0]);
      break;
    default:
      break;
  }
  if (GroupCount != nullptr) *GroupCount = count;
  return table;
}

UINT32 GetGpioGroupFirst() { return GetChipsetSeries() == CHIPSET_SERIES_LOW_POWER ? 0x200 : 0x100; }
UINT32 GetGpioGroupLast() { return GetChipsetSeries() == CHIPSET_SERIES_LOW_POWER ? 0x207 : 0x109; }

UINT8 IsValidPadId(UINT32 PadId) {
  if (GpioPadSeriesTag(PadId) != GetChipsetSeries()) return 0;
  UINT32 count = 0;
  const GpioGroupInfo *table = GetGpioGroupTable(&count);
  const UINT32 group = GpioPadGroup(PadId);
  if (table == nullptr || group >= count) return 0;
  if (group < (GetGpioGroupFirst() & 0xFF) || group > (GetGpioGroupLast() & 0xFF)) return 0;
  return GpioPadNumber(PadId) < table[group].PadCount ? 1 : 0;
}

EFI_STATUS GetPadOwnership(UINT32 PadId, UINT32 *Owner) {
  const GpioGroupInfo *group = PadGroup(PadId);
  if (group == nullptr || Owner == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 pad = GpioPadNumber(PadId);
  // Pad 13, for example, is in the second register (offset + 4) at nibble 5, so its owner code is
  // bits 21:20.
  const UINT16 offset = static_cast<UINT16>(group->OwnershipOffset + (pad / kPadsPerOwnershipRegister) * 4);
  UINT32 value = 0;
  const EFI_STATUS status = ReadPrivateRegister(group->Port, offset, 4, &value);
  if (EFI_ERROR(status)) return status;
  *Owner = (value >> ((pad % kPadsPerOwnershipRegister) * kOwnershipBitsPerPad)) & kOwnerCodeMask;
  return EFI_SUCCESS;
}

UINT8 IsPadHostOwned(UINT32 PadId) {
  UINT32 owner = 0;
  // The status must be tested because owner starts as 0, the host's code: without the test a
  // failed read would pass as host-owned, and SetGpioOutput would drive the pad.
  if (EFI_ERROR(GetPadOwnership(PadId, &owner))) return 0;
  return owner == GPIO_OWNER_HOST ? 1 : 0;
}

void SetPadOutputValue(UINT32 PadId, UINT32 Value) {
  const GpioGroupInfo *group = PadGroup(PadId);
  if (group == nullptr) return;
  const UINTN address =
      PrivateRegisterAddress(group->Port, static_cast<UINT16>(group->PadConfigOffset + GpioPadNumber(PadId) * kPadConfigBytes));
  // Only bit 0 of Value counts here, so 2 would set the level to 0; SetGpioOutput rejects such
  // values first.
  MmioAndThenOr32(address, ~GPIO_PAD_OUTPUT_LEVEL, Value & GPIO_PAD_OUTPUT_LEVEL);
}

EFI_STATUS SetGpioOutput(UINT32 PadId, UINT32 Value) {
  if (Value > 1 || IsValidPadId(PadId) == 0) return EFI_INVALID_PARAMETER;
  if (IsPadHostOwned(PadId) == 0) return EFI_UNSUPPORTED;
  SetPadOutputValue(PadId, Value);
  return EFI_SUCCESS;
}
