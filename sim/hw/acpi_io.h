// The ACPI I/O block of the power-management function (0:31.2), 256 ports at its ACPI
// base.
//
// Design:
//  - It decodes at config word 0x40 bits 15:2 while config byte 0x44 bit 7 is set,
//    and follows both when software changes them (the PM timer at base + 8 with it).
//    With 0:31.2 absent (a board variant) nothing moves it: it stays at 0x1800.
//  - +0x00 PM1 status (16 bits, write 1 to clear), +0x02 PM1 enable, +0x04 PM1 control
//    (32 bits): sleep enable (bit 13) with sleep type 7 (bits 12:10) powers the platform
//    off, a recorded reset of type shutdown; bit 13 reads 0.
//  - +0x08 the 24-bit PM timer (the machine's own, 3.579545 MHz).
//  - +0x30 SMI enable, +0x9C general-purpose event enables: plain registers.
//  - +0x54 the watchdog register: bits 23-25 are write-1-to-clear status, bit 31 reads 0.
//    A write with bit 31 set while bit 14 is set (re)starts the countdown from bits 9:0
//    + 1 ticks of kWatchdogTickPs; a write that clears bit 14 stops it. When it runs
//    out the watchdog sets bits 23 and 24 and resets the platform (cold). Bits 16-25
//    survive a reset (they sit in the always-powered part of the chipset); the
//    countdown does not.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/hw/machine.h"
#include "sim/hw/reset_control.h"

namespace sim {

class AcpiIoBlock : public Device {
 public:
  static constexpr uint16_t kSize = 0x100;
  static constexpr uint16_t kPm1Status = 0x00, kPm1Enable = 0x02, kPm1Control = 0x04, kSmiEnable = 0x30;
  static constexpr uint16_t kWatchdog = 0x54, kGpe0Enable = 0x9C;
  static constexpr uint64_t kWatchdogTickPs = 1000000000000ull;  // one second: a tick of our own
  static constexpr uint32_t kWatchdogKeptOverReset = 0x03FF0000u;

  AcpiIoBlock(Machine &machine, std::shared_ptr<ResetLog> log, uint16_t base);
  // The board maps the block at base() and hands it the mapping, which it moves when the
  // base changes.
  void SetMap(Machine::MapId map) { map_ = map; }
  // Leaves the machine (before the board's devices are removed from it): the countdown
  // stops.
  void Detach();

  uint64_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint64_t value) override;

  // Follows 0:31.2: the function's hooks call this on writes of config 0x40 / 0x44.
  void Decode(uint16_t base, bool enabled);
  uint16_t base() const { return base_; }
  bool decoding() const { return enabled_; }

  // Host access, no side effects.
  uint32_t Get(uint16_t offset, unsigned width) const { return uint32_t(regs_.Get(offset, width)); }
  void Set(uint16_t offset, unsigned width, uint32_t value) { regs_.Set(offset, width, value); }
  uint32_t watchdog() const { return Get(kWatchdog, 4); }
  void SetWatchdog(uint32_t value) { Set(kWatchdog, 4, value); }
  bool WatchdogCounting() const { return countdown_ != 0; }
  uint64_t WatchdogExpiryPs() const { return expiryPs_; }

 private:
  void WriteWatchdog(uint32_t value);
  void Expire();
  Machine &machine_;
  std::shared_ptr<ResetLog> log_;
  RegisterFile regs_{kSize};
  uint16_t base_;
  bool enabled_ = true;
  Machine::MapId map_ = 0;
  Machine::EventId countdown_ = 0;
  uint64_t expiryPs_ = 0;
};

}  // namespace sim
