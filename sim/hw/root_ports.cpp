/*
 * Builds the root port functions and drives their link state from simulated time. A write to link
 * control updates a port's disabled flag and the time its link may return. A read of link status
 * computes the active bit from those fields at that moment, so no timer or event is needed. Ports
 * configured as absent get no entry, which is why lookups compare the stored index instead of
 * using the vector position.
 */
#include "sim/hw/root_ports.h"

namespace sim {

namespace {
constexpr uint16_t kVendorId = 0x8086;
constexpr uint16_t kRootPortDeviceIdBase = 0x0E40;  // a device id of the simulation's own per port
}  // namespace

RootPorts::RootPorts(Machine &machine, std::shared_ptr<ChipsetFabric> fabric,
                     const std::map<unsigned, RootPortOptions> &options)
    : machine_(machine) {
  const unsigned count = fabric->Kind().rootPorts;
  ports_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    Port port;
    port.index = i;
    auto it = options.find(i);
    if (it != options.end()) port.options = it->second;
    if (!port.options.present) continue;
    const unsigned device = ChipsetFabric::kControllerDevice[i / 4];
    const unsigned function = fabric->RootPortFunction(i);
    port.pciAddress = PciConfigAddress(0, device, function, 0);
    port.config = std::make_shared<PciConfigDevice>(kVendorId, uint16_t(kRootPortDeviceIdBase + i), 0x06040000u, 0x81);
    port.config->SetWriteMask(kLinkStatus, 2, 0);
    ports_.push_back(std::move(port));
  }
  // Hooks are attached in a second pass because they keep pointers to the vector's elements, which
  // must not move any more.
  for (Port &port : ports_) {
    Port *p = &port;
    port.config->onRead = [this, p](uint32_t reg, unsigned width, uint64_t &value) {
      if (reg > kLinkStatus + 1 || reg + width <= kLinkStatus) return false;
      // Finds bit 13 of the status word within the value read: a dword at 0x50 has it at bit 29, a
      // byte at 0x53 at bit 5, where the unsigned subtraction wraps and the sum wraps back.
      const unsigned shift = 8 * (kLinkStatus - reg) + 13;
      value = (value & ~(1ull << shift)) | (uint64_t(LinkActive(p->index)) << shift);
      return true;
    };
    port.config->onWrite = [this, p](uint32_t reg, unsigned width, uint64_t) {
      if (reg <= kLinkControl && reg + width > kLinkControl) OnLinkControl(*p);
    };
    const unsigned index = port.index;
    // A weak pointer, so the mapped function does not keep the fabric alive; once the fabric is
    // gone the port counts as not hidden.
    std::weak_ptr<ChipsetFabric> weak = fabric;
    machine_.MapPci(0, (port.pciAddress >> 15) & 0x1F, (port.pciAddress >> 12) & 7,
                    std::make_shared<HideableFunction>(port.config, [weak, index] {
                      auto f = weak.lock();
                      return f && f->RootPortHidden(index);
                    }));
  }
}

// The shared config devices can outlive this object, and their hooks point into it.
RootPorts::~RootPorts() {
  for (Port &port : ports_) {
    port.config->onRead = nullptr;
    port.config->onWrite = nullptr;
  }
}

void RootPorts::OnLinkControl(Port &port) {
  const bool disable = (port.config->Get(kLinkControl, 2) & kLinkDisable) != 0;
  if (disable && !port.disabled) ++port.disables;
  // Only a change from disabled to enabled sets the return time, so rewriting an already clear bit
  // does not delay the link. With 3000 us the link is up 3,000,000,000 ps from now; without a
  // return time the all-ones value keeps it down.
  if (!disable && port.disabled)
    port.upAtPs = port.options.linkReturnUs ? machine_.NowPs() + *port.options.linkReturnUs * 1000000 : ~0ull;
  port.disabled = disable;
}

bool RootPorts::LinkActive(unsigned index) const {
  for (const Port &port : ports_)
    if (port.index == index) return port.options.device && !port.disabled && machine_.NowPs() >= port.upAtPs;
  return false;
}

unsigned RootPorts::LinkDisables(unsigned index) const {
  for (const Port &port : ports_)
    if (port.index == index) return port.disables;
  return 0;
}

std::shared_ptr<PciConfigDevice> RootPorts::Config(unsigned index) const {
  for (const Port &port : ports_)
    if (port.index == index) return port.config;
  return nullptr;
}

}  // namespace sim
