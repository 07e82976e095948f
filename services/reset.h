// Every reset of the platform: the PI Reset2 PPI, the module's own chipset-reset PPI and
// the helpers the chipset and processor flows use. Before a reset every installed
// reset-listener instance is told what kind of reset is coming; the module's own
// listener announces it to the watchdog. A global reset also resets the co-processor
// and the power-management state.
#pragma once

#include "pi/pei.h"

// The three numberings of reset kinds, each kept to its own interface.
// What listeners are told, and what ChipsetResetPpi takes.
enum ChipsetResetType : UINT32 {
  CHIPSET_RESET_COLD = 0,
  CHIPSET_RESET_WARM = 1,
  CHIPSET_RESET_SHUTDOWN = 2,
  CHIPSET_RESET_GLOBAL = 4,
};
// What ResetPlatformByType takes (the co-processor flow).
enum PlatformResetType : UINT32 {
  PLATFORM_RESET_WARM = 1,
  PLATFORM_RESET_COLD_WITH_WATCHDOG = 2,
  PLATFORM_RESET_GLOBAL = 6,
};
// What ResetByType takes (the processor flow).
enum ServiceResetType : UINT32 {
  SERVICE_RESET_WARM = 1,
  SERVICE_RESET_COLD = 3,
};

// Reset control port: bit 2 starts the reset, bit 1 and bit 3 choose its kind.
constexpr UINT16 RESET_CONTROL_PORT = 0xCF9;
constexpr UINT8 RESET_CONTROL_COLD = 0x0E;
constexpr UINT8 RESET_CONTROL_WARM = 0x06;
constexpr UINT8 RESET_CONTROL_KEEP = 0xF1;  // clears the reset bits 1-3
// Global-reset enable in 0:31.2 config 0xAC (bit 18 is cleared with it before an
// ordinary reset).
constexpr UINTN PM_FN_REG_RESET_CONTROL = 0xAC;
constexpr UINT32 PM_FN_GLOBAL_RESET_ENABLE = 1u << 20;
constexpr UINT32 PM_FN_RESET_BIT18 = 1u << 18;

// ACPI I/O block registers the shutdown uses.
constexpr UINT16 ACPI_PM1_STATUS = 0x00;
constexpr UINT16 ACPI_PM1_CONTROL = 0x04;
constexpr UINT16 ACPI_GPE0_ENABLE = 0x9C;
constexpr UINT16 PM1_STATUS_POWER_BUTTON = 0x0100;
constexpr UINT32 PM1_CONTROL_SLEEP_TYPE_S5 = 0x1C00;  // sleep type 7
constexpr UINT32 PM1_CONTROL_SLEEP_ENABLE = 0x2000;

// ResetListenerPpiGuid: one slot, told the ChipsetResetType.
struct ResetListenerPpi {
  EFI_STATUS(EFIAPI *NotifyReset)(UINT32 ResetType);
};
static_assert(sizeof(ResetListenerPpi) == 4);

// ChipsetResetPpiGuid: one slot.
struct ChipsetResetPpi {
  EFI_STATUS(EFIAPI *Reset)(ChipsetResetPpi *This, UINT32 ResetType);
};
static_assert(sizeof(ChipsetResetPpi) == 4);

// The reset data of a global reset: the UTF-16 string "WEN_RESET" with its terminator,
// then GlobalResetDataGuid. Platform-specific reset data that ends with that GUID asks
// for a global reset.
constexpr UINTN RESET_DATA_STRING_CHARACTERS = 10;
#pragma pack(push, 1)
struct GlobalResetData {
  UINT16 String[RESET_DATA_STRING_CHARACTERS];  // 0x00
  EFI_GUID Guid;                                // 0x14
};
#pragma pack(pop)
static_assert(sizeof(GlobalResetData) == 36);
static_assert(offsetof(GlobalResetData, Guid) == 20);

// The constant string the global-reset data starts with.
inline constexpr UINT16 GlobalResetDataString[RESET_DATA_STRING_CHARACTERS] = {'W', 'E', 'N', '_', 'R', 'E', 'S', 'E', 'T', 0};

// Installs ChipsetResetPpi and the Reset2 PPI (descriptor and interface from pool).
// EFI_OUT_OF_RESOURCES when an allocation fails, else the second install's status.
EFI_STATUS InstallResetPpis();
// The module's own listener's static descriptor (flags 0x80000010).
const EFI_PEI_PPI_DESCRIPTOR *GetResetListenerPpiDescriptor();
// The module's own listener: announces the reset to the watchdog; returns EFI_SUCCESS.
EFI_STATUS EFIAPI NotifyWatchdogOfReset(UINT32 ResetType);
// Calls every installed listener instance, in instance order. Returns EFI_SUCCESS.
EFI_STATUS NotifyResetListeners(UINT32 ResetType);

// The Reset2 PPI's ResetSystem: cold, warm, shutdown, and platform specific, which is a
// global reset when at least 16 bytes of data end with GlobalResetDataGuid and otherwise
// returns without a reset. No return once a reset is under way.
void EFIAPI ResetSystemHandler(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, void *ResetData);
// ChipsetResetPpi's slot: ChipsetResetType; EFI_INVALID_PARAMETER for another type.
// A shutdown returns EFI_SUCCESS if the power-off has not happened yet.
EFI_STATUS EFIAPI ChipsetResetHandler(ChipsetResetPpi *This, UINT32 ResetType);

// Listeners told; then the power-off: general-purpose events off, power-button status
// cleared, sleep type 7 with sleep enable.
void ShutdownToS5();
// Listeners told; global-reset enable set; the co-processor asked when DRAM init has
// been reported to it; then the cold reset.
void GlobalReset();
// PlatformResetType; another type writes the reset control port with no reset bit and
// tells nobody.
void ResetPlatformByType(UINT32 ResetType);
// ServiceResetType through the PEI ResetSystem2 service; EFI_UNSUPPORTED for another.
EFI_STATUS ResetByType(UINT32 ResetType);

// Copies GlobalResetDataString with its terminator into Destination (room for
// RESET_DATA_STRING_CHARACTERS). EFI_INVALID_PARAMETER (null), EFI_BUFFER_TOO_SMALL
// (the string would not fit), EFI_ACCESS_DENIED (Destination overlaps the constant; nothing
// written).
EFI_STATUS CopyResetDataString(UINT16 *Destination);
// 1 when Characters UINT16s at Destination overlap GlobalResetDataString.
UINT8 ResetStringOverlaps(const UINT16 *Destination, UINTN Characters);
