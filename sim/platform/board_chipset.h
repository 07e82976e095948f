// The board's chipset wiring: which chipset it carries (the LPC bridge's device id and
// revision, whether the power-management function 0:31.2 is there, who owns which GPIO
// pads) and the chipset device models put on it:
//
//  - 0:31.0 with its identity and the four generic I/O decode registers 0x84-0x90
//    (enable, base 15:2, mask 23:18 writable).
//  - 0:31.1: hiding and the sideband message interface (sim/hw/sideband.h); bytes 0x60
//    (HPET selection) and 0x70 (requester id) are plain registers, and the HPET (the
//    machine's 24 MHz block) answers at the base bits 1:0 of 0x60 select.
//  - 0:31.2, or its absence: the ACPI I/O block follows its base and decode enable
//    (sim/hw/acpi_io.h); without the function the block stays at 0x1800 and the
//    power-management MMIO block at 0xFE000000.
//  - The private-register window (sim/hw/private_window.h) with the GPIO communities
//    (sim/hw/gpio.h).
//  - Port 0xCF9 (sim/hw/reset_control.h); every hardware reset goes to one ResetLog.
//  - The fabric with the lane straps, lane PHYs and root-port controllers
//    (sim/hw/fabric.h), and the root ports (sim/hw/root_ports.h).
//  - The firmware co-processor 0:22.0-5 (sim/hw/coprocessor.h) and, when the board has
//    it, the co-processor's TPM (sim/hw/firmware_tpm.h; then 0xFED30800 bits 18:16 read 7).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/hw/acpi_io.h"
#include "sim/hw/coprocessor.h"
#include "sim/hw/fabric.h"
#include "sim/hw/gpio.h"
#include "sim/hw/machine.h"
#include "sim/hw/private_window.h"
#include "sim/hw/reset_control.h"
#include "sim/hw/root_ports.h"
#include "sim/hw/sideband.h"
#include "sim/hw/firmware_tpm.h"

namespace sim {

struct BoardHardware;

struct ChipsetOptions {
  uint16_t lpcDeviceId = 0x9D4E;  // low-power series, first generation
  uint8_t lpcRevision = 0x21;
  bool powerManagementPresent = true;
  // Pads another agent owns (the rest are the host's). Groups as the board's series
  // lays them out.
  std::vector<GpioOwner> gpioOwners = {{7, 8, 1}, {7, 9, 1}, {0, 23, 2}};
  FabricOptions fabric;
  std::map<unsigned, RootPortOptions> rootPorts;  // by root-port index; the rest default
  CoprocessorOptions coprocessor;
  std::optional<FirmwareTpmOptions> firmwareTpm;  // the co-processor's TPM (default: none)
};

// Installs the chipset functions and models on the machine (hw.chipsetOptions says
// which chipset); their mappings are added to hw.maps.
void InstallChipsetModels(Machine &machine, BoardHardware &hw);
// The co-processor and its TPM (after the power-management MMIO and trusted-execution
// register blocks are in place).
void InstallCoprocessorModels(Machine &machine, BoardHardware &hw);
// Takes the models' timed events and poll models off the machine (RemoveBoardHardware).
void DetachChipsetModels(BoardHardware &hw);

// What the chipset keeps over a reset (its always-powered part: the watchdog's status and
// its unexpected-reset bit), taken before the board is powered on again and put back
// after.
struct ChipsetKept {
  bool valid = false;
  uint32_t watchdog = 0;
};
ChipsetKept KeepOverReset(const BoardHardware &hw);
void RestoreAfterReset(BoardHardware &hw, const ChipsetKept &kept);

}  // namespace sim
