// A board for running chipset and co-processor code as a PEIM: the default board's
// hardware (with chosen chipset options), the platform's policy PPI installed, and a
// Foundation. Run() executes module code the way a PEIM would and reports how it ended
// (a reset, say).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "guids.h"
#include "pi/pei.h"
#include "sim/hw/machine.h"
#include "sim/pei/foundation.h"
#include "sim/pei/guard.h"
#include "sim/platform/board.h"
#include "sim/platform/platform.h"

namespace sim {

// Chipsets of the three kinds (LPC device id and revision).
inline ChipsetOptions LowPowerChipset() { return ChipsetOptions{}; }  // 0x9D4E rev 0x21: stepping 0x26
inline ChipsetOptions DesktopChipset(uint8_t revision = 0x10) {      // 0xA143: first generation, stepping 1
  ChipsetOptions o;
  o.lpcDeviceId = 0xA143;
  o.lpcRevision = revision;
  o.coprocessor.revisionWord = 0x0102;
  return o;
}
inline ChipsetOptions SecondGenerationChipset() {  // 0xA2C5 rev 0x00: stepping 0x40
  ChipsetOptions o;
  o.lpcDeviceId = 0xA2C5;
  o.lpcRevision = 0x00;
  o.coprocessor.revisionWord = 0x4040;
  return o;
}

class ChipsetBoard {
 public:
  explicit ChipsetBoard(const ChipsetOptions &options = {}, EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION)
      : machine_(29), machineScope_(machine_), platform_(machine_), platformScope_(platform_) {
    hw_.chipsetOptions = options;
    InstallBoardHardware(machine_, hw_);
    ConfigureDefaultBoard(platform_);
    machine_.SetLog(Machine::LogMode::All);
    FoundationConfig config;
    config.bootMode = mode;
    config.resetThroughPpi = true;
    foundation_ = std::make_unique<Foundation>(machine_, config);
    platform_.policyPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &SiliconPolicyPpiGuid,
                           platform_.policy().Interface()};
    foundation_->InstallPpi(&platform_.policyPpi);
  }

  Machine &machine() { return machine_; }
  BoardHardware &hw() { return hw_; }
  PolicyBuilder &policy() { return platform_.policy(); }
  Foundation &foundation() { return *foundation_; }
  Coprocessor &coprocessor() { return *hw_.coprocessorModel; }

  RunOutcome Run(const std::function<void()> &body) {
    return RunGuarded([&] {
      foundation_->RunPeim(
          [&]() -> EFI_STATUS {
            body();
            return EFI_SUCCESS;
          },
          "test");
    });
  }

  uint32_t Private(uint8_t port, uint16_t offset) const { return static_cast<uint32_t>(hw_.privateRegs->Get(port, offset, 4)); }
  void SetPrivate(uint8_t port, uint16_t offset, uint32_t value) { hw_.privateRegs->Set(port, offset, 4, value); }
  // Writes of the module to a private register, in order.
  std::vector<uint64_t> PrivateWrites(uint8_t port, uint16_t offset) const {
    std::vector<uint64_t> out;
    for (const Access &a : machine_.Writes(Space::Mmio, 0xFD000000u + port * 0x10000u + offset)) out.push_back(a.value);
    return out;
  }

 private:
  Machine machine_;
  MachineScope machineScope_;
  BoardHardware hw_;
  Platform platform_;
  PlatformScope platformScope_;
  std::unique_ptr<Foundation> foundation_;
};

}  // namespace sim
