// Chipset identity: series, generation and stepping code of the chipset, taken from the
// device id and revision of its LPC bridge (PCI 0:31.0), and the port counts derived
// from them. Every chipset routine keys its register offsets and table rows on these.
#pragma once

#include "pi/types.h"

constexpr UINT16 CHIPSET_VENDOR_ID = 0x8086;

// LPC bridge, PCI 0:31.0.
constexpr UINTN LPC_BUS = 0;
constexpr UINTN LPC_DEVICE = 31;
constexpr UINTN LPC_FUNCTION = 0;

// Series codes.
constexpr UINT8 CHIPSET_SERIES_DESKTOP = 1;
constexpr UINT8 CHIPSET_SERIES_LOW_POWER = 2;
constexpr UINT8 CHIPSET_SERIES_UNKNOWN = 3;

// Generation codes.
constexpr UINT8 CHIPSET_GENERATION_1 = 1;
constexpr UINT8 CHIPSET_GENERATION_2 = 2;
constexpr UINT8 CHIPSET_GENERATION_UNKNOWN = 3;

// Stepping codes.
constexpr UINT8 CHIPSET_STEPPING_DESKTOP_G1_A0 = 0x01;  // revision 0x10
constexpr UINT8 CHIPSET_STEPPING_DESKTOP_G1_B0 = 0x02;  // revision 0x20
constexpr UINT8 CHIPSET_STEPPING_DESKTOP_G1_C0 = 0x03;  // revision 0x30
constexpr UINT8 CHIPSET_STEPPING_DESKTOP_G1_D0 = 0x04;  // revision 0x31
constexpr UINT8 CHIPSET_STEPPING_DESKTOP_G2_A0 = 0x40;  // revision 0x00
constexpr UINT8 CHIPSET_STEPPING_LOW_POWER_B0 = 0x23;   // revision 0x10
constexpr UINT8 CHIPSET_STEPPING_LOW_POWER_B1 = 0x24;   // revision 0x11
constexpr UINT8 CHIPSET_STEPPING_LOW_POWER_C0 = 0x25;   // revision 0x20
constexpr UINT8 CHIPSET_STEPPING_LOW_POWER_C1 = 0x26;   // revision 0x21
constexpr UINT8 CHIPSET_STEPPING_UNKNOWN = 0x41;

// The module executes in place and keeps no writable state, so each call reads the two
// identity registers of 0:31.0 again (two configuration reads).
UINT8 GetChipsetSeries();
UINT8 GetChipsetGeneration();
UINT8 GetChipsetSteppingCode();
// 1 when the vendor id is CHIPSET_VENDOR_ID and the device id is in a known list, else 0.
UINT8 IsSupportedChipset();

// Root ports (in controllers of four) and SATA ports of this chipset; 0 when unknown.
UINT8 GetMaxRootPorts();
UINT8 GetMaxSataPorts();
