/*
 * Fills a shared register window with the power-on state of a chipset's lane straps and root-port
 * controllers, then answers questions from those registers. The device id is classified first,
 * because the default straps, the port count and the PHY lane counts depend on it. The predicates
 * read the window afresh on each call, so a later register change takes effect at once. PHY
 * accesses are watched through hooks that only report out-of-range offsets.
 */
#include "sim/hw/fabric.h"

#include <cstdio>

namespace sim {

namespace {

bool InRuns(uint16_t id, std::initializer_list<std::pair<uint16_t, uint16_t>> runs) {
  for (const auto &[first, last] : runs)
    if (id >= first && id <= last) return true;
  return false;
}

constexpr uint8_t kPhyPorts[] = {0xEA, 0xE9, 0xA9, 0xA8, 0xB0};

}  // namespace

ChipsetKind ClassifyChipset(uint16_t id) {
  // Starts as a first-generation desktop part with 20 ports; an id such as 0xA2C2, which falls
  // between two runs, keeps those defaults.
  ChipsetKind kind;
  if ((id >> 8) == 0x9D) {
    kind.lowPower = true;
    kind.rootPorts = 12;
  } else if (InRuns(id, {{0xA2C1, 0xA2C1}, {0xA2C3, 0xA2CA}, {0xA2CE, 0xA2CF}, {0xA2D1, 0xA2D4}})) {
    kind.secondGeneration = true;
    kind.rootPorts = 24;
  }
  return kind;
}

uint64_t HideableFunction::Read(uint32_t reg, unsigned width) {
  // Builds all-ones of the access width, such as 0xFFFF for 2 bytes. Width 8 is split off because
  // shifting a 64-bit value by 64 is undefined.
  if (Hidden()) return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  return config_->Read(reg, width);
}

void HideableFunction::Write(uint32_t reg, unsigned width, uint64_t value) {
  if (!Hidden()) config_->Write(reg, width, value);
}

ChipsetFabric::ChipsetFabric(Machine &machine, std::shared_ptr<PrivateRegisterWindow> window,
                             SidebandInterface &sideband, uint16_t lpcDeviceId, const FabricOptions &options)
    : machine_(machine), window_(std::move(window)), kind_(ClassifyChipset(lpcDeviceId)) {
  std::array<uint32_t, 4> owners{};
  if (options.laneOwners) {
    owners = *options.laneOwners;
  } else if (kind_.lowPower) {
    owners[1] = 2u << 8 | 2u << 24;  // lanes 10 and 14
  } else {
    owners[2] = 2u << 8;  // lane 18
    owners[3] = 2u << 0;  // lane 24
  }
  for (unsigned w = 0; w < 4; ++w) window_->Set(kOwnershipPort, uint16_t(kOwnershipOffset + 4 * w), 4, owners[w]);

  // Rounds up to whole controllers of four ports: 12, 20 and 24 ports give 3, 5 and 6, the last
  // being the size of the per-controller tables.
  const unsigned controllers = (kind_.rootPorts + 3) / 4;
  for (unsigned k = 0; k < controllers; ++k) {
    window_->Set(kControllerPort[k], 0, 4, options.controllerStraps[k]);
    // The lane configuration sits in configuration register 0xFC of the first port.
    const uint8_t functionId = uint8_t(kControllerDevice[k] << 3);
    sideband.configSpace[{kControllerPort[k], functionId, 0xFC}] = uint32_t(options.laneConfiguration[k] & 3) << 14;
    auto failure = options.laneConfigurationFailures.find(k);
    if (failure != options.laneConfigurationFailures.end())
      sideband.endpoints[{kControllerPort[k], 0xFC, functionId, 0x04}] = SidebandEndpoint{failure->second, {}, 0};
  }

  for (uint8_t port : kPhyPorts) {
    window_->HookPort(
        port,
        [this, port](uint16_t offset, unsigned width, uint64_t &) {
          CheckPhyAccess(port, offset, width, "read");
          return false;
        },
        [this, port](uint16_t offset, unsigned width, uint64_t) {
          CheckPhyAccess(port, offset, width, "write");
          return true;
        });
  }
}

ChipsetFabric::~ChipsetFabric() {
  // The hooks capture this, and the shared window may outlive the fabric, so they have to go here.
  for (uint8_t port : kPhyPorts) window_->HookPort(port, nullptr, nullptr);
}

unsigned ChipsetFabric::PhyLanes(uint8_t port) const {
  switch (port) {
    case 0xEA: return 6;
    case 0xE9: return kind_.lowPower ? 4 : 8;
    case 0xA9: return kind_.lowPower ? 6 : 8;
    case 0xA8: return kind_.lowPower ? 4 : 8;
    case 0xB0: return kind_.secondGeneration ? 4 : 0;
    default: return 0;
  }
}

void ChipsetFabric::CheckPhyAccess(uint8_t port, uint16_t offset, unsigned width, const char *what) {
  const unsigned lanes = PhyLanes(port);
  const unsigned inBank = offset & 0x7FFF;
  // Bit 15 selects the bank and is left out of the size test. With 4 lanes a bank spans 0x800
  // bytes, so 4 bytes at 0x87FC just fit and 4 bytes at 0x07FE do not.
  if (lanes != 0 && (offset & 0x4000) == 0 && inBank + width <= lanes * 0x200u) return;
  char text[128];
  std::snprintf(text, sizeof text, "%s of PHY register 0x%02X:0x%04X, beyond the %u lanes there (at %.3f us)", what,
                port, offset, lanes, double(machine_.NowPs()) / 1e6);
  violations.push_back(text);
}

bool ChipsetFabric::Disabled(uint8_t port, uint16_t offset) const {
  return (window_->Get(port, offset, 4) & (1u << 8)) != 0;
}

bool ChipsetFabric::CoprocessorFunctionHidden(unsigned function) const {
  // Disable registers of functions 0-4 on port 0xBA.
  static constexpr uint16_t kLowPower[5] = {0x0A1C, 0x081C, 0x0C1C, 0x0B1C, 0x071C};
  static constexpr uint16_t kDesktop[5] = {0x061C, 0x041C, 0x081C, 0x071C, 0x031C};
  if (function > 4) return false;
  return Disabled(kMainPort, (kind_.lowPower ? kLowPower : kDesktop)[function]);
}

bool ChipsetFabric::RootPortHidden(unsigned index) const {
  if (index >= kind_.rootPorts) return true;
  // Offsets fall by 0x100 per port, and the last port lands on 0x203C in each layout: port 11 from
  // 0x2B3C, port 19 from 0x333C, port 23 from 0x373C.
  uint32_t offset = kind_.lowPower ? 0x2B3C - 0x100 * index : 0x333C - 0x100 * index;
  if (kind_.secondGeneration) offset += 0x400;
  return Disabled(kMainPort, uint16_t(offset));
}

unsigned ChipsetFabric::RootPortFunction(unsigned index) const {
  // Port 5 is the second nibble of controller 1, so the default straps 0x7654 give function 5.
  const uint32_t straps = static_cast<uint32_t>(window_->Get(kControllerPort[index / 4], 0, 4));
  return (straps >> (4 * (index % 4))) & 7;
}

}  // namespace sim
