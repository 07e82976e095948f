// The chipset's GPIO communities: private ports 0xAC-0xAF of the private-register window.
//
// Design: each group of pads has pad-ownership registers (4 bits per pad, eight pads per
// dword, the 2-bit owner code in the low bits; 0 is the host) and two configuration
// dwords per pad (bit 0 of the first the output level). The layout follows the chipset
// series of the board's LPC device id (0x9Dxx the low-power layout, else the desktop
// one). Ownership is set by the board, never by the host: host writes to an ownership
// register are dropped. A host write to the configuration of a pad another agent owns
// is dropped and recorded as a violation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/private_window.h"

namespace sim {

struct GpioOwner {
  uint8_t group;
  uint16_t pad;
  uint8_t owner;  // 0 host, 1-3 other agents
};

class GpioCommunities {
 public:
  // `lowPowerLayout` is asked on every access (the board's chipset series).
  GpioCommunities(std::shared_ptr<PrivateRegisterWindow> window, std::function<bool()> lowPowerLayout);
  ~GpioCommunities();

  void SetOwner(uint8_t group, uint16_t pad, uint8_t owner);
  uint8_t Owner(uint8_t group, uint16_t pad) const;
  bool OutputLevel(uint8_t group, uint16_t pad) const;
  std::vector<std::string> violations;

  struct Group {
    uint8_t port;
    uint16_t ownership;
    uint16_t padConfig;
    uint16_t pads;
  };
  const std::vector<Group> &Layout() const;

 private:
  bool OnWrite(uint8_t port, uint16_t offset, unsigned width, uint64_t value);
  std::shared_ptr<PrivateRegisterWindow> window_;
  std::function<bool()> lowPower_;
};

}  // namespace sim
