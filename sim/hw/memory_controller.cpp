#include "sim/hw/memory_controller.h"

namespace sim {

namespace {

constexpr uint32_t kClockRunBit = 1u << 31;
constexpr uint32_t kCompensationBit = 1u << 8;
constexpr uint32_t kResetBit = 1u << 24;
constexpr uint32_t kReadyBit = 1u << 16;
// One delay-counter read takes about two HPET counts (83 ns); the bus access itself
// already costs the machine's MMIO access time.
constexpr uint64_t kDelayReadExtraNs = 63;

}  // namespace

MemoryController::MemoryController(Machine *machine, uint32_t size) : RegisterFile(size), machine_(machine) {}

void MemoryController::SetRunningClock(uint8_t ratio, bool ref100, bool halfStep) {
  uint32_t status = (ratio & 0xFu) | ((ratio & 0x10u) ? 0x20u : 0u) | (ref100 ? 0x10u : 0u) | (halfStep ? 0x100u : 0u);
  if (ratio == 0) status = 0;
  Set(kClockStatus, 4, status);
  uint32_t request = static_cast<uint32_t>(Get(kClockRequest, 4)) & ~kClockRunBit;
  request = (request & ~0x13Fu) | (status & 0x13Fu);
  Set(kClockRequest, 4, request);
}

uint8_t MemoryController::RunningRatio() const {
  uint32_t status = static_cast<uint32_t>(Get(kClockStatus, 4));
  return static_cast<uint8_t>((status & 0xF) | ((status & 0x20) ? 0x10 : 0));
}

void MemoryController::OnRead(uint32_t reg) {
  switch (reg) {
    case kDelayCounter:
      if (machine_ && !delayCounterStuck) {
        machine_->Advance(kDelayReadExtraNs);
        Set(kDelayCounter, 4, static_cast<uint32_t>(machine_->HpetCounter()));
      }
      break;
    case kCompensation:
      if (compensationLeft_ != 0 && --compensationLeft_ == 0 && !compensation.stuck) {
        Set(kCompensation, 4, Get(kCompensation, 4) & ~uint64_t(kCompensationBit));
      }
      break;
    case kDdrIoReset:
      if (resetLeft_ != 0 && --resetLeft_ == 0 && !ddrIoReset.stuck) {
        Set(kDdrIoReset, 4, Get(kDdrIoReset, 4) & ~uint64_t(kResetBit));
      }
      break;
    case kClockRequest:
      if (clockLeft_ != 0 && --clockLeft_ == 0 && !clockRequest.stuck) {
        uint32_t request = static_cast<uint32_t>(Get(kClockRequest, 4));
        uint8_t ratio = static_cast<uint8_t>((request & 0xF) | ((request & 0x20) ? 0x10 : 0));
        if (maxLockRatio != 0 && ratio > maxLockRatio) ratio = maxLockRatio;
        SetRunningClock(ratio, (request & 0x10) != 0, (request & 0x100) != 0);
        // The request register keeps what was asked, minus the run bit.
        Set(kClockRequest, 4, request & ~kClockRunBit);
      }
      break;
    case kDdrReady: {
      uint64_t v = Get(kDdrReady, 4) & ~uint64_t(kReadyBit);
      if (ClockRunning() && !ddrReadyStuckLow) v |= kReadyBit;
      Set(kDdrReady, 4, v);
      break;
    }
    default:
      break;
  }
}

void MemoryController::OnWrite(uint32_t reg) {
  const uint32_t value = static_cast<uint32_t>(Get(reg, 4));
  switch (reg) {
    case kCompensation:
      if (value & kCompensationBit) {
        compensationLeft_ = compensation.reads ? compensation.reads : 1;
        ++compensationCycles;
      }
      break;
    case kDdrIoReset:
      if ((value & kResetBit) && resetLeft_ == 0) {
        resetLeft_ = ddrIoReset.reads ? ddrIoReset.reads : 1;
        ++ddrIoResets;
      }
      break;
    case kClockRequest:
      if (value & kClockRunBit) {
        clockLeft_ = clockRequest.reads ? clockRequest.reads : 1;
        ++clockRequests;
      }
      break;
    default:
      break;
  }
}

uint64_t MemoryController::Read(uint32_t offset, unsigned width) {
  for (uint32_t reg : {kDelayCounter, kDdrIoReset, kDdrReady, kClockRequest, kCompensation}) {
    if (Covers(offset, width, reg)) OnRead(reg);
  }
  return RegisterFile::Read(offset, width);
}

void MemoryController::Write(uint32_t offset, unsigned width, uint64_t value) {
  RegisterFile::Write(offset, width, value);
  for (uint32_t reg : {kDdrIoReset, kClockRequest, kCompensation}) {
    if (Covers(offset, width, reg)) OnWrite(reg);
  }
}

}  // namespace sim
