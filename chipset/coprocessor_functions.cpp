/*
 * Switches the co-processor's PCI functions on or off according to policy. Set-up first gives
 * functions 0, 1 and 4 temporary BARs, because leaving or entering low-power idle goes through
 * their MMIO blocks. Each function is then switched by the means its number calls for: fabric
 * calls plus idle handling for 0, 1 and 4, private disable registers for 2 and 3, and a
 * power-management register for 5. The switching helpers return no status, so set-up reports only
 * the policy lookup.
 */
#include "chipset/coprocessor_functions.h"

#include "base/base.h"
#include "chipset/chipset_id.h"
#include "chipset/coprocessor.h"
#include "chipset/coprocessor_access.h"
#include "chipset/fabric.h"
#include "chipset/pm_base.h"
#include "chipset/private_regs.h"

namespace {

constexpr UINT32 kLowPowerIdlePolls = 5000;  // of 1 ms
constexpr UINT32 kFunction5Control = 0x620;  // in the power-management MMIO block: bit 31 shows function 5
constexpr UINT32 kFunction5Enable = 1u << 31;
constexpr UINT32 kFunctionDisableValue = 3;

UINT8 ReadCommand(UINT32 Function) {
  return PciRead8(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, COPROCESSOR_REG_COMMAND);
}
void WriteCommand(UINT32 Function, UINT8 Value) {
  PciWrite8(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, COPROCESSOR_REG_COMMAND, Value);
}

// Fabric index of functions 0, 1 and 4; 0 for the others.
UINT32 FabricIndex(UINT32 Function) {
  switch (Function) {
    case 0: return 1;
    case 1: return 2;
    case 4: return 3;
    default: return 0;
  }
}

// Disable registers of functions 2 and 3 on fabric port 0xBA.
UINT16 FunctionDisableRegister(UINT32 Function) {
  // Every number other than 2 gets function 3's register, so callers must pass only 2 or 3.
  const bool lowPower = GetChipsetSeries() == CHIPSET_SERIES_LOW_POWER;
  if (Function == 2) return lowPower ? 0x0C1C : 0x081C;
  return lowPower ? 0x0B1C : 0x071C;
}

// Gives up quietly after about 5 seconds; callers carry on whether or not the busy bit cleared.
void WaitLowPowerIdleSettled(UINT32 Base) {
  for (UINT32 polls = 0; polls < kLowPowerIdlePolls && (MmioRead32(Base + COPROCESSOR_LOW_POWER_IDLE) & COPROCESSOR_LPI_BUSY) != 0;
       ++polls) {
    MicroSecondDelay(1000);
  }
}

}  // namespace

void SetCoprocessorTemporaryBar(UINT32 Function, UINT32 Base) {
  if (!IsCoprocessorFunctionPresent(Function)) return;
  // Decoding is off while the two BAR halves change, so the function cannot answer at a
  // half-written address.
  PciWrite16(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, COPROCESSOR_REG_COMMAND, 0);
  PciWrite32(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, COPROCESSOR_REG_BAR0, Base | 1);
  // A zero upper half keeps the block below 4 GB, which GetCoprocessorMmioBase requires.
  PciWrite32(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, COPROCESSOR_REG_BAR0_HIGH, 0);
  PciWrite16(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, COPROCESSOR_REG_COMMAND, COPROCESSOR_COMMAND_MEMORY);
}

void ExitCoprocessorLowPowerIdle(UINT32 Function) {
  // Must be read before GetCoprocessorMmioBase, which turns memory decode on; otherwise the final
  // write would not restore the original setting. If no base is found, the command register was
  // not touched and needs no restoring.
  const UINT8 command = ReadCommand(Function);
  const UINT32 base = GetCoprocessorMmioBase(Function);
  if (base == 0) return;
  if ((MmioRead32(base + COPROCESSOR_LOW_POWER_IDLE) & COPROCESSOR_LPI_REQUEST) != 0) {
    // The busy bit is given time to clear both before the request is dropped and after, so the
    // change does not land on a transition in progress.
    WaitLowPowerIdleSettled(base);
    MmioAndThenOr32(base + COPROCESSOR_LOW_POWER_IDLE, ~COPROCESSOR_LPI_REQUEST, 0);
    WaitLowPowerIdleSettled(base);
  }
  WriteCommand(Function, command);
}

void EnterCoprocessorLowPowerIdle(UINT32 Function) {
  if (ReadCoprocessorConfig32(Function, COPROCESSOR_REG_INTERRUPT_MODE) != 0) return;
  const UINT32 base = GetCoprocessorMmioBase(Function);
  if (base == 0) return;
  WriteCommand(Function, static_cast<UINT8>(ReadCommand(Function) | COPROCESSOR_COMMAND_MEMORY | COPROCESSOR_COMMAND_BUS_MASTER));
  MmioAndThenOr32(base + COPROCESSOR_LOW_POWER_IDLE, ~0u, COPROCESSOR_LPI_REQUEST);
  // Memory decode goes off last because the idle request above is itself an MMIO write. Bus
  // mastering is left on.
  WriteCommand(Function, static_cast<UINT8>(ReadCommand(Function) & ~COPROCESSOR_COMMAND_MEMORY));
}

void SetCoprocessorFunctionEnabled(UINT32 Function, BOOLEAN Enable) {
  switch (Function) {
    case 0:
    case 1:
    case 4:
      if (Enable) {
        // The order mirrors the disable path: the function is enabled on the fabric before its
        // registers are used, and is put into idle before it is disabled there.
        EnableCoprocessorFunction(FabricIndex(Function));
        ExitCoprocessorLowPowerIdle(Function);
      } else {
        EnterCoprocessorLowPowerIdle(Function);
        DisableCoprocessorFunction(FabricIndex(Function));
      }
      return;
    case 2:
    case 3:
      if (Enable) {
        (void)AndThenOrPrivateRegister32(FABRIC_PORT_MAIN, FunctionDisableRegister(Function), ~FABRIC_FUNCTION_DISABLE, 0);
      } else {
        // The function's own register is written first, before the fabric disable bit is set for
        // it.
        PciWrite32(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, COPROCESSOR_REG_FUNCTION_DISABLE, kFunctionDisableValue);
        (void)AndThenOrPrivateRegister32(FABRIC_PORT_MAIN, FunctionDisableRegister(Function), ~0u, FABRIC_FUNCTION_DISABLE);
      }
      return;
    case 5: {
      UINT32 pm = 0;
      if (GetPmMmioBase(&pm) != EFI_SUCCESS || pm == 0) return;
      // Clears bit 31 and then sets it again only when enabling, leaving the other bits as they
      // were.
      MmioAndThenOr32(pm + kFunction5Control, ~kFunction5Enable, Enable ? kFunction5Enable : 0);
      return;
    }
    default:
      return;
  }
}

EFI_STATUS SetUpCoprocessorFunctions() {
  const CoprocessorConfig *policy = nullptr;
  const EFI_STATUS status = LocateCoprocessorPolicy(&policy);
  if (status != EFI_SUCCESS) return status;
  constexpr UINT32 kBarFunctions[3] = {0, 1, 4};
  // TemporaryBar is indexed by position, not by function number: function 4 takes entry 2.
  for (UINT32 i = 0; i < 3; ++i) SetCoprocessorTemporaryBar(kBarFunctions[i], policy->TemporaryBar[i]);
  const UINT32 flags = policy->Flags;
  SetCoprocessorFunctionEnabled(0, 1);
  // A clear flag actively disables the function rather than leaving it as found. Functions 0 and 4
  // are enabled regardless of flags, and function 5 is not touched here.
  SetCoprocessorFunctionEnabled(1, (flags & COPROCESSOR_FLAG_ENABLE_FUNCTION_1) != 0 ? 1 : 0);
  SetCoprocessorFunctionEnabled(4, 1);
  SetCoprocessorFunctionEnabled(3, (flags & COPROCESSOR_FLAG_ENABLE_FUNCTION_3) != 0 ? 1 : 0);
  SetCoprocessorFunctionEnabled(2, (flags & COPROCESSOR_FLAG_ENABLE_FUNCTION_2) != 0 ? 1 : 0);
  return status;
}
