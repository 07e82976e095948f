#include "sim/platform/board.h"

#include <cstring>

#include "guids.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "services/smbus.h"
#include "sim/pei/guard.h"
#include "sim/platform/board_smbus_spi.h"

namespace sim {

namespace {

constexpr uint16_t kChipsetVendorId = 0x8086;  // the vendor id the chipset code checks
// CPUID leaf 1 EBX, ECX (no safer-mode extensions) and EDX of the board's processor.
constexpr uint32_t kCpuidLeaf1Ebx = 0x00100800;
constexpr uint32_t kCpuidLeaf1Ecx = 0x7FFAFBBF;
constexpr uint32_t kCpuidLeaf1Edx = 0xBFEBFBFF;

std::shared_ptr<RegisterFile> MapRegisters(Machine &m, BoardHardware &hw, uint32_t base, uint32_t size,
                                           uint8_t fill = 0) {
  auto regs = std::make_shared<RegisterFile>(size, fill);
  hw.maps.push_back(m.MapMmio(base, size, regs));
  return regs;
}

}  // namespace

void RemoveBoardHardware(Machine &machine, BoardHardware &hw) {
  DetachChipsetModels(hw);
  DetachSmbusAndSpi(hw);
  for (Machine::MapId id : hw.maps) machine.Unmap(id);
  hw = BoardHardware{};
}

void InstallBoardHardware(Machine &m, BoardHardware &hw) {
  ChipsetOptions chipset = hw.chipsetOptions;
  RemoveBoardHardware(m, hw);
  hw.chipsetOptions = std::move(chipset);
  if (!m.Dram()) m.MapDram(kDramWindow);

  // Processor.
  m.SetCpuid(0, 0x16, 0, 0, 0);
  SetCpuSignature(m, kCpuidLeaf1Eax);
  m.SetMsr(0x1B, 0xFEE00900);                // local APIC base, BSP, enabled
  m.SetMsr(0x8B, 0x000000B400000000ull);     // microcode revision
  m.SetMsr(0xCE, 0x0000000000081C00ull);     // platform info: maximum non-turbo ratio 28
  m.SetMsr(0x2E6, 0);
  m.SetMsr(0x2E7, 0);

  // Host bridge 0:0.0 and its register blocks.
  hw.hostBridge = m.AddPciFunction(0, 0, 0, kChipsetVendorId, kHostBridgeDeviceId, 0x06000000u | kHostBridgeRevision);
  hw.hostBridge->Set(0x40, 4, kEndpointRegisterBase | 1);
  hw.hostBridge->Set(0x48, 4, kMcRegisterBase | 1);
  hw.hostBridge->Set(0x60, 4, 0xF0000001);  // PCI Express window, 256 MB
  hw.hostBridge->Set(0x68, 4, kLinkRegisterBase | 1);
  hw.hostBridge->Set(0xE4, 4, kHostCapabilityA);  // capabilities: memory types, ECC, channels
  hw.hostBridge->Set(0xE8, 4, kHostCapabilityB);
  hw.hostBridge->Set(0xEC, 4, kHostCapabilityC);
  // The remap window starts closed (base above limit), as the host bridge comes out of reset.
  hw.hostBridge->Set(0x90, 8, 0x7FFFF00000ull);
  hw.hostBridge->Set(0x98, 8, 0);
  hw.mcModel = std::make_shared<MemoryController>(&m, kMcRegisterSize);
  for (int k = 0; k < 3; ++k) hw.mcModel->comp.resistorOhms[k] = kCompResistorOhms[k];
  hw.mcModel->vrefReportsDone = true;
  ApplySimSettings(m.simSettings(), *hw.mcModel);
  hw.mc = hw.mcModel;
  hw.eye = std::make_shared<EyeModel>(*hw.mcModel);
  hw.eye->clock = [&m] { return m.NowPs(); };
  ApplySimSettings(m.simSettings(), *hw.eye);
  hw.mcModel->eye = hw.eye.get();
  hw.maps.push_back(m.MapMmio(kMcRegisterBase, kMcRegisterSize, hw.mc));
  hw.link = MapRegisters(m, hw, kLinkRegisterBase, 0x1000);
  hw.link->Set(kLinkIoVoltageRegister, 4, 0x40000000);  // DDR I/O on the 950 mV supply
  hw.endpoint = MapRegisters(m, hw, kEndpointRegisterBase, 0x1000);
  hw.aux = MapRegisters(m, hw, kAuxMmioBase, 0x1000);
  hw.aux2 = MapRegisters(m, hw, kAux2MmioBase, 0x1000);
  hw.graphics = m.AddPciFunction(0, 2, 0, kChipsetVendorId, kGraphicsDeviceId, 0x03000002);

  // Chipset: LPC bridge, sideband interface, power-management function and ACPI I/O
  // block, private-register window, GPIO, reset control (sim/platform/board_chipset.h);
  // SMBus and SPI flash (sim/platform/board_smbus_spi.h); the power-management MMIO block.
  InstallChipsetModels(m, hw);
  InstallSmbusAndSpi(m, hw);
  hw.pmMmio = MapRegisters(m, hw, kPmMmioBase, 0x10000);
  hw.trustedExec = MapRegisters(m, hw, kTrustedExecRegisterBase, 0x1000);
  // No TPM: the locality-0 access register reads 0xFF.
  hw.tpm = MapRegisters(m, hw, kTpmBase, 0x5000, 0xFF);
  // Firmware co-processor 0:22.0-5 (default: normal state, mode 0, its memory report
  // ready with 0 MB, boot status valid; BAR0s unassigned until the module gives them).
  InstallCoprocessorModels(m, hw);
}

void SetCpuSignature(Machine &m, uint32_t signature) {
  m.SetCpuid(1, signature, kCpuidLeaf1Ebx, kCpuidLeaf1Ecx, kCpuidLeaf1Edx);
}

void ConfigureDefaultBoard(Platform &p) {
  PolicyBuilder &pol = p.policy();
  const EFI_GUID &mc = MemoryConfigGuid;
  const EFI_GUID &hb = HostBridgePreMemConfigGuid;
  const EFI_GUID &hs = HostServicesConfigGuid;

  // Memory configuration.
  pol.SetU8(mc, MC_OFFSET_SUMMARY_SIZE_CODE, 1);
  pol.SetU8(mc, MC_OFFSET_TIMING_PROFILE, 0);          // SPD timings
  pol.SetU32(mc, MC_OFFSET_STEP_ENABLE, 0x7FFFFFFF);   // every step (bit 31 the module clears anyway)
  pol.SetU8(mc, MC_OFFSET_STEP_ENABLE_EXT, 0x0F);      // step ids 40, 42, 46 and 22 too
  pol.SetU32(mc, MC_OFFSET_OPTIONS, MC_OPTION_FAST_BOOT);
  pol.SetU32(mc, MC_OFFSET_BASE_CLOCK_HZ, 100000000);
  pol.SetU16(mc, MC_OFFSET_MAX_DATA_RATE, 2400);
  pol.SetU8(mc, MC_OFFSET_REF_CLOCK, 0);               // 133 MHz reference
  pol.SetU8(mc, MC_OFFSET_SLOT_CODES + 0, 2);          // channel 0: DIMM 1 slot unused
  pol.SetU8(mc, MC_OFFSET_SLOT_CODES + 1, 2);          // channel 1: DIMM 1 slot unused
  pol.SetU16(mc, MC_OFFSET_PCI_INDEX_PORT, 0xCF8);
  pol.SetU16(mc, MC_OFFSET_PCI_DATA_PORT, 0xCFC);
  pol.SetU8(mc, MC_OFFSET_PASS_MODE, 0);

  // Host bridge.
  pol.SetU8(hb, 0x1C, kSpdAddressChannel0);  // channel 0 DIMM 0
  pol.SetU8(hb, 0x1D, 0);                    // channel 0 DIMM 1: no device
  pol.SetU8(hb, 0x1E, kSpdAddressChannel1);  // channel 1 DIMM 0
  pol.SetU8(hb, 0x1F, 0);                    // channel 1 DIMM 1: no device
  pol.SetU32(hb, 0x24, kMcRegisterBase);
  pol.SetU32(hb, 0x28, kLinkRegisterBase);
  pol.SetU32(hb, 0x2C, kEndpointRegisterBase);
  pol.SetU32(hb, 0x34, kAuxMmioBase);
  pol.SetU32(hb, 0x3C, kAux2MmioBase);
  pol.SetU32(hb, 0x38, 8u << 20);  // SMM region 8 MB
  pol.SetU16(hb, HB_OFFSET_MMIO_WINDOW_MB, 1024);  // MMIO window below 4 GB: DRAM decoded up to 3 GB
  pol.SetU32(hb, 0x6C, 0xC0000000);  // temporary option-ROM window base
  pol.SetU32(hb, 0x70, 0xC0FFFFFF);  // and limit

  // Co-processor: temporary BARs, bounded waits, the memory-init-done report; the lane
  // table is used once the co-processor confirms its revision.
  pol.SetU32(CoprocessorConfigGuid, 28, kCoprocessorPolicyFlags);
  for (int f = 0; f < 3; ++f) pol.SetU32(CoprocessorConfigGuid, 32 + 4 * f, kCoprocessorBar[f]);
  pol.SetU32(SteppingCheckConfigGuid, 28, 1);
  pol.SetU8(PortPhyConfigGuid, 220, 0xFF);  // no lane parameter

  // Host services: the platform slots and the board records.
  // Channel records: lane masks 0xFF/0x00 and the matching pairs the LPDDR3 checks want.
  for (int c = 0; c < 2; ++c) {
    uint8_t *r = &p.channelRecords[12 * c];
    r[0] = 0xFF;
    r[4] = 0xFF;
    r[6] = 0xFF;
    for (int l = 0; l < 8; ++l) p.byteLaneMaps[8 * c + l] = static_cast<uint8_t>(l);
  }
  // Compensation resistors (ohms), then receive termination, data, command, control
  // and clock drive targets.
  p.boardValues = {kCompResistorOhms[0], kCompResistorOhms[1], kCompResistorOhms[2], 50, 26, 20, 20, 26};
  p.WireHostServicesConfig();
  pol.SetU32(hs, HSC_OFFSET_PEI_MEMORY_SIZE_LOW, 64u << 20);
  pol.SetU32(hs, HSC_OFFSET_PEI_MEMORY_SIZE_HIGH, 0);

  // SMBus: the controller's I/O base, address resolution and notify allowed, the SPD
  // EEPROMs' addresses kept out of ARP.
  pol.SetU32(SmbusConfigGuid, offsetof(SmbusConfig, Flags), SMBUS_CONFIG_SERVICES_ENABLE);
  pol.SetU16(SmbusConfigGuid, offsetof(SmbusConfig, IoBase), kSmbusIoBase);
  pol.SetU8(SmbusConfigGuid, offsetof(SmbusConfig, FixedAddressCount), 8);
  for (uint8_t k = 0; k < 8; ++k)
    pol.SetU8(SmbusConfigGuid, offsetof(SmbusConfig, FixedAddresses) + k, static_cast<uint8_t>((0x50 + k) << 1));

  // The two modules on their EEPROMs.
  p.eeproms.clear();
  p.eeproms[kSpdAddressChannel0] = {BuildDdr4Udimm8GbImage(0x53494D00), 512};
  p.eeproms[kSpdAddressChannel1] = {BuildDdr4Udimm8GbImage(0x53494D02), 512};
}

}  // namespace sim
