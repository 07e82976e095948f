// What ends a boot in hardware: the reset control port 0xCF9, the watchdog's expiry and
// the power-off of the ACPI block, each recorded in one ResetLog before the boot ends.
//
// Design of port 0xCF9 (8 bits): bit 2 starts a reset, bit 3 makes it a full (cold) one,
// bit 1 is kept as written; a write without bit 2 only stores bits 1 and 3, and reads
// return what is stored. A reset records the value written and whether the chipset's
// global-reset enable (0:31.2 config 0xAC bit 20) was set, which makes it global.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pi/types.h"
#include "sim/hw/machine.h"

namespace sim {

struct HardwareReset {
  std::string source;  // "port 0xCF9", "watchdog", "power off"
  uint32_t value;      // what was written (0xCF9, PM1 control) or the watchdog register
  EFI_RESET_TYPE type;
  bool globalEnable;
  uint64_t time_ps;
};

struct ResetLog {
  std::vector<HardwareReset> resets;
  // Records the reset and ends the boot.
  [[noreturn]] void Raise(Machine &machine, HardwareReset reset, const std::string &detail);
};

// The global-reset enable of 0:31.2 (false when the function is absent).
bool GlobalResetEnabled(Machine &machine);

class ResetControlPort : public Device {
 public:
  static constexpr uint16_t kPort = 0xCF9;
  ResetControlPort(Machine &machine, std::shared_ptr<ResetLog> log) : machine_(machine), log_(std::move(log)) {}
  uint64_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint64_t value) override;
  uint8_t value() const { return value_; }

 private:
  Machine &machine_;
  std::shared_ptr<ResetLog> log_;
  uint8_t value_ = 0;
};

}  // namespace sim
