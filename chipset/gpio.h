// Chipset GPIO pads: a pad is named by a 32-bit id (series tag, group, pad number),
// checked against the group table of the chipset series, and only its ownership and
// output level are ever touched.
#pragma once

#include "pi/types.h"

// Pad id fields.
constexpr UINT32 GpioPadId(UINT8 SeriesTag, UINT8 Group, UINT16 Pad) {
  return static_cast<UINT32>(SeriesTag) << 24 | static_cast<UINT32>(Group) << 16 | Pad;
}
constexpr UINT8 GpioPadSeriesTag(UINT32 PadId) { return static_cast<UINT8>(PadId >> 24); }
constexpr UINT8 GpioPadGroup(UINT32 PadId) { return static_cast<UINT8>(PadId >> 16); }
constexpr UINT16 GpioPadNumber(UINT32 PadId) { return static_cast<UINT16>(PadId); }

// One group of pads in a GPIO community (a private port).
struct GpioGroupInfo {
  UINT8 Port;               // private port of the community
  UINT32 OwnershipOffset;   // first pad-ownership register (4 bits per pad, 8 pads each)
  UINT16 PadConfigOffset;   // first pad-configuration register (two dwords per pad)
  UINT32 PadCount;
};

constexpr UINT32 GPIO_OWNER_HOST = 0;
constexpr UINT32 GPIO_PAD_OUTPUT_LEVEL = 1u << 0;  // first configuration dword

// The group table of the chipset series (*GroupCount := its rows); null with a count of
// 0 on an unknown chipset. GroupCount may be null.
const GpioGroupInfo *GetGpioGroupTable(UINT32 *GroupCount);
// 0x200 / 0x207 on the low-power series, 0x100 / 0x109 otherwise; only the low byte
// bounds the group index.
UINT32 GetGpioGroupFirst();
UINT32 GetGpioGroupLast();

// 1 when the series tag is the chipset's series, the group is in the table and in the
// first..last range, and the pad number is below the group's pad count; else 0.
UINT8 IsValidPadId(UINT32 PadId);
// *Owner := the pad's 2-bit owner code (0 the host). EFI_INVALID_PARAMETER for an
// invalid pad id or a null Owner.
EFI_STATUS GetPadOwnership(UINT32 PadId, UINT32 *Owner);
// 1 when the pad's owner code is the host's.
UINT8 IsPadHostOwned(UINT32 PadId);
// Bit 0 of the pad's first configuration dword := Value, a direct MMIO read-modify-write
// (no flushing read). An invalid pad id is not touched.
void SetPadOutputValue(UINT32 PadId, UINT32 Value);
// EFI_INVALID_PARAMETER for a value not 0 or 1 or an invalid pad id, EFI_UNSUPPORTED for
// a pad another agent owns (left untouched); else sets the level and returns EFI_SUCCESS.
EFI_STATUS SetGpioOutput(UINT32 PadId, UINT32 Value);
