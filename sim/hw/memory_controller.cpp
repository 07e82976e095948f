/*
 * Simulates a memory controller whose hardware answers appear after a set number of register
 * reads. A write is stored first, then shown to the attached DRAM devices and eye model, and only
 * then acted on, which may start a countdown. A read first advances the countdowns of the
 * registers it touches, so the read that ends a countdown already returns the changed bit. Test
 * results are fixed when a test starts and held until it finishes, when they reach the status,
 * counter and flag registers.
 */
#include "sim/hw/memory_controller.h"

#include "sim/hw/dram_devices.h"

namespace sim {

namespace {

constexpr uint32_t kClockRunBit = 1u << 31;
constexpr uint32_t kCompensationBit = 1u << 8;
constexpr uint32_t kResetBit = 1u << 24;
constexpr uint32_t kReadyBit = 1u << 16;
constexpr uint32_t kDirectBusyBit = 1u << 31;
constexpr uint32_t kHandshakeBits = (1u << 11) | (1u << 12);
constexpr uint32_t kNormalModeBits = 0x89;
constexpr uint32_t kNormalModeDone = 1u << 5;
constexpr uint32_t kSequenceBusyBit = 1u << 8;
// One delay-counter read takes two HPET counts (83 1/3 ns); the bus access itself
// already costs the machine's MMIO access time (20 ns), the rest is added here, exactly
// over a run of reads.
constexpr uint64_t kDelayReadExtraPsTimes3 = 250000 - 3 * 20000;

}  // namespace

// The register storage is the base class, so it exists before the two units that receive a
// reference to it. The machine pointer is kept but not owned.
MemoryController::MemoryController(Machine *machine, uint32_t size)
    : RegisterFile(size), ddrIo(*this), comp(*this, machine), machine_(machine) {
  ddrIo.PowerOn();
}

// Divides 10^9 by the transfer rate and rounds down: ratio 8 on the 100 MHz reference gives 200000
// * 8 = 1600000, hence 625 ps. The early return for ratio 0 also prevents a division by zero.
uint32_t MemoryController::RunningUiPs() const {
  const uint32_t status = static_cast<uint32_t>(Get(kClockStatus, 4));
  uint64_t ratio = RunningRatio();
  if (ratio == 0) return 0;
  // Transfers per microsecond times 1000: 200 (100 MHz reference) or 266.667 per ratio step.
  uint64_t milliRate = (status & 0x10u) ? 200000 : 266667;
  // A half step is counted in halves: ratio 8 becomes 17 steps of half the rate, 100000 * 17 =
  // 1700000, hence 588 ps.
  if (status & 0x100u) {
    ratio = 2 * ratio + 1;
    milliRate /= 2;
  }
  return static_cast<uint32_t>(1000000000ull / (milliRate * ratio));
}

// Ratio bit 4 is stored apart from the low four, so ratio 18 (0x12) becomes 0x22. A ratio of 0
// also drops the reference and half-step bits.
void MemoryController::SetRunningClock(uint8_t ratio, bool ref100, bool halfStep) {
  uint32_t status = (ratio & 0xFu) | ((ratio & 0x10u) ? 0x20u : 0u) | (ref100 ? 0x10u : 0u) | (halfStep ? 0x100u : 0u);
  if (ratio == 0) status = 0;
  Set(kClockStatus, 4, status);
  uint32_t request = static_cast<uint32_t>(Get(kClockRequest, 4)) & ~kClockRunBit;
  // 0x13F covers the ratio, reference and half-step bits; the rest of the request word is kept,
  // apart from the run bit.
  request = (request & ~0x13Fu) | (status & 0x13Fu);
  Set(kClockRequest, 4, request);
}

uint8_t MemoryController::RunningRatio() const {
  uint32_t status = static_cast<uint32_t>(Get(kClockStatus, 4));
  return static_cast<uint8_t>((status & 0xF) | ((status & 0x20) ? 0x10 : 0));
}

// Each countdown is zero when idle and acts only on the step from 1 to 0. A stuck behaviour still
// counts down but skips the action, so a new write is needed to start another countdown.
void MemoryController::OnRead(uint32_t reg) {
  switch (reg) {
    case kDelayCounter:
      if (machine_ && !delayCounterStuck) {
        ++delayReads_;
        // The difference of two rounded totals spreads the fraction over the run: reads one to
        // three add 63333, 63333 and 63334 ps, exactly 190000 together. Rounding each read alone
        // would lose a picosecond every three reads.
        machine_->AdvancePs(delayReads_ * kDelayReadExtraPsTimes3 / 3 - (delayReads_ - 1) * kDelayReadExtraPsTimes3 / 3);
      }
      break;
    case kTestStatus:
      if (testLeft_ != 0 && --testLeft_ == 0 && !testEngine.stuck) FinishTest();
      break;
    case kCompensation:
      if (compensationLeft_ != 0 && --compensationLeft_ == 0 && !compensation.stuck) {
        Set(kCompensation, 4, Get(kCompensation, 4) & ~uint64_t(kCompensationBit));
        comp.Finish();
      }
      break;
    case kDdrIoReset:
      if (resetLeft_ != 0 && --resetLeft_ == 0 && !ddrIoReset.stuck) {
        Set(kDdrIoReset, 4, Get(kDdrIoReset, 4) & ~uint64_t(kResetBit));
      }
      if (handshakeLeft_ != 0 && --handshakeLeft_ == 0 && !modeHandshake.stuck) {
        // Only the handshake bits that were written are cleared; bit 3 is remembered just for the
        // test below and stays set in the register.
        Set(kDdrIoReset, 4, Get(kDdrIoReset, 4) & ~uint64_t(handshakeBits_ & kHandshakeBits));
        if ((handshakeBits_ & (1u << 11)) && (handshakeBits_ & (1u << 3))) {
          Set(kSequenceStatus, 4, Get(kSequenceStatus, 4) | kSequenceBusyBit);
          busyLeft_ = sequenceBusy.reads ? sequenceBusy.reads : 1;
        }
        handshakeBits_ = 0;
      }
      if (normalLeft_ != 0 && --normalLeft_ == 0 && !normalMode.stuck) {
        Set(kDdrIoReset, 4, Get(kDdrIoReset, 4) | kNormalModeDone);
      }
      break;
    case kSequenceStatus:
      if (busyLeft_ != 0 && --busyLeft_ == 0 && !sequenceBusy.stuck) {
        Set(kSequenceStatus, 4, Get(kSequenceStatus, 4) & ~uint64_t(kSequenceBusyBit));
      }
      break;
    case kClockRequest:
      if (clockLeft_ != 0 && --clockLeft_ == 0 && !clockRequest.stuck) {
        uint32_t request = static_cast<uint32_t>(Get(kClockRequest, 4));
        uint8_t ratio = static_cast<uint8_t>((request & 0xF) | ((request & 0x20) ? 0x10 : 0));
        // The cap changes only the latched ratio. With a cap of 8 and a request for 10, the status
        // register shows 8 while the request register still shows 10.
        if (maxLockRatio != 0 && ratio > maxLockRatio) ratio = maxLockRatio;
        SetRunningClock(ratio, (request & 0x10) != 0, (request & 0x100) != 0);
        // The request register keeps what was asked, minus the run bit.
        Set(kClockRequest, 4, request & ~kClockRunBit);
      }
      break;
    case kDdrReady: {
      // The ready bit is worked out afresh on every read, so a value written to it does not
      // survive.
      uint64_t v = Get(kDdrReady, 4) & ~uint64_t(kReadyBit);
      if (ClockRunning() && !ddrReadyStuckLow) v |= kReadyBit;
      Set(kDdrReady, 4, v);
      break;
    }
    default:
      for (unsigned c = 0; c < 2; ++c) {
        if (reg != kDirectCommand + kChannelStride * c) continue;
        if (directLeft_[c] != 0 && --directLeft_[c] == 0 && !directCommand.stuck) {
          Set(reg, 4, Get(reg, 4) & ~uint64_t(kDirectBusyBit));
        }
      }
      break;
  }
}

// Works on the whole stored word, so after a narrow write the untouched bytes count as well. A
// configured count of 0 is raised to 1 for the self-clearing bits, because 0 means idle.
void MemoryController::OnWrite(uint32_t reg) {
  const uint32_t value = static_cast<uint32_t>(Get(reg, 4));
  switch (reg) {
    case kCompensation:
      if (value & kCompensationBit) {
        compensationLeft_ = compensation.reads ? compensation.reads : 1;
        ++compensationCycles;
        comp.Start(RunningUiPs());
      }
      break;
    case kDdrIoReset:
      // Writing the reset bit again during a running reset neither restarts the countdown nor
      // counts as another reset. A handshake write, in contrast, restarts its countdown.
      if ((value & kResetBit) && resetLeft_ == 0) {
        resetLeft_ = ddrIoReset.reads ? ddrIoReset.reads : 1;
        ++ddrIoResets;
      }
      if (value & kHandshakeBits) {
        handshakeBits_ = value & (kHandshakeBits | (1u << 3));
        handshakeLeft_ = modeHandshake.reads ? modeHandshake.reads : 1;
        ++modeHandshakes;
      }
      // Bit 5 must be clear in the written word, so writing back a word that already reports
      // normal mode starts nothing.
      if ((value & kNormalModeBits) == kNormalModeBits && (value & kNormalModeDone) == 0 && normalLeft_ == 0) {
        normalLeft_ = normalMode.reads ? normalMode.reads : 1;
      }
      break;
    case kVrefControl: {
      if (!vrefReportsDone) break;
      uint32_t word = value;
      // The two arrays pair up by index, and the first two pairs cross over: bit 23 answers in bit
      // 30 and bit 22 in bit 31. Writing 0x00C00000 therefore reads back as 0xC0000000.
      const uint32_t request[3] = {1u << 23, 1u << 22, 1u << 21};
      const uint32_t done[3] = {1u << 30, 1u << 31, 1u << 29};
      for (int k = 0; k < 3; k++)
        if (word & request[k]) word = (word & ~request[k]) | done[k];
      Set(kVrefControl, 4, word);
      break;
    }
    case kTestControl:
      if (value & 1u)
        StartTest(value);
      else if (value & 4u)
        ClearTestErrors();
      break;
    case kClockRequest:
      if (value & kClockRunBit) {
        clockLeft_ = clockRequest.reads ? clockRequest.reads : 1;
        ++clockRequests;
      }
      break;
    default:
      for (unsigned c = 0; c < 2; ++c) {
        if (reg == kDirectCommand + kChannelStride * c && (value & kDirectBusyBit)) {
          const bool hang = directCommandHangs != 0;
          // The hang budget is shared by both channels and used up in the order the commands are
          // written.
          if (hang) --directCommandHangs;
          directLeft_[c] = hang ? directCommandHangReads : directCommand.reads ? directCommand.reads : 1;
          ++directCommands;
          if (dram_ && !directCommand.stuck && !hang) dram_->DirectCommand(c, value);
          // The mode-register data is loaded at the write itself, before the busy bit clears.
          if (((value >> 18) & 3) == 0 && (value & 0x100)) Set(kMrReadData + kChannelStride * c, 4, mrReadData[c]);
        }
        if (reg == kQueueStart + kChannelStride * c && (value & 1)) {
          ++commandQueueRuns;
          // The queue reports in the same status bits as the test engine. For channel 1, bits 1
          // and 17 are cleared, then bit 17 is set on success or bit 1 on error.
          uint64_t status = Get(kTestStatus, 4) & ~uint64_t((1u << c) | (1u << (16 + c)));
          if (!commandQueueStuck) status |= commandQueueError[c] ? (1u << c) : (1u << (16 + c));
          Set(kTestStatus, 4, status);
          if (dram_ && !commandQueueStuck && !commandQueueError[c]) dram_->RunCommandQueue(*this, c);
        }
      }
      break;
  }
}

// Clears the error bits, counters and flags of both channels, whichever are enabled. The done bits
// 16 and 17 are left alone.
void MemoryController::ClearTestErrors() {
  Set(kTestStatus, 4, Get(kTestStatus, 4) & ~uint64_t(0x3));
  for (uint32_t ch = 0; ch < 2; ch++) {
    const uint32_t base = 0x400 * ch;
    for (uint32_t lane = 0; lane < 9; lane++) Set(0x4300 + base + 4 * lane, 4, 0);
    Set(0x4340 + base, 4, 0);
    Set(0x4344 + base, 4, 0);
    Set(0x4348 + base, 4, 0);
    Set(0x434C + base, 4, 0);
  }
}

// Error bits outlast a start without bit 2, while the done bit of each enabled channel is cleared.
// The status is loaded after ClearTestErrors, since an earlier copy would write the old error bits
// back.
void MemoryController::StartTest(uint32_t control) {
  if (Get(kTestResetGate, 4) & 2u) return;  // a sequence reset, not a test
  if (control & 4u) ClearTestErrors();
  uint32_t status = static_cast<uint32_t>(Get(kTestStatus, 4));
  testChannels_ = 0;
  for (unsigned ch = 0; ch < 2; ch++) {
    if ((Get(0x48A8 + 8 * ch, 4) & (1u << 12)) == 0) continue;
    testChannels_ |= static_cast<uint8_t>(1u << ch);
    status &= ~(1u << (16 + ch));
    // testsStarted is raised only after this loop, so both channels of a test see the same run
    // number.
    testLanes_[ch] = static_cast<uint16_t>((testEngine.laneErrors ? testEngine.laneErrors(ch, testsStarted)
                                                                  : testEngine.errorLanes[ch]) &
                                           0x1FF);
    if (dram_) testLanes_[ch] |= dram_->TestStarted(*this, ch);
    testEye_[ch] = eye ? eye->JudgeTest(ch) : EyeOutcome{};
  }
  Set(kTestStatus, 4, status);
  ++testsStarted;
  // Drops the countdown of a test still in progress; the new start replaces it.
  testLeft_ = 0;
  if (testChannels_ == 0) return;
  ++testCounts.runs;
  for (unsigned ch = 0; ch < 2; ch++) testCounts.channelRuns[ch] += (testChannels_ >> ch) & 1u;
  if (testEngine.reads == 0) {
    if (!testEngine.stuck) FinishTest();
  } else {
    testLeft_ = testEngine.reads;
  }
}

// Publishes the lanes and eye outcome saved by StartTest. Flags are merged with what the registers
// already hold, so errors from several tests add up until they are cleared.
void MemoryController::FinishTest() {
  uint32_t status = static_cast<uint32_t>(Get(kTestStatus, 4));
  bool failed = false;
  for (uint32_t ch = 0; ch < 2; ch++) {
    if ((testChannels_ & (1u << ch)) == 0 || (testEngine.stuckChannels & (1u << ch)) != 0) continue;
    status |= 1u << (16 + ch);
    const EyeOutcome &eyeOut = testEye_[ch];
    uint16_t eyeLanes = 0;
    for (uint32_t lane = 0; lane < 9; lane++)
      if (eyeOut.laneCount[lane] != 0) eyeLanes = static_cast<uint16_t>(eyeLanes | (1u << lane));
    const uint16_t lanes = testLanes_[ch];
    if (lanes == 0 && eyeLanes == 0) continue;
    status |= 1u << ch;
    failed = true;
    ++testCounts.channelFailingRuns[ch];
    const uint32_t base = 0x400 * ch;
    // The 8-byte access spans 0x4340 and 0x4344, one byte per data lane. A fault on lane 5 sets
    // bits 40 to 47, which are bits 8 to 15 of 0x4344.
    uint64_t dataBits = Get(0x4340 + base, 8) | eyeOut.dataBits;
    for (uint32_t lane = 0; lane < 9; lane++) {
      const uint32_t select = static_cast<uint32_t>(Get(0x4360 + base + 4 * lane, 4));
      uint32_t add = eyeOut.channelCount;
      // A select word of 0x103 counts the errors of lane 3; a lane number above 8 counts none from
      // the eye.
      if (select & 0x100) add = (select & 0x7F) < 9 ? eyeOut.laneCount[select & 0x7F] : 0;
      if (lanes & (1u << lane)) {
        add += 1;  // a fault: one more error on the lane itself
        if (lane < 8) dataBits |= uint64_t(0xFF) << (8 * lane);
      }
      const uint32_t counter = static_cast<uint32_t>(Get(0x4300 + base + 4 * lane, 4)) & 0x7FFFFF;
      // The 23-bit counter saturates instead of wrapping: 0x7FFFFE plus 3 stays at 0x7FFFFF.
      Set(0x4300 + base + 4 * lane, 4, counter + add > 0x7FFFFF ? 0x7FFFFF : counter + add);
    }
    Set(0x4340 + base, 8, dataBits);
    uint32_t checkBits = eyeOut.checkBits;
    if (lanes & 0x100) checkBits |= 0xFF;
    Set(0x4348 + base, 4, Get(0x4348 + base, 4) | checkBits);
    Set(0x434C + base, 4, Get(0x434C + base, 4) | lanes | eyeLanes);
  }
  Set(kTestStatus, 4, status);
  testChannels_ = 0;
  if (failed) ++testCounts.failingRuns;
}

uint64_t MemoryController::Read(uint32_t offset, unsigned width) {
  for (uint32_t reg : {kDelayCounter, kDdrIoReset, kDdrReady, kClockRequest, kCompensation, kDirectCommand,
                       kDirectCommand + kChannelStride, kTestStatus, kSequenceStatus}) {
    // Matching is by overlap, so an 8-byte read at 0x4210 also advances the busy countdown of
    // 0x4214.
    if (Covers(offset, width, reg)) OnRead(reg);
  }
  uint64_t lanes = 0;
  if (ddrIo.Read(offset, width, lanes)) return lanes;
  return RegisterFile::Read(offset, width);
}

void MemoryController::Write(uint32_t offset, unsigned width, uint64_t value) {
  // Storing comes first because OnWrite takes its value from the storage, not from the arguments.
  RegisterFile::Write(offset, width, value);
  if (dram_) dram_->ControllerWrite(*this, offset, width, value);
  if (eye) eye->OnControllerWrite(offset, width, value);
  for (uint32_t reg : {kDdrIoReset, kClockRequest, kCompensation, kDirectCommand, kDirectCommand + kChannelStride,
                       kQueueStart, kQueueStart + kChannelStride, kTestControl, kVrefControl}) {
    if (Covers(offset, width, reg)) OnWrite(reg);
  }
  ddrIo.AfterWrite(offset, width);
  comp.AfterWrite(offset, width);
}

}  // namespace sim
