// The default board: the devices it puts on the simulated machine and the platform's
// choices for it (silicon policy, board records, SPD EEPROMs). Two channels, one
// DDR4-2400 8 GB UDIMM in slot 0 of each, slot 1 empty.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/hw/machine.h"
#include "sim/hw/eye_model.h"
#include "sim/hw/memory_controller.h"
#include "sim/hw/smbus_controller.h"
#include "sim/hw/smbus_devices.h"
#include "sim/hw/spi_controller.h"
#include "sim/platform/board_chipset.h"
#include "sim/platform/platform.h"

namespace sim {

class DramDevices;

// Addresses and identities of the default board.
constexpr uint32_t kMcRegisterBase = 0xFED10000;  // memory-controller register block
constexpr uint32_t kMcRegisterSize = 0x8000;
constexpr uint32_t kLinkRegisterBase = 0xFED18000;      // processor side of the chipset link
constexpr uint32_t kLinkIoVoltageRegister = 0xB38;      // bits 30-31 both 0: DDR I/O at 850 mV
constexpr uint32_t kEndpointRegisterBase = 0xFED19000;  // endpoint register block
constexpr uint32_t kAuxMmioBase = 0xFED84000;           // further host-bridge register blocks
constexpr uint32_t kAux2MmioBase = 0xFED85000;
constexpr uint32_t kTrustedExecRegisterBase = 0xFED30000;
constexpr uint32_t kTpmBase = 0xFED40000;
constexpr uint32_t kPmMmioBase = 0xFE000000;
// Temporary BAR0s the board's policy gives co-processor functions 0, 1 and 4.
constexpr uint32_t kCoprocessorBar[3] = {0xFEDA0000, 0xFEDA1000, 0xFEDA2000};
// The board's co-processor policy: bounded packet waits, the memory-init-done report.
constexpr uint32_t kCoprocessorPolicyFlags = (1u << 0) | (1u << 10);
constexpr uint32_t kPrivateRegisterBase = 0xFD000000;  // 64 KB per private port
constexpr uint32_t kPrivateRegisterSize = 0x01000000;
constexpr uint32_t kDramWindow = 0xC0000000;  // DRAM visible below 3 GB
constexpr uint16_t kAcpiIoBase = 0x1800;
constexpr uint16_t kSmbusIoBase = 0xEFA0;  // what the policy gives the SMBus controller
constexpr uint16_t kResetControlPort = ResetControlPort::kPort;
constexpr uint16_t kHostBridgeDeviceId = 0x5904;
constexpr uint8_t kHostBridgeRevision = 0x02;
// Device ids of functions whose id the module never checks: values of the simulation's own.
constexpr uint16_t kGraphicsDeviceId = 0x0E02;
constexpr uint16_t kSidebandDeviceId = 0x0E1F;
constexpr uint16_t kPowerManagementDeviceId = 0x0E2F;
constexpr uint16_t kSmbusDeviceId = 0x0E3F;
constexpr uint16_t kSpiDeviceId = 0x0E4F;
// Host bridge capability registers 0xE4, 0xE8, 0xEC: DDR3, DDR4 and LPDDR3 allowed, no
// ratio limits, no mailbox option, ECC and channel layout left to the configuration.
constexpr uint32_t kHostCapabilityA = 0x00000001;
constexpr uint32_t kHostCapabilityB = 0x0000000C;
constexpr uint32_t kHostCapabilityC = 0x00000000;
constexpr uint32_t kCpuidLeaf1Eax = 0x000806EA;  // signature 0x806E0, stepping 0xA
constexpr uint64_t kMcCompletionRegister = 0x5D10;  // 64-bit, non-zero after a completed init
constexpr uint32_t kPowerManagementWarmBits = (1u << 21) | (1u << 23);  // 0:31.2 register 0xA0
// The three compensation reference resistors on the board, in ohms: what the DDR I/O's
// compensation unit is wired to, and what the platform's board record reports.
constexpr uint16_t kCompResistorOhms[3] = {121, 75, 100};
constexpr uint8_t kSpdAddressChannel0 = 0x50;
constexpr uint8_t kSpdAddressChannel1 = 0x52;

// The devices of one power-on of the board (the register blocks hold their state).
struct BoardHardware {
  std::shared_ptr<PciConfigDevice> hostBridge, graphics, coprocessor, lpc, sideband, powerManagement, smbus;
  std::shared_ptr<RegisterFile> mc, link, endpoint, aux, aux2, trustedExec, tpm, pmMmio;
  std::shared_ptr<MemoryController> mcModel;  // the same device as `mc`, with its behaviours
  // Chipset models (sim/platform/board_chipset.h); powerManagement is null when the
  // board has no 0:31.2.
  ChipsetOptions chipsetOptions;  // kept over InstallBoardHardware
  std::shared_ptr<PrivateRegisterWindow> privateRegs;
  std::shared_ptr<SidebandInterface> sidebandModel;
  std::shared_ptr<AcpiIoBlock> acpi;
  std::shared_ptr<GpioCommunities> gpio;
  std::shared_ptr<ResetControlPort> resetControl;
  std::shared_ptr<ChipsetFabric> fabric;
  std::shared_ptr<RootPorts> rootPorts;
  std::shared_ptr<Coprocessor> coprocessorModel;  // `coprocessor` is its function 0
  std::shared_ptr<FirmwareTpmWindow> tpmModel;               // null without the co-processor's TPM
  std::shared_ptr<ResetLog> resetLog;  // every hardware reset of this power-on
  std::shared_ptr<DramDevices> dram;   // the modules' devices, once seated (sim/platform/dram_board.h)
  // SMBus and SPI flash (sim/platform/board_smbus_spi.h).
  std::shared_ptr<SmbusController> smbusModel;
  std::shared_ptr<SpdEepromSet> spdEeproms;
  std::vector<std::shared_ptr<ArpDevice>> arpDevices;
  std::shared_ptr<PciConfigDevice> spi;
  std::shared_ptr<SpiController> spiModel;
  std::shared_ptr<EyeModel> eye;              // the DRAM channel's eye, attached to `mcModel`
  std::vector<Machine::MapId> maps;
};

// Puts the board's devices on the machine in their power-on state (the chipset that
// hw.chipsetOptions names). A machine that
// already carries the board (a warm reset) has its old mappings replaced; DRAM is mapped
// only when the machine has none yet, so its content survives.
void InstallBoardHardware(Machine &machine, BoardHardware &hw);
void RemoveBoardHardware(Machine &machine, BoardHardware &hw);

// CPUID leaf 1 with another family/model/stepping signature in EAX (the board's other
// leaf-1 registers stay).
void SetCpuSignature(Machine &machine, uint32_t signature);

// Fills the platform's policy, board records and EEPROMs with the default board.
void ConfigureDefaultBoard(Platform &platform);

}  // namespace sim
