// The chipset watchdog: a countdown in the ACPI I/O block that resets the platform when
// boot firmware stops making progress. WatchdogPpi lets any module arm it around a risky
// step; the known-reset announcement keeps a reset the firmware asks for itself from
// being taken for a hang.
#pragma once

#include "pi/pei.h"

// The watchdog register, ACPI I/O base + 0x54 (32-bit).
constexpr UINT16 WATCHDOG_REGISTER_OFFSET = 0x54;
constexpr UINT32 WATCHDOG_TIMEOUT_MASK = 0x000003FFu;   // time-out - 1
constexpr UINT32 WATCHDOG_START_BITS = 0x0000E000u;     // bits 13-15 set on a start
constexpr UINT32 WATCHDOG_RUNNING = 1u << 14;
constexpr UINT32 WATCHDOG_REQUIRED_MASK = 0x003F0000u;  // bits 21:16
constexpr UINT32 WATCHDOG_UNEXPECTED_RESET = 1u << 22;  // set on a start unless a known reset was announced
constexpr UINT32 WATCHDOG_EXPIRED = 1u << 23;
constexpr UINT32 WATCHDOG_STATUS_MASK = 0x03000000u;    // bits 25:24, write 1 to clear
constexpr UINT32 WATCHDOG_RELOAD = 1u << 31;
constexpr UINT32 WATCHDOG_STOP_MASK = 0xFFBF3FFFu;         // clears bits 22, 15, 14
constexpr UINT32 WATCHDOG_KNOWN_RESET_MASK = 0xFFBF7FFFu;  // clears bits 22, 15
constexpr UINT32 WATCHDOG_MAX_TIMEOUT = 1023;

// WatchdogPpiGuid: six slots, no This pointer.
struct WatchdogPpi {
  EFI_STATUS(EFIAPI *StartWatchdog)(UINT32 TimeOut);
  UINT8(EFIAPI *HasWatchdogExpired)();
  void(EFIAPI *StopWatchdog)();
  void(EFIAPI *AllowKnownReset)();
  UINT8(EFIAPI *IsWatchdogRequired)();
  UINT8(EFIAPI *GetWatchdogStatus)();
};
static_assert(sizeof(WatchdogPpi) == 24);
static_assert(offsetof(WatchdogPpi, AllowKnownReset) == 12);
static_assert(offsetof(WatchdogPpi, GetWatchdogStatus) == 20);

// The I/O port of the watchdog register, or 0 when the ACPI base is not known (0:31.2
// absent): every slot then leaves the hardware alone.
UINT16 GetWatchdogRegisterPort();

// EFI_SUCCESS; EFI_INVALID_PARAMETER for a time-out of 0 or above 1023 (nothing written);
// EFI_UNSUPPORTED when there is no watchdog register to write.
EFI_STATUS EFIAPI StartWatchdog(UINT32 TimeOut);
UINT8 EFIAPI HasWatchdogExpired();   // bit 23
void EFIAPI StopWatchdog();          // clears bits 22, 15, 14
void EFIAPI AllowKnownReset();       // sets the known-reset flag, clears bits 22, 15
UINT8 EFIAPI IsWatchdogRequired();   // bits 21:16 nonzero
UINT8 EFIAPI GetWatchdogStatus();    // bit 14

// The static descriptor (flags 0x80000010) the early south-bridge set-up installs.
const EFI_PEI_PPI_DESCRIPTOR *GetWatchdogPpiDescriptor();
