// ACPI I/O and power-management MMIO bases of the power-management function (PCI
// 0:31.2), the LPC bridge's four generic I/O decode ranges, and the HPET. Every base and
// range is written both in the chipset function and in its mirror at private port 0xEF;
// once the mirror's lock bit is set nothing may change either copy.
#pragma once

#include "memory/core/config_block.h"
#include "pi/types.h"

// Power-management function, PCI 0:31.2.
constexpr UINTN PM_FN_BUS = 0;
constexpr UINTN PM_FN_DEVICE = 31;
constexpr UINTN PM_FN_FUNCTION = 2;
constexpr UINTN PM_FN_REG_ACPI_BASE = 0x40;     // 16: base in 15:2, 1:0 kept
constexpr UINTN PM_FN_REG_DECODE_CONTROL = 0x44;  // bit 7 ACPI I/O decode, bit 8 PM MMIO decode
constexpr UINTN PM_FN_REG_PM_MMIO_BASE = 0x48;  // 32: base in 31:16, 15:0 kept
constexpr UINT16 PM_FN_ACPI_DECODE_ENABLE = 1u << 7;
constexpr UINT16 PM_FN_PM_MMIO_DECODE_ENABLE = 1u << 8;
constexpr UINT32 PM_MMIO_BASE = 0xFE000000u;

// The mirror on the chipset side of the processor-to-chipset link.
constexpr UINT8 MIRROR_PORT = 0xEF;
constexpr UINT16 MIRROR_LOCK_OFFSET = 0x2234;  // bit 31
constexpr UINT32 MIRROR_LOCK_BIT = 1u << 31;
constexpr UINT16 MIRROR_IO_DECODE_OFFSET = 0x2730;  // + 4 * range
constexpr UINT16 MIRROR_PM_MMIO_RANGE_OFFSET = 0x27AC;
constexpr UINT16 MIRROR_PM_MMIO_TARGET_OFFSET = 0x27B0;
constexpr UINT16 MIRROR_ACPI_RANGE_OFFSET = 0x27B4;
constexpr UINT16 MIRROR_ACPI_TARGET_OFFSET = 0x27B8;

// Generic I/O decode ranges of the LPC bridge, 0:31.0 config 0x84 + 4 * i.
constexpr UINT32 GENERIC_IO_RANGE_COUNT = 4;
constexpr UINTN LPC_REG_GENERIC_IO_DECODE = 0x84;
// A decoded range as GetGenericIoDecodeRanges returns it.
constexpr UINT32 IoDecodeEntryBase(UINT32 Entry) { return Entry & 0xFFFF; }
constexpr UINT32 IoDecodeEntrySize(UINT32 Entry) { return (Entry >> 16) & 0x7FFF; }
constexpr bool IoDecodeEntryEnabled(UINT32 Entry) { return (Entry & 0x80000000u) != 0; }

// HPET, selected by byte 0x60 of 0:31.1 (bits 1:0 the base, bit 7 enable).
constexpr UINT32 HPET_BASE_DEFAULT = 0xFED00000u;
constexpr UINTN SIDEBAND_REG_HPET_CONFIG = 0x60;
constexpr UINTN SIDEBAND_REG_HPET_REQUESTER_ID = 0x70;
constexpr UINT8 HPET_CONFIG_ENABLE = 0x80;
constexpr UINT32 HPET_GENERAL_CONFIG = 0x10;  // bit 0 runs the main counter
constexpr UINT32 HPET_MAIN_COUNTER = 0xF0;
constexpr UINT32 HPET_SIZE = 0x1000;

#pragma pack(push, 1)

struct HpetConfig {
  ConfigBlockHeader Header;  // 0x00
  UINT32 Flags;              // 0x1C  HPET_FLAG_*; bits 15:8 are the requester's bus
  UINT32 Base;               // 0x20  0 means HPET_BASE_DEFAULT
};

struct LpcDecodeConfig {
  ConfigBlockHeader Header;  // 0x00
  UINT32 Flags;              // 0x1C  LPC_DECODE_KEEP_PORT80
};

#pragma pack(pop)

static_assert(offsetof(HpetConfig, Flags) == 28);
static_assert(offsetof(HpetConfig, Base) == 32);
static_assert(sizeof(HpetConfig) == 36);
static_assert(offsetof(LpcDecodeConfig, Flags) == 28);
static_assert(sizeof(LpcDecodeConfig) == 32);

constexpr UINT32 HPET_FLAG_ENABLE_COUNTER = 1u << 0;
constexpr UINT32 HPET_FLAG_PROGRAM_REQUESTER_ID = 1u << 1;
constexpr UINT32 HpetFlagsBus(UINT32 Flags) { return (Flags >> 8) & 0xFF; }       // the UINT8 at +29
constexpr UINT32 HpetFlagsDevice(UINT32 Flags) { return (Flags >> 16) & 0x1F; }
constexpr UINT32 HpetFlagsFunction(UINT32 Flags) { return (Flags >> 21) & 0x7; }
constexpr UINT32 LPC_DECODE_KEEP_PORT80 = 1u << 0;

// EFI_SUCCESS; EFI_INVALID_PARAMETER for a base of 0 or not a multiple of 256;
// EFI_UNSUPPORTED when the mirror is locked or 0:31.2 is absent.
EFI_STATUS SetAcpiBase(UINT16 Base);
// *Base := config 0x40 & ~3. EFI_INVALID_PARAMETER (null), EFI_UNSUPPORTED (absent:
// *Base untouched).
EFI_STATUS GetAcpiBase(UINT16 *Base);
// Places the PM MMIO base at PM_MMIO_BASE. EFI_SUCCESS or EFI_UNSUPPORTED.
EFI_STATUS SetPmBase();
// *Base := config 0x48 & 0xFFFF0000; errors as GetAcpiBase.
EFI_STATUS GetPmMmioBase(UINT32 *Base);

// Ranges[i]: bits 15:0 base, bits 30:16 size in bytes, bit 31 enable.
// EFI_INVALID_PARAMETER for a null Ranges.
EFI_STATUS GetGenericIoDecodeRanges(UINT32 Ranges[GENERIC_IO_RANGE_COUNT]);
// Makes I/O 0x80-0x8F (the post-code ports) decode: EFI_SUCCESS (also when it already
// does), EFI_UNSUPPORTED (mirror locked), EFI_OUT_OF_RESOURCES (no free range). An
// overlapping range grows to take the request when the result fits in 256 bytes;
// otherwise the request takes a free range and the other stays as it is.
EFI_STATUS SetGenericIoDecodeRange();
// Unless the LpcDecodeConfig block asks to keep it, clears the first range that decodes
// exactly 0x80-0x8F (both copies). Nothing changes while the mirror is locked.
void RemovePort80DecodeRange(const SiliconPolicy *Policy);

// *Base := the HPET base selected in 0:31.1 byte 0x60. EFI_INVALID_PARAMETER for null.
EFI_STATUS GetHpetBase(UINT32 *Base);
// Requester id, base selection and enable, optionally the main counter, and the HOBs
// describing the HPET's 4 KB.
void ConfigureHpet(const SiliconPolicy *Policy);
