/*
 * Models the request registers of a command window against virtual time. A write stores a due time
 * and later reads compare it with the clock, so nothing has to be scheduled and a request
 * completes simply by time passing. Offsets without special behaviour go to a plain register file.
 */
#include "sim/hw/firmware_tpm.h"

namespace sim {

namespace {
constexpr uint32_t kLocalityState = 0x00, kLocalityControl = 0x08, kControlRequest = 0x40, kControlStatus = 0x44;
constexpr uint32_t kControlStart = 0x4C;
constexpr uint32_t kIdle = 1u << 1;
}  // namespace

FirmwareTpmWindow::FirmwareTpmWindow(Machine &machine, const FirmwareTpmOptions &options) : machine_(machine), options_(options) {}

std::optional<uint64_t> FirmwareTpmWindow::Due(const std::optional<uint64_t> &delayUs) const {
  if (!delayUs) return std::nullopt;
  // Converts microseconds to picoseconds: a delay of 100 adds 100,000,000 to the current time.
  return machine_.NowPs() + *delayUs * 1000000;
}

uint64_t FirmwareTpmWindow::Read(uint32_t offset, unsigned width) {
  switch (offset) {
    case kLocalityState:
      return accessRequested_ && Done(assignedAt_) ? 0x82u : options_.localityState;
    case kControlRequest:
      return readyRequested_ && !Done(readyAt_) ? 1u : 0u;
    case kControlStatus: {
      // Idle is worked out on each read: a finished ready request clears it, and go-idle is
      // applied last so that it wins.
      uint32_t status = options_.controlStatus;
      if (readyRequested_ && Done(readyAt_)) status &= ~kIdle;
      if (goneIdle_) status |= kIdle;
      return status;
    }
    case kControlStart:
      return startRequested_ && !Done(startedAt_) ? 1u : 0u;
    default:
      return plain_.Read(offset, width);
  }
}

void FirmwareTpmWindow::Write(uint32_t offset, unsigned width, uint64_t value) {
  writes.push_back({offset, uint32_t(value)});
  switch (offset) {
    case kLocalityControl:
      if ((value & 1) != 0) {
        accessRequested_ = true;
        assignedAt_ = Due(options_.accessDelayUs);
      }
      return;
    case kControlRequest:
      if ((value & 1) != 0) {
        readyRequested_ = true;
        goneIdle_ = false;
        readyAt_ = Due(options_.readyDelayUs);
      }
      // Tested after bit 0, so a write of 3 withdraws the ready request again and ends up idle.
      if ((value & 2) != 0) {
        readyRequested_ = false;
        goneIdle_ = true;
      }
      return;
    case kControlStart:
      if ((value & 1) != 0) {
        startRequested_ = true;
        startedAt_ = Due(options_.startDelayUs);
      }
      return;
    case kLocalityState:
    case kControlStatus:
      return;  // read-only
    default:
      plain_.Write(offset, width, value);
      return;
  }
}

}  // namespace sim
