/*
 * Looks up root ports and programs the fabric's disable, grant and destination registers, choosing
 * offsets by chipset series and generation where these differ. Disable requests go from an index
 * through an offset lookup to SetDisableRegister, the one place that changes the disable bit. The
 * lane configuration that GetPcieControllerConfig reads is in the form SetRootPortGrantCounts
 * takes, and the value standing for a failed read is refused there. Results of register writes are
 * discarded, so EFI_SUCCESS from SetRootPortGrantCounts means only that its arguments suited the
 * chipset.
 */
#include "chipset/fabric.h"

#include "base/base.h"
#include "chipset/chipset_id.h"
#include "chipset/private_regs.h"

namespace {

bool LowPower() { return GetChipsetSeries() == CHIPSET_SERIES_LOW_POWER; }
bool Desktop() { return GetChipsetSeries() == CHIPSET_SERIES_DESKTOP; }
bool SecondGeneration() { return GetChipsetGeneration() == CHIPSET_GENERATION_2; }

// ---- function-disable offsets ----------------------------------------------------------
constexpr UINT32 kListALength = 11;
// Index 4 shows why each series has its own table: low-power has 0x0900, giving register 0x091C,
// while the zero on desktop makes SetListedDisable skip the write.
constexpr UINT16 kListADesktop[kListALength] = {0x1100, 0x1000, 0x0F00, 0x0E00, 0, 0, 0x0A00, 0x0900, 0x0C00, 0x0B00, 0x0D00};
constexpr UINT16 kListALowPower[kListALength] = {0x1300, 0x1200, 0x1100, 0x1000, 0x0900, 0x0E00,
                                                 0x0B00, 0x0A00, 0x0D00, 0x0C00, 0x0F00};
constexpr UINT32 kListCLength = 4;
constexpr UINT16 kListC[kListCLength] = {0x0500, 0x0400, 0x0300, 0x0200};
// Co-processor functions by index 1..3 (index 0 has none).
constexpr UINT32 kCoprocessorIndexes = 4;
constexpr UINT16 kCoprocessorDesktop[kCoprocessorIndexes] = {0, 0x0600, 0x0400, 0x0300};
constexpr UINT16 kCoprocessorLowPower[kCoprocessorIndexes] = {0, 0x0A00, 0x0800, 0x0700};
// These already include 0x1C, so DisableFabricFunctionB passes them straight to
// SetDisableRegister; SetListedDisable would add it a second time.
constexpr UINT16 kFunctionBLowPower = 0x101C;  // full register offsets
constexpr UINT16 kFunctionBOther = 0x0C1C;

void SetDisableRegister(UINT8 Port, UINT16 Register, bool Disable) {
  (void)AndThenOrPrivateRegister32(Port, Register, Disable ? ~0u : ~FABRIC_FUNCTION_DISABLE,
                                   Disable ? FABRIC_FUNCTION_DISABLE : 0);
}
// A function's disable register is at its list offset + 0x1C; offset 0 marks an index
// without a function.
void SetListedDisable(UINT8 Port, UINT16 Offset, bool Disable) {
  if (Offset != 0) SetDisableRegister(Port, static_cast<UINT16>(Offset + FABRIC_DISABLE_REGISTER), Disable);
}

UINT16 CoprocessorOffset(UINT32 Index) {
  // Index 0, an index past the table and an unknown series all end as offset 0, which
  // SetListedDisable ignores, so callers need no check of their own.
  if (Index >= kCoprocessorIndexes) return 0;
  if (Desktop()) return kCoprocessorDesktop[Index];
  if (LowPower()) return kCoprocessorLowPower[Index];
  return 0;
}

// ---- grant counts ------------------------------------------------------------------------
// Register indexes (32-bit registers of port 0xBA from the C and D bases) per controller
// k and port i: two at A[8k + 2i], one at B[4k + i].
constexpr UINT8 kGrantADesktop[6 * 8] = {
    0x0B, 0x0C, 0x0E, 0x0F, 0x11, 0x12, 0x14, 0x15, 0x18, 0x19, 0x1B, 0x1C, 0x1E, 0x1F, 0x21, 0x22,
    0x25, 0x26, 0x28, 0x29, 0x2B, 0x2C, 0x2E, 0x2F, 0x32, 0x33, 0x35, 0x36, 0x38, 0x39, 0x3B, 0x3C,
    0x3F, 0x40, 0x42, 0x43, 0x45, 0x46, 0x48, 0x49, 0xB6, 0xB7, 0xB9, 0xBA, 0xBC, 0xBD, 0xBF, 0xC0,
};
constexpr UINT8 kGrantBDesktop[6 * 4] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0C, 0x0D, 0x0E, 0x0F,
    0x14, 0x15, 0x16, 0x17, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23,
};
constexpr UINT8 kGrantALowPower[3 * 8] = {
    0x05, 0x06, 0x08, 0x09, 0x0B, 0x0C, 0x0E, 0x0F, 0x13, 0x14, 0x16, 0x17,
    0x19, 0x1A, 0x1C, 0x1D, 0x21, 0x22, 0x24, 0x25, 0x27, 0x28, 0x2A, 0x2B,
};
constexpr UINT8 kGrantBLowPower[3 * 4] = {0x04, 0x05, 0x06, 0x07, 0x0C, 0x0D, 0x0E, 0x0F, 0x14, 0x15, 0x16, 0x17};
// Grant value of each port by lane configuration.
constexpr UINT8 kGrantValues[4][ROOT_PORTS_PER_CONTROLLER] = {{1, 1, 1, 1}, {2, 4, 1, 1}, {2, 4, 2, 4}, {4, 4, 4, 4}};
constexpr UINT32 kGrantMask = 0x1F;

void SetGrant(UINT16 Offset, UINT32 Value) { (void)AndThenOrPrivateRegister32(FABRIC_PORT_MAIN, Offset, ~kGrantMask, Value); }

}  // namespace

EFI_STATUS GetRootPortDeviceFunction(UINT32 Index, UINT32 *Device, UINT32 *Function) {
  if (Device == nullptr || Function == nullptr || Index >= GetMaxRootPorts()) return EFI_INVALID_PARAMETER;
  // Root port 9, for example, belongs to controller 2 (device 0x1D) and is its port 1, so its
  // function number comes from strap bits 6:4.
  const RootPortController &controller = RootPortControllers[Index / ROOT_PORTS_PER_CONTROLLER];
  UINT32 straps = 0;
  (void)ReadPrivateRegister(controller.Port, ROOT_PORT_CONTROLLER_STRAPS, 4, &straps);
  *Device = controller.Device;
  *Function = RootPortFunctionOf(straps, Index - controller.FirstRootPort);
  return EFI_SUCCESS;
}

// An index without a port gives 0 rather than the window's base, which is the host
// bridge's configuration space.
UINT32 GetRootPortConfigAddress(UINT32 Index) {
  UINT32 device = 0, function = 0;
  if (GetRootPortDeviceFunction(Index, &device, &function) != EFI_SUCCESS) return 0;
  return static_cast<UINT32>(PCI_EXPRESS_BASE + (device << 15) + (function << 12));
}

EFI_STATUS ReadRootPortConfigViaSideband(UINT32 Index, UINT32 *Value) {
  if (Value == nullptr || Index >= ROOT_PORT_CONTROLLERS * ROOT_PORTS_PER_CONTROLLER) return EFI_INVALID_PARAMETER;
  const RootPortController &controller = RootPortControllers[Index / ROOT_PORTS_PER_CONTROLLER];
  UINT8 response = 0;
  // The target byte packs the device above three low bits that take the port's place in its
  // controller: root port 6 gives 0x1C << 3 | 2 = 0xE2.
  return SendSidebandMessage(controller.Port, SIDEBAND_OP_CONFIG_READ, ROOT_PORT_REG_LANE_CONFIG,
                             static_cast<UINT8>(controller.Device << 3 | (Index & 3)), Value, &response);
}

// A configuration that could not be read is not guessed: callers then program nothing
// for the controller.
UINT32 GetPcieControllerConfig(UINT32 K) {
  UINT32 value = 0;
  // One read of the controller's first root port serves all four ports. A K of 6 gives index 24,
  // which the sideband read rejects, so it also ends as LANE_CONFIG_UNKNOWN.
  if (ReadRootPortConfigViaSideband(K * ROOT_PORTS_PER_CONTROLLER, &value) != EFI_SUCCESS) return LANE_CONFIG_UNKNOWN;
  return (value >> 14) & 3;
}

UINT32 GetRootPortControllerCount() {
  if (LowPower()) return 3;
  if (SecondGeneration()) return 6;
  return 5;
}

void DisableFabricFunctionA(UINT32 Index) {
  if (Index >= kListALength) return;
  if (Desktop()) SetListedDisable(FABRIC_PORT_A, kListADesktop[Index], true);
  if (LowPower()) SetListedDisable(FABRIC_PORT_A, kListALowPower[Index], true);
}

void DisableFabricFunctionB() {
  SetDisableRegister(FABRIC_PORT_MAIN, LowPower() ? kFunctionBLowPower : kFunctionBOther, true);
}

void DisableFabricFunctionC(UINT32 Index) {
  if (Index < kListCLength) SetListedDisable(FABRIC_PORT_C, kListC[Index], true);
}

UINT16 GetRootPortFabricOffset(UINT32 Index) {
  // Offsets fall by 0x100 as the index rises: port 3 on a second-generation desktop chipset is at
  // 0x333C - 0x300 + 0x400 = 0x343C. The index is not checked here, so DisableRootPortFunction
  // checks it first.
  UINT32 offset = LowPower() ? 0x2B3C - 0x100 * Index : 0x333C - 0x100 * Index;
  if (SecondGeneration()) offset += 0x400;
  return static_cast<UINT16>(offset);
}

void DisableRootPortFunction(UINT32 Index) {
  if (Index >= GetMaxRootPorts()) return;
  SetDisableRegister(FABRIC_PORT_MAIN, GetRootPortFabricOffset(Index), true);
}

void DisableCoprocessorFunction(UINT32 Index) { SetListedDisable(FABRIC_PORT_MAIN, CoprocessorOffset(Index), true); }
void EnableCoprocessorFunction(UINT32 Index) { SetListedDisable(FABRIC_PORT_MAIN, CoprocessorOffset(Index), false); }

EFI_STATUS SetRootPortGrantCounts(UINT32 K, UINT32 Configuration) {
  // This also turns away LANE_CONFIG_UNKNOWN, and it must come before the value indexes
  // kGrantValues, which has four rows.
  if (Configuration > LANE_CONFIG_1X4) return EFI_INVALID_PARAMETER;
  const UINT8 *a = nullptr;
  const UINT8 *b = nullptr;
  UINT32 controllers = 0;
  UINT16 c = 0, d = 0;
  if (LowPower()) {
    a = kGrantALowPower, b = kGrantBLowPower, controllers = 3, c = 0x41CC, d = 0x45D0;
  } else if (Desktop()) {
    a = kGrantADesktop, b = kGrantBDesktop, controllers = 6;
    c = SecondGeneration() ? 0x42D8 : 0x4214;
    d = SecondGeneration() ? 0x4834 : 0x46DC;
  } else {
    return EFI_UNSUPPORTED;
  }
  if (K >= controllers) return EFI_INVALID_PARAMETER;
  for (UINT32 i = 0; i < ROOT_PORTS_PER_CONTROLLER; ++i) {
    const UINT32 value = kGrantValues[Configuration][i];
    // Each port's value goes into three registers. On a first-generation desktop chipset,
    // controller 1, port 2 uses a[12], a[13] and b[6] (0x1E, 0x1F and 0x06), so the offsets are
    // 0x428C, 0x4290 and 0x46F4.
    SetGrant(static_cast<UINT16>(c + 4 * a[K * 8 + i * 2]), value);
    SetGrant(static_cast<UINT16>(c + 4 * a[K * 8 + i * 2 + 1]), value);
    SetGrant(static_cast<UINT16>(d + 4 * b[K * 4 + i]), value);
  }
  return EFI_SUCCESS;
}

void SetRootPortDestinationIds() {
  const UINT16 base = LowPower() ? 0x4198 : SecondGeneration() ? 0x4274 : 0x41C0;
  const UINT32 ports = GetMaxRootPorts();
  for (UINT32 i = 0; i < 8 || i < ports; ++i) {
    // Ids step by 2 within a block of eight ports, and the blocks do not ascend: ports 0 to 7 get
    // 0x1C0 to 0x1CE, port 8 starts at 0x1D0 and port 16 at 0x1B0, so port 17 gets 0x1B2.
    const UINT32 group = i < 8 ? 0x1C0 : i < 16 ? 0x1D0 : 0x1B0;
    (void)WritePrivateRegister(FABRIC_PORT_MAIN, static_cast<UINT16>(base + 4 * i), 4, group + 2 * (i % 8));
  }
}
