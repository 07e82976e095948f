// The memory controller's register block as a device: plain storage (what is written
// reads back) plus the few registers whose hardware answers the module waits for.
//
//   0x4340        delay counter: each read takes about two HPET counts of virtual time
//                 (the value read is the test engine's data-bit error flags of channel 0)
//   0x5030 bit 24 DDR I/O reset: clears itself after `ddrIoReset.reads` reads
//   0x5030 bits 11, 12 mode handshakes: a written bit clears itself after
//                 `modeHandshake.reads` reads; a bit-11 handshake written together with
//                 bit 3 raises 0x5074 bit 8 when it completes
//   0x5030 bit 5  normal mode reached: sets after `normalMode.reads` reads once bits 0,
//                 3 and 7 have been written
//   0x5074 bit 8  sequence busy: once raised, clears itself after `sequenceBusy.reads`
//                 reads
//   0x5084 bit 16 DDR interface ready: set while the memory clock runs
//   0x5E00 bit 31 clock request: after `clockRequest.reads` reads it clears, and the
//                 requested ratio, reference select and half step are latched into
//                 0x5E04 (bits 0-3 ratio, 4 reference, 5 ratio bit 4, 8 half step)
//   0x5F08 bit 8  compensation update: clears itself after `compensation.reads` reads;
//                 the compensation unit (`comp`, sim/hw/compensation_unit.h) latches its
//                 targets when the bit is written and publishes its codes when it clears
//   0x0000-0x11FF, 0x3000-0x31FF, 0x3600-0x36FF  the DDR I/O's byte-lane registers and
//                 their broadcast copies (`ddrIo`, sim/hw/ddr_io.h)
//   0x4800        test engine: a start (bit 0) runs a test on every channel whose sequence
//                 is enabled (bit 12 of 0x48A8 + 8 ch); bit 2 clears the error state
//                 (first, with a start; alone, without one); a start while 0x4D98 bit 1
//                 is set only resets the sequences. With an eye model attached, the eye
//                 judges every run (sim/hw/eye_model.h) and each lane's error counter
//                 counts by its select word 0x4360 + 4 lane: bit 8 set, the errors of the
//                 lane in bits 0-6; clear, those of the whole channel.
//                 The channel's done bit (0x4804 bit 16 + ch) sets on the
//                 `testEngine.reads`-th read of 0x4804; at that moment the lanes that
//                 fail (none unless a fault says so) set the channel's error bit (0x4804
//                 bit ch), bump their error counters (0x4300 + 4 lane) and raise their
//                 bit flags (0x4340/0x4344 data bits, 0x4348 check bits, 0x434C lanes).
//   0x4214 bit 31 direct DRAM command busy (+ 0x400 per channel): clears itself after
//                 `directCommand.reads` reads; a mode-register read (bits 18-19 = 0, bit
//                 8 set) loads `mrReadData[channel]` into 0x4218
//   0x41D0        command-queue start (+ 0x400 per channel): writing 1 sets the channel's
//                 done bit (16 + channel) of 0x4804, or its error bit (channel) when
//                 `commandQueueError[channel]`; both are cleared first. With
//                 `commandQueueStuck` neither bit is set
//
// Every behaviour can be made to stick for fault tests (the bit then never changes on
// its own). The class derives from the plain register file, so Get/Set work on its
// storage directly without side effects.
//
// With DRAM devices attached (sim/hw/dram_devices.h) the controller hands them every
// register write, the command queues and direct commands it completes and every test it
// starts; their failing reads join the test's error lanes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sim/hw/compensation_unit.h"
#include "sim/hw/ddr_io.h"
#include "sim/hw/eye_model.h"
#include "sim/hw/machine.h"

namespace sim {

class DramDevices;

class MemoryController : public RegisterFile {
 public:
  static constexpr uint32_t kDelayCounter = 0x4340;
  static constexpr uint32_t kDdrIoReset = 0x5030;
  static constexpr uint32_t kDdrReady = 0x5084;
  static constexpr uint32_t kSequenceStatus = 0x5074;
  static constexpr uint32_t kClockRequest = 0x5E00;
  static constexpr uint32_t kClockStatus = 0x5E04;
  static constexpr uint32_t kCompensation = 0x5F08;
  // Reference-voltage control. With vrefReportsDone, request bits 23, 22, 21 are taken at
  // once and report done in bits 30, 31, 29; otherwise 0x84 is a plain register.
  static constexpr uint32_t kVrefControl = 0x84;
  bool vrefReportsDone = false;
  static constexpr uint32_t kTestControl = 0x4800;
  static constexpr uint32_t kTestResetGate = 0x4D98;
  static constexpr uint32_t kDirectCommand = 0x4214;
  static constexpr uint32_t kMrReadData = 0x4218;
  static constexpr uint32_t kQueueStart = 0x41D0;
  static constexpr uint32_t kTestStatus = 0x4804;
  static constexpr uint32_t kChannelStride = 0x400;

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
  SelfClearing modeHandshake; // 0x5030 bits 11 and 12
  SelfClearing normalMode;    // 0x5030 bit 5 (self-setting; stuck: never sets)
  SelfClearing sequenceBusy;  // 0x5074 bit 8 after a bit-11 handshake with bit 3
  SelfClearing directCommand{1, false};  // 0x4214 bit 31, per channel
  // The next `directCommandHangs` direct commands hang: their busy bit clears only after
  // `directCommandHangReads` reads, and the DRAM never receives them.
  unsigned directCommandHangs = 0;
  unsigned directCommandHangReads = 15000;
  uint32_t mrReadData[2] = {0, 0};       // what a mode-register read returns in 0x4218
  bool commandQueueError[2] = {false, false};
  bool commandQueueStuck = false;
  bool ddrReadyStuckLow = false;  // 0x5084 bit 16 never sets
  bool delayCounterStuck = false; // 0x4340 stands still and reads cost no extra time
  // The clock generator locks at most this ratio (a higher request locks it instead);
  // 0 = whatever is asked.
  uint8_t maxLockRatio = 0;

  DdrIo ddrIo;            // byte-lane registers and broadcasts, power-on values
  CompensationUnit comp;  // codes of 0x3A00..0x3A10

  // The running clock as 0x5E04 holds it (ratio 0: stopped).
  void SetRunningClock(uint8_t ratio, bool ref100, bool halfStep);
  uint8_t RunningRatio() const;
  // Picoseconds per transfer of the running clock on a 100 MHz base clock; 0 when stopped.
  uint32_t RunningUiPs() const;
  bool ClockRunning() const { return RunningRatio() != 0; }

  // The test engine. Error lanes are 9-bit masks (bit l = byte lane l, lane 8 the check
  // bits); `laneErrors`, when set, decides for each channel and test (run counts every
  // test started since power-on, from 0) and overrides `errorLanes`.
  struct TestEngine {
    unsigned reads = 1;  // reads of 0x4804 until a started test is done (0: at once)
    bool stuck = false;  // a started test never finishes
    uint8_t stuckChannels = 0;  // channels (bit ch) whose started tests never finish
    uint16_t errorLanes[2] = {0, 0};
    std::function<uint16_t(unsigned channel, unsigned run)> laneErrors;
  };
  TestEngine testEngine;
  unsigned testsStarted = 0;
  // Tests that ran (started on at least one channel) and those that reported an error,
  // in all and per channel.
  struct TestCounts {
    unsigned runs = 0, failingRuns = 0;
    unsigned channelRuns[2] = {0, 0}, channelFailingRuns[2] = {0, 0};
  };
  TestCounts testCounts;
  // The DRAM channel's eye (null: every lane passes unless a fault says otherwise); it
  // sees every write after it is stored.
  EyeModel *eye = nullptr;

  // The DRAM devices behind the controller (null: none, nothing is checked).
  void AttachDram(std::shared_ptr<DramDevices> dram) { dram_ = std::move(dram); }
  DramDevices *Dram() const { return dram_.get(); }

  // How often the module asked for each handshake.
  unsigned clockRequests = 0;
  unsigned compensationCycles = 0;
  unsigned ddrIoResets = 0;
  unsigned modeHandshakes = 0;     // 0x5030 writes with bit 11 or 12
  unsigned directCommands = 0;     // 0x4214 writes with bit 31, both channels
  unsigned commandQueueRuns = 0;   // 0x41D0 starts, both channels

 private:
  // Runs the behaviours of the registers that an access of `width` at `offset` covers.
  void OnRead(uint32_t reg);
  void OnWrite(uint32_t reg);
  static bool Covers(uint32_t offset, unsigned width, uint32_t reg) { return offset < reg + 4 && reg < offset + width; }

  void StartTest(uint32_t control);
  void FinishTest();
  void ClearTestErrors();

  Machine *machine_;
  std::shared_ptr<DramDevices> dram_;
  uint64_t delayReads_ = 0;      // reads of the delay counter, for their exact cost
  unsigned testLeft_ = 0;        // reads of 0x4804 until the running test is done
  uint8_t testChannels_ = 0;     // channels of the running test
  uint16_t testLanes_[2] = {0, 0};
  EyeOutcome testEye_[2];
  unsigned compensationLeft_ = 0;
  unsigned clockLeft_ = 0;
  unsigned resetLeft_ = 0;
  unsigned handshakeLeft_ = 0;
  uint32_t handshakeBits_ = 0;   // bits 11/12 (and 3) of the running handshake
  unsigned normalLeft_ = 0;
  unsigned busyLeft_ = 0;
  unsigned directLeft_[2] = {0, 0};
};

}  // namespace sim
