// The co-processor's TPM behind its command-response window at 0xFED40000 (locality 0).
//
// Design: the registers the start-up touches behave, the rest of the 0x5000 bytes are
// plain and power on as 0xFF (like an absent TPM's window):
//  - +0x00 locality state (read-only): bit 7 valid, bits 4:2 the active locality, bit 1
//    a locality assigned.
//  - +0x08 locality control: writing bit 0 asks for locality 0; `accessDelayUs` later
//    the state reads valid, assigned, locality 0 (never, with no delay).
//  - +0x40 control request: bit 0 (command ready) reads back set until `readyDelayUs`
//    later, when it clears and the idle bit (control status bit 1) with it; bit 1 (go
//    idle) sets the idle bit.
//  - +0x44 control status (read-only): bit 0 error, bit 1 idle.
//  - +0x4C control start: bit 0 reads back set until `startDelayUs` later.
//  - +0x80: a plain register.
// Every write is recorded with its offset, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sim/hw/machine.h"

namespace sim {

struct FirmwareTpmOptions {
  uint32_t localityState = 0x81;  // valid, none assigned
  uint32_t controlStatus = 0x02;  // idle, no error
  std::optional<uint64_t> accessDelayUs = 100;
  std::optional<uint64_t> readyDelayUs = 100;
  std::optional<uint64_t> startDelayUs = 100;
};

class FirmwareTpmWindow : public Device {
 public:
  static constexpr uint32_t kBase = 0xFED40000u;
  static constexpr uint32_t kSize = 0x5000;

  FirmwareTpmWindow(Machine &machine, const FirmwareTpmOptions &options);
  uint64_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint64_t value) override;

  std::vector<std::pair<uint32_t, uint32_t>> writes;  // (offset, value)

 private:
  // Virtual time at which a request completes; none: never.
  std::optional<uint64_t> Due(const std::optional<uint64_t> &delayUs) const;
  bool Done(const std::optional<uint64_t> &at) const { return at && machine_.NowPs() >= *at; }
  Machine &machine_;
  FirmwareTpmOptions options_;
  RegisterFile plain_{kSize, 0xFF};
  std::optional<uint64_t> assignedAt_, readyAt_, startedAt_;
  bool accessRequested_ = false, readyRequested_ = false, startRequested_ = false, goneIdle_ = false;
};

}  // namespace sim
