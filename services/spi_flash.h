// The SPI flash service: the chipset's SPI controller (PCI 0:31.5) reads, writes and
// erases the platform flash by hardware-sequenced cycles. SpiFlashService, installed
// under SpiFlashServicePpiGuid by the early south-bridge set-up, reads, writes and
// erases the flash regions, reads the flash parts' discovery tables, identifiers and
// status registers, reports region bounds and reads the chipset and processor soft-strap
// areas of the flash descriptor.
//
// Access rights: the controller's two permission bytes (BAR+0x50) say which regions this
// processor may read (byte 0, bit r for region r) and write or erase (byte 1). Every
// read, write and erase is checked against them before any register is touched: a region
// whose bit is clear is refused with EFI_ACCESS_DENIED; the whole flash (region 6) needs
// the bits of every region 0-5 the range overlaps. Discovery tables, identifiers and
// status registers are not region data and need no bit.
#pragma once

#include "pi/pei.h"

// ---- The controller ---------------------------------------------------------------------
constexpr UINTN SPI_BUS = 0;
constexpr UINTN SPI_DEVICE = 31;
constexpr UINTN SPI_FUNCTION = 5;
constexpr UINTN SPI_REG_COMMAND = 0x04;       // bit 1 memory decode
constexpr UINTN SPI_REG_BAR = 0x10;
constexpr UINTN SPI_REG_BIOS_CONTROL = 0xDC;  // byte
constexpr UINT32 SPI_BAR_MASK = ~0xFFFu;
constexpr UINT32 SPI_BAR_ADDRESS = 0xFE010000u;  // where the early set-up places it
// BIOS control: bit 0 write enable, bits 3:2 set to 01 around a write or erase and
// restored after it, bit 5 the lock that forbids writes and erases.
constexpr UINT8 SPI_BIOS_CONTROL_WRITE_ENABLE = 1u << 0;
constexpr UINT8 SPI_BIOS_CONTROL_KEPT_MASK = 0x0C;
constexpr UINT8 SPI_BIOS_CONTROL_KEPT_DURING_WRITE = 0x04;
constexpr UINT8 SPI_BIOS_CONTROL_LOCK = 1u << 5;

// Memory-mapped registers, offsets from the BAR.
constexpr UINT32 SPI_STATUS_CONTROL = 0x04;
constexpr UINT32 SPI_ADDRESS = 0x08;
constexpr UINT32 SPI_DATA = 0x10;
constexpr UINT32 SPI_PERMISSIONS = 0x50;  // byte 0 read, byte 1 write and erase
constexpr UINT32 SPI_REGION = 0x54;       // + 4 * region, regions 0-5
constexpr UINT32 SPI_DESCRIPTOR_INDEX = 0xB4;
constexpr UINT32 SPI_DESCRIPTOR_DATA = 0xB8;
constexpr UINT32 SPI_ERASE_WORD0 = 0xC4;
constexpr UINT32 SPI_ERASE_WORD1 = 0xC8;
// Status and control bits.
constexpr UINT32 SPI_CYCLE_DONE = 1u << 0;
constexpr UINT32 SPI_CYCLE_ERROR = 1u << 1;
constexpr UINT32 SPI_CYCLE_IN_PROGRESS = 1u << 5;
constexpr UINT32 SPI_CONFIG_LOCK_DOWN = 1u << 11;
constexpr UINT32 SPI_CYCLE_GO = 1u << 16;
constexpr UINT32 SPI_CYCLE_TYPE_SHIFT = 17;
constexpr UINT32 SPI_CYCLE_COUNT_SHIFT = 24;  // bits 29:24, byte count - 1
constexpr UINT32 SPI_CONTROL_KEEP_MASK = 0xC0E1FFFFu;
constexpr UINT32 SPI_ADDRESS_MASK = 0x07FFFFFFu;
constexpr UINT32 SPI_DATA_BUFFER_SIZE = 64;
constexpr UINT32 SPI_ERASE_64K_SUPPORTED = 1u << 29;
// Region registers: bits 14:0 base, bits 30:16 limit, both in 4 KB units.
constexpr UINT32 SPI_REGION_FIELD_MASK = 0x7FFF;
constexpr UINT32 SPI_REGION_LIMIT_SHIFT = 16;
// Descriptor index: bits 14:12 the section, bits 11:2 the dword.
constexpr UINT32 SPI_DESCRIPTOR_SECTION_SHIFT = 12;
constexpr UINT32 SPI_DESCRIPTOR_DWORD_SHIFT = 2;
constexpr UINT32 SPI_DESCRIPTOR_MAP = 0;
constexpr UINT32 SPI_DESCRIPTOR_COMPONENT = 1;

enum SpiCycleType : UINT32 {
  SPI_CYCLE_READ = 0,
  SPI_CYCLE_WRITE = 2,
  SPI_CYCLE_ERASE_4K = 3,
  SPI_CYCLE_ERASE_64K = 4,
  SPI_CYCLE_READ_SFDP = 5,
  SPI_CYCLE_READ_JEDEC_ID = 6,
  SPI_CYCLE_WRITE_STATUS = 7,
  SPI_CYCLE_READ_STATUS = 8,
};

// What RunSpiFlashCycle does.
enum SpiOperation : UINT32 {
  SPI_OP_READ = 0,
  SPI_OP_WRITE = 1,
  SPI_OP_ERASE = 2,
  SPI_OP_READ_SFDP = 3,
  SPI_OP_READ_JEDEC_ID = 4,
  SPI_OP_WRITE_STATUS = 5,
  SPI_OP_READ_STATUS = 6,
};

// Regions 0-5 as the region registers describe them; 6 is the whole flash.
constexpr UINT32 SPI_REGION_COUNT = 6;
constexpr UINT32 SPI_REGION_DESCRIPTOR = 0;
constexpr UINT32 SPI_REGION_ALL = 6;

constexpr UINT32 SPI_4K = 0x1000;
constexpr UINT32 SPI_64K = 0x10000;
constexpr UINT32 SPI_CHUNK_BOUNDARY = 256;  // no read or write crosses a 256-byte page
constexpr UINT32 SPI_COMPONENT_SIZE_UNIT = 512 * 1024;  // size = 512 KB << density
constexpr UINT32 SPI_MAX_DENSITY = 8;  // 128 MB, the whole linear address range
// The wait: 36 PM-timer ticks (about 10 us) at a time, 600000 times (about 6 s).
constexpr UINT32 SPI_WAIT_TICKS = 36;
constexpr UINT32 SPI_MAX_WAITS = 600000;
// SMI enable in the ACPI I/O block; bit 0 is off for the whole of an operation.
constexpr UINT16 SPI_ACPI_SMI_ENABLE = 0x30;
constexpr UINT32 SPI_ACPI_GLOBAL_SMI_ENABLE = 1u << 0;
constexpr UINT16 SPI_ACPI_PM_TIMER = 0x08;

// ---- The service ------------------------------------------------------------------------
struct SpiFlashServicePpi;
using SPI_READ_FLASH = EFI_STATUS(EFIAPI *)(const SpiFlashServicePpi *This, UINT32 Region, UINT32 Offset,
                                            UINT32 Length, UINT8 *Buffer);
using SPI_WRITE_FLASH = EFI_STATUS(EFIAPI *)(const SpiFlashServicePpi *This, UINT32 Region, UINT32 Offset,
                                             UINT32 Length, const UINT8 *Buffer);
using SPI_ERASE_FLASH = EFI_STATUS(EFIAPI *)(const SpiFlashServicePpi *This, UINT32 Region, UINT32 Offset,
                                             UINT32 Length);
using SPI_READ_SFDP = EFI_STATUS(EFIAPI *)(const SpiFlashServicePpi *This, UINT8 Component, UINT32 Offset,
                                           UINT32 Length, UINT8 *Buffer);
using SPI_READ_JEDEC_ID = EFI_STATUS(EFIAPI *)(const SpiFlashServicePpi *This, UINT8 Component, UINT32 Length,
                                               UINT8 *Buffer);
using SPI_WRITE_STATUS = EFI_STATUS(EFIAPI *)(const SpiFlashServicePpi *This, UINT32 Length, const UINT8 *Buffer);
using SPI_READ_STATUS = EFI_STATUS(EFIAPI *)(const SpiFlashServicePpi *This, UINT32 Length, UINT8 *Buffer);
using SPI_GET_REGION_INFO = EFI_STATUS(EFIAPI *)(const SpiFlashServicePpi *This, UINT32 Region, UINT32 *Base,
                                                 UINT32 *Size);
using SPI_READ_SOFT_STRAPS = EFI_STATUS(EFIAPI *)(const SpiFlashServicePpi *This, UINT32 Offset, UINT32 Length,
                                                  void *Buffer);

// The interface (This) of SpiFlashServicePpiGuid.
struct SpiFlashServicePpi {
  UINT32 Revision;  // SPI_FLASH_SERVICE_REVISION
  SPI_READ_FLASH ReadSpiFlash;
  SPI_WRITE_FLASH WriteSpiFlash;
  SPI_ERASE_FLASH EraseSpiFlash;
  SPI_READ_SFDP ReadSpiSfdp;
  SPI_READ_JEDEC_ID ReadSpiJedecId;
  SPI_WRITE_STATUS WriteSpiStatus;
  SPI_READ_STATUS ReadSpiStatus;
  SPI_GET_REGION_INFO GetSpiRegionInfo;
  SPI_READ_SOFT_STRAPS ReadChipsetSoftStraps;
  SPI_READ_SOFT_STRAPS ReadProcessorSoftStraps;
};

#pragma pack(push, 1)

struct SpiFlashService {
  UINT32 Signature;              // 0   SPI_FLASH_SERVICE_SIGNATURE
  UINT32 Reserved0;              // 4   0
  SpiFlashServicePpi Interface;  // 8
  UINT16 AcpiBase;               // 52
  UINT16 Reserved1;              // 54
  UINT32 ConfigAddress;          // 56  0:31.5 in the PCI Express window
  UINT8 ReadPermissions;         // 60  BAR+0x50
  UINT8 WritePermissions;        // 61  BAR+0x51
  UINT16 Reserved2;              // 62
  UINT32 EraseWord[2];           // 64  BAR+0xC4, BAR+0xC8
  UINT16 ChipsetStrapOffset;     // 72  bytes
  UINT16 ChipsetStrapLength;     // 74
  UINT16 ProcessorStrapOffset;   // 76
  UINT16 ProcessorStrapLength;   // 78
  UINT32 ComponentCountMinus1;   // 80
  UINT32 Component0Size;         // 84  bytes
  UINT32 TotalSize;              // 88
};

// The zeroed pool block the early set-up allocates: the descriptor, then the service.
struct SpiFlashServiceBlock {
  EFI_PEI_PPI_DESCRIPTOR Descriptor;  // 0
  SpiFlashService Service;            // 12
};

#pragma pack(pop)

static_assert(sizeof(SpiFlashServicePpi) == 44);
static_assert(offsetof(SpiFlashServicePpi, ReadSpiFlash) == 4);
static_assert(offsetof(SpiFlashServicePpi, ReadProcessorSoftStraps) == 40);
static_assert(offsetof(SpiFlashService, Interface) == 8);
static_assert(offsetof(SpiFlashService, Interface) + offsetof(SpiFlashServicePpi, ReadSpiFlash) == 12);
static_assert(offsetof(SpiFlashService, Interface) + offsetof(SpiFlashServicePpi, ReadProcessorSoftStraps) == 48);
static_assert(offsetof(SpiFlashService, AcpiBase) == 52);
static_assert(offsetof(SpiFlashService, ConfigAddress) == 56);
static_assert(offsetof(SpiFlashService, ReadPermissions) == 60);
static_assert(offsetof(SpiFlashService, WritePermissions) == 61);
static_assert(offsetof(SpiFlashService, EraseWord) == 64);
static_assert(offsetof(SpiFlashService, ChipsetStrapOffset) == 72);
static_assert(offsetof(SpiFlashService, ChipsetStrapLength) == 74);
static_assert(offsetof(SpiFlashService, ProcessorStrapOffset) == 76);
static_assert(offsetof(SpiFlashService, ProcessorStrapLength) == 78);
static_assert(offsetof(SpiFlashService, ComponentCountMinus1) == 80);
static_assert(offsetof(SpiFlashService, Component0Size) == 84);
static_assert(offsetof(SpiFlashService, TotalSize) == 88);
static_assert(sizeof(SpiFlashService) == 92);
static_assert(offsetof(SpiFlashServiceBlock, Service) == 12);
static_assert(sizeof(SpiFlashServiceBlock) == 104);

constexpr UINT32 SPI_FLASH_SERVICE_SIGNATURE = 0x49505357;  // "WSPI"
constexpr UINT32 SPI_FLASH_SERVICE_REVISION = 1;

inline SpiFlashService *SpiFlashServiceFromPpi(const SpiFlashServicePpi *This) {
  return reinterpret_cast<SpiFlashService *>(reinterpret_cast<UINTN>(This) - offsetof(SpiFlashService, Interface));
}

// The early set-up's install: a 104-byte zeroed pool block, the service initialised in
// it, its descriptor in front, InstallPpi. EFI_OUT_OF_RESOURCES when the block cannot be
// allocated (nothing installed), else the install's status.
EFI_STATUS InstallSpiFlashService();
// Signature, revision, slots, configuration address, ACPI base, permission bytes, erase
// words and what the flash descriptor says about components and strap areas.
void InitSpiFlashService(SpiFlashService *Service);

// ---- The interface's slots ----------------------------------------------------------------
// Offsets are relative to the region; EFI_INVALID_PARAMETER for a range beyond it, a null
// buffer with a length, or (erase) a length or address not a multiple of 4 KB;
// EFI_ACCESS_DENIED for a region the permission bytes do not open or a locked controller;
// EFI_DEVICE_ERROR for a cycle that fails or a controller that stays busy for about 6 s.
EFI_STATUS EFIAPI ReadSpiFlash(const SpiFlashServicePpi *This, UINT32 Region, UINT32 Offset, UINT32 Length,
                               UINT8 *Buffer);
EFI_STATUS EFIAPI WriteSpiFlash(const SpiFlashServicePpi *This, UINT32 Region, UINT32 Offset, UINT32 Length,
                                const UINT8 *Buffer);
EFI_STATUS EFIAPI EraseSpiFlash(const SpiFlashServicePpi *This, UINT32 Region, UINT32 Offset, UINT32 Length);
// Component 0 or 1 (EFI_INVALID_PARAMETER beyond the components there are). Identifier
// and status lengths are at most one cycle's 64 bytes.
EFI_STATUS EFIAPI ReadSpiSfdp(const SpiFlashServicePpi *This, UINT8 Component, UINT32 Offset, UINT32 Length,
                              UINT8 *Buffer);
EFI_STATUS EFIAPI ReadSpiJedecId(const SpiFlashServicePpi *This, UINT8 Component, UINT32 Length, UINT8 *Buffer);
// EFI_ACCESS_DENIED once the controller's configuration is locked down.
EFI_STATUS EFIAPI WriteSpiStatus(const SpiFlashServicePpi *This, UINT32 Length, const UINT8 *Buffer);
EFI_STATUS EFIAPI ReadSpiStatus(const SpiFlashServicePpi *This, UINT32 Length, UINT8 *Buffer);
// Region 0-5 from its region register, 6 the whole flash. EFI_INVALID_PARAMETER above 6,
// EFI_DEVICE_ERROR for an unused region (its limit below its base).
EFI_STATUS EFIAPI GetSpiRegionInfo(const SpiFlashServicePpi *This, UINT32 Region, UINT32 *Base, UINT32 *Size);
// Length 0 stores the area's length (UINT16) in the buffer; otherwise Length bytes from
// Offset within the area, read from region 0.
EFI_STATUS EFIAPI ReadChipsetSoftStraps(const SpiFlashServicePpi *This, UINT32 Offset, UINT32 Length, void *Buffer);
EFI_STATUS EFIAPI ReadProcessorSoftStraps(const SpiFlashServicePpi *This, UINT32 Offset, UINT32 Length,
                                          void *Buffer);

// ---- Cycles -----------------------------------------------------------------------------
// One operation on a region, in as many cycles as it takes.
EFI_STATUS RunSpiFlashCycle(const SpiFlashServicePpi *This, UINT32 Region, SpiOperation Operation, UINT32 Offset,
                            UINT32 Length, UINT8 *Buffer);
// Waits while a cycle is in progress, then clears done and error. False after about 6 s,
// or when CheckError is set and the cycle failed.
BOOLEAN WaitSpiCycleDone(const SpiFlashServicePpi *This, UINTN Bar, BOOLEAN CheckError);
