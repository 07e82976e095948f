/*
 * Emulates a 256-port register block: most offsets are plain storage in regs_, while PM1 status,
 * PM1 control and the watchdog act on the value written. Decode sets whether Read and Write reach
 * the registers and moves the mapping when the base changes. A watchdog reload schedules one
 * event, whose id in countdown_ is nonzero while it counts. That event captures this, so Detach
 * has to cancel it before the block goes away.
 */
#include "sim/hw/acpi_io.h"

namespace sim {

namespace {

constexpr uint32_t kSleepEnable = 1u << 13;
constexpr uint32_t kSleepTypeMask = 7u << 10;
constexpr uint32_t kSleepTypeOff = 7u << 10;
constexpr uint32_t kWatchdogRunning = 1u << 14;
constexpr uint32_t kWatchdogReload = 1u << 31;
constexpr uint32_t kWatchdogW1c = 0x03800000u;  // bits 23-25
constexpr uint32_t kWatchdogExpired = (1u << 23) | (1u << 24);

}  // namespace

AcpiIoBlock::AcpiIoBlock(Machine &machine, std::shared_ptr<ResetLog> log, uint16_t base)
    : machine_(machine), log_(std::move(log)), base_(base) {
  machine_.SetAcpiPmBase(base_);
}

void AcpiIoBlock::Detach() {
  if (countdown_ != 0) machine_.CancelEvent(countdown_);
  countdown_ = 0;
}

void AcpiIoBlock::Decode(uint16_t base, bool enabled) {
  base = uint16_t(base & 0xFFFC);
  if (base != base_) {
    base_ = base;
    if (map_ != 0) machine_.MoveIo(map_, base_);
    machine_.SetAcpiPmBase(base_);
  }
  enabled_ = enabled;
}

uint64_t AcpiIoBlock::Read(uint32_t offset, unsigned width) {
  if (!enabled_) return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
  return regs_.Get(offset, width);
}

void AcpiIoBlock::Write(uint32_t offset, unsigned width, uint64_t value) {
  if (!enabled_) return;
  if (offset == kWatchdog && width == 4) {
    WriteWatchdog(uint32_t(value));
    return;
  }
  if (offset == kPm1Status && width <= 2) {
    regs_.Set(offset, width, regs_.Get(offset, width) & ~value);  // write 1 to clear
    return;
  }
  if (offset == kPm1Control && width == 4) {
    const uint32_t control = uint32_t(value);
    regs_.Set(offset, 4, control & ~kSleepEnable);
    if ((control & kSleepEnable) && (control & kSleepTypeMask) == kSleepTypeOff)
      log_->Raise(machine_, {"power off", control, EfiResetShutdown, false, 0}, "sleep type 7: the platform is off");
    return;
  }
  regs_.Set(offset, width, value);
}

void AcpiIoBlock::WriteWatchdog(uint32_t value) {
  // A status bit survives only if it was set and the write has 0 there: with bits 23 and 24 set,
  // writing bit 23 alone leaves bit 24.
  const uint32_t status = (watchdog() & ~value) & kWatchdogW1c;
  SetWatchdog((value & ~(kWatchdogW1c | kWatchdogReload)) | status);
  if (!(watchdog() & kWatchdogRunning)) {
    if (countdown_ != 0) machine_.CancelEvent(countdown_);
    countdown_ = 0;
    return;
  }
  // Without the reload bit a running countdown keeps its old expiry, even if the write changed
  // bits 9:0.
  if (!(value & kWatchdogReload)) return;
  if (countdown_ != 0) machine_.CancelEvent(countdown_);
  expiryPs_ = machine_.NowPs() + (uint64_t(watchdog() & 0x3FF) + 1) * kWatchdogTickPs;
  countdown_ = machine_.ScheduleAt(expiryPs_, [this](Machine &) { Expire(); });
}

void AcpiIoBlock::Expire() {
  // The event has fired, so its id must not be cancelled later.
  countdown_ = 0;
  SetWatchdog(watchdog() | kWatchdogExpired);
  log_->Raise(machine_, {"watchdog", watchdog(), EfiResetCold, GlobalResetEnabled(machine_), 0},
              "the watchdog expired");
}

}  // namespace sim
