// The chipset fabric and its high-speed lanes, as private registers of the private-
// register window.
//
// Design:
//  - Which chipset: the board's LPC device id gives the series and generation (0x9Dxx
//    low power; the second-generation desktop ids; every other id the first desktop
//    generation), as the chipset's own straps would.
//  - Lane ownership straps at port 0xCF 0x250-0x25C (a nibble per lane: 0 PCI Express,
//    2 SATA), set at power-on from the options.
//  - The lane PHYs: ports 0xEA, 0xE9, 0xA9, 0xA8 and, on the second desktop generation,
//    0xB0; each holds 0x200 bytes of registers per lane in two banks (from 0x0000 and
//    from 0x8000). An access beyond the port's lanes, or to a PHY the chipset does not
//    have, is recorded as a violation. PHY registers power on as 0.
//  - The fabric ports 0xBA, 0xBB, 0xBC are plain registers; bit 8 of a function's disable
//    register hides that function: Hidden() is asked on every configuration access of
//    the functions the fabric serves (the co-processor's functions 0-4 and the root
//    ports), so a hidden function reads all-ones and drops writes.
//  - The root-port controllers' ports (0xE0-0xE4, 0xC9): register 0 holds the PCI
//    function of each of their four ports and the disable straps (options). Their lane
//    configuration is what a sideband configuration read of 0xFC of the controller's
//    first port returns (bits 15:14); a controller can be made to fail that read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/hw/machine.h"
#include "sim/hw/private_window.h"
#include "sim/hw/sideband.h"

namespace sim {

struct ChipsetKind {
  bool lowPower = false;
  bool secondGeneration = false;
  unsigned rootPorts = 20;  // 12 low power, 20 or 24 desktop
};
ChipsetKind ClassifyChipset(uint16_t lpcDeviceId);

struct FabricOptions {
  // Port 0xCF 0x250 + 4w: owner nibble of lanes 8w..8w+7. Default: every lane PCI
  // Express but for two SATA lanes (low power: 10 and 14; desktop: 18 and 24).
  std::optional<std::array<uint32_t, 4>> laneOwners;
  // Register 0 of each root-port controller: default the functions 0-3 (first
  // controller of a device) or 4-7 (second), no disable straps.
  std::array<uint32_t, 6> controllerStraps = {0x3210, 0x7654, 0x3210, 0x7654, 0x3210, 0x7654};
  // Lane configuration (0-3) of each controller.
  std::array<uint8_t, 6> laneConfiguration{};
  // Controllers whose lane-configuration read fails with this sideband response (1-3).
  std::map<unsigned, uint8_t> laneConfigurationFailures;
};

// A PCI function the fabric can hide: while hidden() says so, reads are all-ones and
// writes are dropped.
class HideableFunction : public Device {
 public:
  HideableFunction(std::shared_ptr<PciConfigDevice> config, std::function<bool()> hidden)
      : config_(std::move(config)), hidden_(std::move(hidden)) {}
  uint64_t Read(uint32_t reg, unsigned width) override;
  void Write(uint32_t reg, unsigned width, uint64_t value) override;
  PciConfigDevice *ConfigSpace() override { return config_.get(); }
  bool Hidden() const { return hidden_ && hidden_(); }

 private:
  std::shared_ptr<PciConfigDevice> config_;
  std::function<bool()> hidden_;
};

class ChipsetFabric {
 public:
  static constexpr uint8_t kOwnershipPort = 0xCF;
  static constexpr uint16_t kOwnershipOffset = 0x250;
  static constexpr uint8_t kMainPort = 0xBA;

  ChipsetFabric(Machine &machine, std::shared_ptr<PrivateRegisterWindow> window, SidebandInterface &sideband,
                uint16_t lpcDeviceId, const FabricOptions &options);
  ~ChipsetFabric();

  const ChipsetKind &Kind() const { return kind_; }
  // Bit 8 of the register at Offset of Port.
  bool Disabled(uint8_t port, uint16_t offset) const;
  // Co-processor functions 0-4 and root port Index (below the chipset's count).
  bool CoprocessorFunctionHidden(unsigned function) const;
  bool RootPortHidden(unsigned index) const;
  // PCI device and function of root port Index, from its controller's straps.
  static constexpr uint8_t kControllerDevice[6] = {0x1C, 0x1C, 0x1D, 0x1D, 0x1B, 0x1B};
  static constexpr uint8_t kControllerPort[6] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xC9};
  unsigned RootPortFunction(unsigned index) const;

  // Lanes of a PHY port on this chipset (0: not a PHY here).
  unsigned PhyLanes(uint8_t port) const;
  uint32_t Phy(uint8_t port, uint16_t offset) const { return static_cast<uint32_t>(window_->Get(port, offset, 4)); }

  std::vector<std::string> violations;

 private:
  void CheckPhyAccess(uint8_t port, uint16_t offset, unsigned width, const char *what);
  Machine &machine_;
  std::shared_ptr<PrivateRegisterWindow> window_;
  ChipsetKind kind_;
};

}  // namespace sim
