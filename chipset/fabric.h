// The chipset fabric: the root-port controllers (four ports each) with their PCI
// addresses and lane configurations, the fabric's function-disable registers (bit 8 of
// a register on fabric port 0xBA, 0xBB or 0xBC hides a function), and the root ports'
// grant counts and destination ids.
#pragma once

#include "pi/types.h"

constexpr UINT8 FABRIC_PORT_MAIN = 0xBA;  // root ports, co-processor functions, grants
constexpr UINT8 FABRIC_PORT_C = 0xBB;
constexpr UINT8 FABRIC_PORT_A = 0xBC;
constexpr UINT32 FABRIC_FUNCTION_DISABLE = 1u << 8;  // at a function's offset + 0x1C
constexpr UINT16 FABRIC_DISABLE_REGISTER = 0x1C;

// One root-port controller: its PCI device, its private port and its first root port.
struct RootPortController {
  UINT8 Device;
  UINT8 Port;
  UINT8 FirstRootPort;
};
constexpr UINT32 ROOT_PORTS_PER_CONTROLLER = 4;
constexpr UINT32 ROOT_PORT_CONTROLLERS = 6;
inline constexpr RootPortController RootPortControllers[ROOT_PORT_CONTROLLERS] = {
    {0x1C, 0xE0, 0}, {0x1C, 0xE1, 4}, {0x1D, 0xE2, 8}, {0x1D, 0xE3, 12}, {0x1B, 0xE4, 16}, {0x1B, 0xC9, 20},
};
// Register 0 of a controller's port: the PCI function of its port p in bits 4p+2:4p,
// and in bit 16 + p the strap that disables port p.
constexpr UINT16 ROOT_PORT_CONTROLLER_STRAPS = 0x0000;
constexpr UINT32 RootPortFunctionOf(UINT32 Straps, UINT32 PortInController) {
  return (Straps >> (4 * PortInController)) & 7;
}
constexpr UINT32 ROOT_PORT_DISABLE_STRAP_SHIFT = 16;

// Lane configuration of a controller: bits 15:14 of configuration register 0xFC of its
// first root port, read through the sideband.
constexpr UINT16 ROOT_PORT_REG_LANE_CONFIG = 0xFC;
constexpr UINT32 LANE_CONFIG_4X1 = 0;        // four x1 ports
constexpr UINT32 LANE_CONFIG_1X2_2X1 = 1;    // one x2 and two x1: port 1 unused
constexpr UINT32 LANE_CONFIG_2X2 = 2;        // two x2: ports 1 and 3 unused
constexpr UINT32 LANE_CONFIG_1X4 = 3;        // one x4: ports 1, 2, 3 unused
// What GetPcieControllerConfig returns when the configuration could not be read.
constexpr UINT32 LANE_CONFIG_UNKNOWN = 0xFFFFFFFFu;

// Root port Index (below GetMaxRootPorts) at PCI 0:*Device.*Function. EFI_SUCCESS, or
// EFI_INVALID_PARAMETER for another index or a null pointer.
EFI_STATUS GetRootPortDeviceFunction(UINT32 Index, UINT32 *Device, UINT32 *Function);
// Its configuration base in the PCI Express window; 0 for an index that has no port.
UINT32 GetRootPortConfigAddress(UINT32 Index);
// Configuration register 0xFC of root port Index, read by a sideband message to its
// controller's port. EFI_INVALID_PARAMETER for an index without a controller, else the
// message's status (*Value is only written on success).
EFI_STATUS ReadRootPortConfigViaSideband(UINT32 Index, UINT32 *Value);
// Lane configuration (LANE_CONFIG_*) of controller K, or LANE_CONFIG_UNKNOWN when the
// read fails.
UINT32 GetPcieControllerConfig(UINT32 K);
// 3 on the low-power series, 6 on the second desktop generation, else 5.
UINT32 GetRootPortControllerCount();

// Set the function-disable bit (Enable... clears it). Indexes without a function on
// this chipset are ignored.
void DisableFabricFunctionA(UINT32 Index);  // list A on port 0xBC, indexes 0..10
void DisableFabricFunctionB();
void DisableFabricFunctionC(UINT32 Index);  // list C on port 0xBB, indexes 0..3
void DisableRootPortFunction(UINT32 Index);  // below GetMaxRootPorts
void DisableCoprocessorFunction(UINT32 Index);  // co-processor functions 0, 1, 4: indexes 1, 2, 3
void EnableCoprocessorFunction(UINT32 Index);
// Offset on port 0xBA of root port Index's disable register.
UINT16 GetRootPortFabricOffset(UINT32 Index);

// Grant counts of controller K's four ports for lane configuration 0..3. EFI_SUCCESS;
// EFI_INVALID_PARAMETER for another configuration or a controller this chipset lacks;
// EFI_UNSUPPORTED on an unknown chipset.
EFI_STATUS SetRootPortGrantCounts(UINT32 K, UINT32 Configuration);
// Destination ids of the root ports (the first eight whatever the port count).
void SetRootPortDestinationIds();
