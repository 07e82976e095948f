/*
 * Turns writes to the reset port into logged resets that end the boot, with the chipset's
 * global-reset enable sampled at the moment of the write.
 */
#include "sim/hw/reset_control.h"

#include "sim/pei/guard.h"

namespace sim {

void ResetLog::Raise(Machine &machine, HardwareReset reset, const std::string &detail) {
  reset.time_ps = machine.NowPs();
  // Taken before the record is moved into the log; the log entry must exist before SignalReset,
  // since Raise does not return.
  const EFI_RESET_TYPE type = reset.type;
  resets.push_back(std::move(reset));
  SignalReset(type, EFI_SUCCESS, nullptr, 0, detail);
}

bool GlobalResetEnabled(Machine &machine) {
  const uint32_t vendor = PciConfigAddress(0, 31, 2, 0x00);
  // An absent function reads as all-ones, which would otherwise look like an enabled bit 20.
  if (machine.Peek(Space::Pci, vendor, 2) == 0xFFFF) return false;
  return (machine.Peek(Space::Pci, PciConfigAddress(0, 31, 2, 0xAC), 4) & (1u << 20)) != 0;
}

uint64_t ResetControlPort::Read(uint32_t, unsigned) { return value_; }

void ResetControlPort::Write(uint32_t, unsigned, uint64_t written) {
  value_ = uint8_t(written & 0x0A);
  if (!(written & 0x04)) return;
  const bool cold = (written & 0x08) != 0;
  const bool global = GlobalResetEnabled(machine_);
  // Must precede Raise, as nothing after that call runs.
  value_ = 0;  // the reset clears the register
  log_->Raise(machine_, {"port 0xCF9", uint32_t(written & 0xFF), cold ? EfiResetCold : EfiResetWarm, global, 0},
              global ? "port 0xCF9 global reset" : cold ? "port 0xCF9 cold reset" : "port 0xCF9 warm reset");
}

}  // namespace sim
