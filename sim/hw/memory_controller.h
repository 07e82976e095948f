// The memory controller's register block as a device: plain storage (what is written
// reads back) plus the few registers whose hardware answers the module waits for.
//
//   0x4340        delay counter: reads return the HPET-rate tick count; each read takes
//                 about two counts of virtual time
//   0x5030 bit 24 DDR I/O reset: clears itself after `ddrIoReset.reads` reads
//   0x5084 bit 16 DDR interface ready: set while the memory clock runs
//   0x5E00 bit 31 clock request: after `clockRequest.reads` reads it clears, and the
//                 requested ratio, reference select and half step are latched into
//                 0x5E04 (bits 0-3 ratio, 4 reference, 5 ratio bit 4, 8 half step)
//   0x5F08 bit 8  compensation update: clears itself after `compensation.reads` reads
//
// Every behaviour can be made to stick for fault tests (the bit then never changes on
// its own). The class derives from the plain register file, so Get/Set work on its
// storage directly without side effects.
#pragma once

#include <cstdint>

#include "sim/hw/machine.h"

namespace sim {

class MemoryController : public RegisterFile {
 public:
  static constexpr uint32_t kDelayCounter = 0x4340;
  static constexpr uint32_t kDdrIoReset = 0x5030;
  static constexpr uint32_t kDdrReady = 0x5084;
  static constexpr uint32_t kClockRequest = 0x5E00;
  static constexpr uint32_t kClockStatus = 0x5E04;
  static constexpr uint32_t kCompensation = 0x5F08;

  // A self-clearing bit: it clears on the `reads`-th read after it was set, unless stuck.
  struct SelfClearing {
    unsigned reads = 2;
    bool stuck = false;
  };

  // Machine: the clock the delay counter follows (may be null: the counter then stands).
  explicit MemoryController(Machine *machine, uint32_t size = 0x8000);

  uint64_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint64_t value) override;

  SelfClearing compensation;  // 0x5F08 bit 8
  SelfClearing clockRequest;  // 0x5E00 bit 31
  SelfClearing ddrIoReset;    // 0x5030 bit 24
  bool ddrReadyStuckLow = false;  // 0x5084 bit 16 never sets
  bool delayCounterStuck = false; // 0x4340 stands still and reads cost no extra time
  // The clock generator locks at most this ratio (a higher request locks it instead);
  // 0 = whatever is asked.
  uint8_t maxLockRatio = 0;

  // The running clock as 0x5E04 holds it (ratio 0: stopped).
  void SetRunningClock(uint8_t ratio, bool ref100, bool halfStep);
  uint8_t RunningRatio() const;
  bool ClockRunning() const { return RunningRatio() != 0; }

  // How often the module asked for each handshake.
  unsigned clockRequests = 0;
  unsigned compensationCycles = 0;
  unsigned ddrIoResets = 0;

 private:
  // Runs the behaviours of the registers that an access of `width` at `offset` covers.
  void OnRead(uint32_t reg);
  void OnWrite(uint32_t reg);
  static bool Covers(uint32_t offset, unsigned width, uint32_t reg) { return offset < reg + 4 && reg < offset + width; }

  Machine *machine_;
  unsigned compensationLeft_ = 0;
  unsigned clockLeft_ = 0;
  unsigned resetLeft_ = 0;
};

}  // namespace sim
