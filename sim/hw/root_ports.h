// The chipset's PCI Express root ports (devices 0x1C, 0x1D, 0x1B; the function each
// port takes is in its controller's straps, sim/hw/fabric.h).
//
// Design: each port is a bridge function that the fabric can hide. Of its registers the
// link control word (0x50, bit 4 link disable) and the link status word (0x52, bit 13
// link active) behave: a port with a device behind it has its link up at power-on;
// setting link disable takes the link down at once, and clearing it brings the link
// back `linkReturnUs` later, or never. Everything else is a plain register.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sim/hw/fabric.h"
#include "sim/hw/machine.h"

namespace sim {

struct RootPortOptions {
  bool present = true;       // the function exists (unless the fabric hides it)
  bool device = true;        // a device behind it: the link trains
  std::optional<uint64_t> linkReturnUs = 3000;  // after link disable clears; none: never
};

class RootPorts {
 public:
  static constexpr uint32_t kLinkControl = 0x50;
  static constexpr uint32_t kLinkStatus = 0x52;
  static constexpr uint16_t kLinkDisable = 1u << 4;
  static constexpr uint16_t kLinkActive = 1u << 13;

  // Ports without an entry in `options` take the defaults.
  RootPorts(Machine &machine, std::shared_ptr<ChipsetFabric> fabric, const std::map<unsigned, RootPortOptions> &options);
  ~RootPorts();

  bool LinkActive(unsigned index) const;
  // Times the link of a port was disabled.
  unsigned LinkDisables(unsigned index) const;
  std::shared_ptr<PciConfigDevice> Config(unsigned index) const;

 private:
  struct Port {
    unsigned index;
    RootPortOptions options;
    std::shared_ptr<PciConfigDevice> config;
    uint32_t pciAddress;
    bool disabled = false;
    uint64_t upAtPs = 0;
    unsigned disables = 0;
  };
  void OnLinkControl(Port &port);
  Machine &machine_;
  std::vector<Port> ports_;
};

}  // namespace sim
