// Basic PI/UEFI types for the IA-32 binding: every pointer and UINTN is 4 bytes,
// EFIAPI is the plain C calling convention (cdecl).
#pragma once

#include <stddef.h>
#include <stdint.h>

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT8 = int8_t;
using INT16 = int16_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uint32_t;
using INTN = int32_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_BOOT_MODE = UINT32;
using EFI_PEI_FILE_HANDLE = void *;
using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// Arguments go on the stack and the caller removes them. The convention has to be spelled out on
// functions and function pointers that cross a module boundary, because a build option that passes
// arguments in registers would otherwise make the two sides disagree.
#define EFIAPI __attribute__((cdecl))

// UINTN is fixed at 32 bits instead of following the pointer size, so a 64-bit build would cut
// pointers short and shift the tables. This stops such a build at once.
static_assert(sizeof(void *) == 4, "the module and everything that runs it is 32-bit x86 (-m32)");

// The first three fields are integers stored little-endian and Data4 is a plain byte string, so
// the bytes in memory differ in order from the written form of a GUID. There is no padding, so all
// 16 bytes can be compared directly.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data2) == 4);
static_assert(offsetof(EFI_GUID, Data3) == 6);
static_assert(offsetof(EFI_GUID, Data4) == 8);

// Status values (bit 31 marks an error on IA-32).
constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
// The sole value that means plain success. Errors have bit 31 set, and warnings are small nonzero
// values without it.
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = 0x80000001u;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002u;
constexpr EFI_STATUS EFI_UNSUPPORTED = 0x80000003u;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = 0x80000004u;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = 0x80000005u;
constexpr EFI_STATUS EFI_NOT_READY = 0x80000006u;
constexpr EFI_STATUS EFI_DEVICE_ERROR = 0x80000007u;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = 0x80000008u;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x80000009u;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = 0x8000000Au;
constexpr EFI_STATUS EFI_VOLUME_FULL = 0x8000000Bu;
constexpr EFI_STATUS EFI_NO_MEDIA = 0x8000000Cu;
constexpr EFI_STATUS EFI_MEDIA_CHANGED = 0x8000000Du;
constexpr EFI_STATUS EFI_NOT_FOUND = 0x8000000Eu;
constexpr EFI_STATUS EFI_ACCESS_DENIED = 0x8000000Fu;
constexpr EFI_STATUS EFI_NO_RESPONSE = 0x80000010u;
constexpr EFI_STATUS EFI_NO_MAPPING = 0x80000011u;
constexpr EFI_STATUS EFI_TIMEOUT = 0x80000012u;
constexpr EFI_STATUS EFI_NOT_STARTED = 0x80000013u;
constexpr EFI_STATUS EFI_ALREADY_STARTED = 0x80000014u;
constexpr EFI_STATUS EFI_ABORTED = 0x80000015u;
constexpr EFI_STATUS EFI_ICMP_ERROR = 0x80000016u;
constexpr EFI_STATUS EFI_TFTP_ERROR = 0x80000017u;
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = 0x80000018u;
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = 0x80000019u;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = 0x8000001Au;
constexpr EFI_STATUS EFI_CRC_ERROR = 0x8000001Bu;
constexpr EFI_STATUS EFI_END_OF_MEDIA = 0x8000001Cu;
// Codes 0x1D and 0x1E are skipped; the numbers are shared with other modules and cannot be closed
// up.
constexpr EFI_STATUS EFI_END_OF_FILE = 0x8000001Fu;
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = 0x80000020u;
constexpr EFI_STATUS EFI_COMPROMISED_DATA = 0x80000021u;
// This group sets bit 29 as well as bit 31 and counts from zero again. EFI_ERROR still reports
// these three as errors.
constexpr EFI_STATUS EFI_INTERRUPT_PENDING = 0xA0000000u;
constexpr EFI_STATUS EFI_REQUEST_UNLOAD_IMAGE = 0xA0000001u;
constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = 0xA0000002u;
// Warnings leave bit 31 clear, so EFI_ERROR is false for them although they are not EFI_SUCCESS.
// The low numbers repeat those of errors: 0x00000005 is stale data, 0x80000005 is a buffer too
// small.
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 0x00000001u;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 0x00000002u;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 0x00000003u;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 0x00000004u;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 0x00000005u;

// Tests the top bit alone: 0x8000000E gives true, 0 and 0x00000004 give false.
constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

// Boot modes.
constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
// Boot modes are plain numbers, not flags: 0x03 is not a union of 0x01 and 0x02, so compare them
// for equality.
constexpr EFI_BOOT_MODE BOOT_WITH_MINIMAL_CONFIGURATION = 0x01;
constexpr EFI_BOOT_MODE BOOT_ASSUMING_NO_CONFIGURATION_CHANGES = 0x02;
constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS = 0x03;
constexpr EFI_BOOT_MODE BOOT_WITH_DEFAULT_SETTINGS = 0x04;
constexpr EFI_BOOT_MODE BOOT_ON_S4_RESUME = 0x05;
constexpr EFI_BOOT_MODE BOOT_ON_S5_RESUME = 0x06;
constexpr EFI_BOOT_MODE BOOT_WITH_MFG_MODE_SETTINGS = 0x07;
constexpr EFI_BOOT_MODE BOOT_ON_S2_RESUME = 0x10;
// Memory contents have to survive this resume, so code that overwrites memory must check for it
// first.
constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;
constexpr EFI_BOOT_MODE BOOT_ON_FLASH_UPDATE = 0x12;
constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;

// Reset types (C enum, 4 bytes).
enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3,
};

// Memory types (C enum, 4 bytes).
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  // A bound, not a type: valid types here run from 0 to 15, so it can size an array indexed by
  // type.
  EfiMaxMemoryType = 16,
};
