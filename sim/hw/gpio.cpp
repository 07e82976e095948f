/*
 * Enforces pad ownership on writes that reach four private ports. Ownership and pad settings live
 * in the shared window itself; the tables here only say where each group's registers are. A hook
 * on each port turns an offset back into a group and pad, looks up the owner and decides whether
 * the write is kept.
 */
#include "sim/hw/gpio.h"

#include <cstdio>

namespace sim {

namespace {

// Each entry gives the port, the first ownership register, the first configuration register and
// the pad count. Its position is the group number callers pass, so entries must not be reordered.
const std::vector<GpioCommunities::Group> kLowPower = {
    {0xAF, 0x20, 0x400, 24}, {0xAF, 0x30, 0x4C0, 24}, {0xAE, 0x20, 0x400, 24}, {0xAE, 0x30, 0x4C0, 24},
    {0xAE, 0x40, 0x580, 24}, {0xAC, 0x20, 0x400, 24}, {0xAC, 0x30, 0x4C0, 8},  {0xAD, 0x20, 0x400, 12},
};
const std::vector<GpioCommunities::Group> kDesktop = {
    {0xAF, 0x20, 0x400, 24}, {0xAF, 0x2C, 0x4C0, 24}, {0xAE, 0x20, 0x400, 24}, {0xAE, 0x2C, 0x4C0, 24},
    {0xAE, 0x38, 0x580, 13}, {0xAE, 0x40, 0x5E8, 24}, {0xAE, 0x4C, 0x6A8, 24}, {0xAE, 0x58, 0x768, 24},
    {0xAC, 0x20, 0x400, 11}, {0xAD, 0x20, 0x400, 12},
};

}  // namespace

GpioCommunities::GpioCommunities(std::shared_ptr<PrivateRegisterWindow> window, std::function<bool()> lowPowerLayout)
    : window_(std::move(window)), lowPower_(std::move(lowPowerLayout)) {
  for (uint8_t port = 0xAC; port <= 0xAF; ++port)
    window_->HookPort(port, nullptr, [this, port](uint16_t offset, unsigned width, uint64_t value) {
      return OnWrite(port, offset, width, value);
    });
}

GpioCommunities::~GpioCommunities() {
  // The hooks hold this, so they must not stay behind in the shared window.
  for (uint8_t port = 0xAC; port <= 0xAF; ++port) window_->HookPort(port, nullptr, nullptr);
}

const std::vector<GpioCommunities::Group> &GpioCommunities::Layout() const { return lowPower_() ? kLowPower : kDesktop; }

void GpioCommunities::SetOwner(uint8_t group, uint16_t pad, uint8_t owner) {
  const Group &g = Layout().at(group);
  const uint16_t reg = uint16_t(g.ownership + (pad / 8) * 4);
  // Pad 13 is the sixth nibble of the second dword: register +4, shift 20.
  const unsigned shift = (pad % 8) * 4;
  uint64_t v = window_->Get(g.port, reg, 4);
  v = (v & ~(uint64_t(0xF) << shift)) | (uint64_t(owner & 3) << shift);
  window_->Set(g.port, reg, 4, v);
}

uint8_t GpioCommunities::Owner(uint8_t group, uint16_t pad) const {
  const Group &g = Layout().at(group);
  return uint8_t((window_->Get(g.port, uint16_t(g.ownership + (pad / 8) * 4), 4) >> ((pad % 8) * 4)) & 3);
}

bool GpioCommunities::OutputLevel(uint8_t group, uint16_t pad) const {
  const Group &g = Layout().at(group);
  return (window_->Get(g.port, uint16_t(g.padConfig + pad * 8), 4) & 1) != 0;
}

bool GpioCommunities::OnWrite(uint8_t port, uint16_t offset, unsigned width, uint64_t) {
  const auto &layout = Layout();
  for (size_t i = 0; i < layout.size(); ++i) {
    const Group &g = layout[i];
    if (g.port != port) continue;
    // Rounds up to whole dwords, so 13 pads take 8 bytes.
    const uint16_t ownershipEnd = uint16_t(g.ownership + ((g.pads + 7) / 8) * 4);
    if (offset + width > g.ownership && offset < ownershipEnd) return false;  // the board's, not the host's
    if (offset < g.padConfig || offset >= g.padConfig + g.pads * 8) continue;
    // Both dwords of a pad lead to it: offset 0x4D4 in a group starting at 0x4C0 is pad 2.
    const uint16_t pad = uint16_t((offset - g.padConfig) / 8);
    const uint8_t owner = Owner(uint8_t(i), pad);
    if (owner == 0) return true;
    char what[96];
    std::snprintf(what, sizeof what, "write to pad %u of group %zu (port 0x%02X), owned by agent %u", pad, i, port,
                  owner);
    violations.push_back(what);
    return false;
  }
  return true;
}

}  // namespace sim
