/*
 * Simulates the DRAM ranks behind the memory controller and judges how they are initialised. Seat
 * describes ranks from SPD bytes; the reset line, supply changes, controller writes and commands
 * then move each rank through its phases, and a step that comes too early or out of order becomes
 * a violation. Queued and direct commands both end in Deliver, which picks the DDR or LPDDR3
 * rules. A violation marks its rank bad, so that Initialised stays false until initialisation
 * starts again. TestStarted follows the test engine's address walk, records the bursts written and
 * returns the lanes whose reads fail.
 */
#include "sim/hw/dram_devices.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

constexpr uint64_t kPsPerUs = 1000000;
constexpr uint64_t kResetHoldFirstPs = 200 * kPsPerUs;
constexpr uint64_t kResetHoldRepeatPs = 1 * kPsPerUs;
constexpr uint64_t kResetToClockPs = 500 * kPsPerUs;
constexpr uint64_t kLpddr3ClockToResetPs = 200 * kPsPerUs;
// Times are judged at the resolution of the platform's timer (one count of its 24 MHz
// counter): a wait of n counts may end up to one count early, depending on where in a
// count it started.
constexpr uint64_t kTimerResolutionPs = 41667;
// The tolerance is added to the elapsed side because an unsigned subtraction could wrap. A 200 us
// minimum is met from 199,958,333 ps on, as adding 41,667 gives exactly 200,000,000.
bool TooShort(uint64_t elapsedPs, uint64_t minimumPs) { return elapsedPs + kTimerResolutionPs < minimumPs; }

// Controller registers the devices watch (+ 0x400 per channel for the channel ones).
constexpr uint32_t kChannelStride = 0x400;
constexpr uint32_t kResetStart = 0x4D90;     // global: bit r starts a DRAM reset of rank r
constexpr uint32_t kControl = 0x5030;        // global: bit 22 clock enable
constexpr uint32_t kClockEnableBit = 1u << 22;
constexpr uint32_t kRankEnable = 0x4190;     // bits 16-19: clock enable per rank
constexpr uint32_t kQueueReset = 0x41C0;
constexpr uint32_t kQueueEntry = 0x41C8;
constexpr uint32_t kQueueControl = 0x419C;   // bits 16-18: entries - 1
// Test engine.
constexpr uint32_t kSubSequence = 0x4808;    // + 40 ch + 4 j
constexpr uint32_t kSequenceConfig = 0x48A8; // + 8 ch
constexpr uint32_t kStartAddress = 0x48D8;   // + 8 ch
constexpr uint32_t kEndAddress = 0x48E8;     // + 8 ch
constexpr uint32_t kAddressUpdate = 0x4910;  // + 8 ch
constexpr uint32_t kRankMap = 0x4930;        // + 4 ch
constexpr uint32_t kLoopCount = 0x49A0;      // + 4 ch
constexpr uint64_t kWalkBatchLimit = uint64_t(1) << 20;  // bounds the cost of a walk that never ends

// Cannot be confused with a mode register, whose number is masked to 0-7 before it is compared
// with the order lists.
constexpr unsigned kZqStep = 0xFF;  // the ZQ calibration in an order list
constexpr unsigned kDdr4Order[] = {3, 6, 5, 4, 2, 1, 0, kZqStep};
constexpr unsigned kDdr3Order[] = {2, 3, 1, 0, kZqStep};
constexpr uint16_t kVrefTrainingBit = 1u << 7;  // DDR4 MR6 A7

std::string Hex(uint64_t value, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

std::string Us(uint64_t ps) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f us", static_cast<double>(ps) / kPsPerUs);
  return buf;
}

std::string Where(unsigned channel, unsigned rank) {
  return "ch" + std::to_string(channel) + " rank" + std::to_string(rank);
}

// x is 1 only when the two bits differ, and then both are flipped. For bits 3 and 4, 0x08 becomes
// 0x10, while 0x18 stays as it is.
uint32_t SwapBits(uint32_t value, unsigned a, unsigned b) {
  const uint32_t x = ((value >> a) ^ (value >> b)) & 1u;
  return value ^ (x << a) ^ (x << b);
}

bool IsDdr(DramKind kind) { return kind == DramKind::Ddr3 || kind == DramKind::Ddr4; }

}  // namespace

const char *DramKindName(DramKind kind) {
  switch (kind) {
    case DramKind::Ddr4: return "DDR4";
    case DramKind::Ddr3: return "DDR3";
    case DramKind::Lpddr3: return "LPDDR3";
    case DramKind::None: break;
  }
  return "none";
}

bool DecodeDramGeometry(const uint8_t *spd, size_t length, DramGeometry &g) {
  g = DramGeometry{};
  // g has been reset by now, so a refusal leaves no geometry of an earlier module behind. The
  // 256-byte minimum covers the fixed indexes used below, the highest being 131.
  if (spd == nullptr || length < 256) return false;
  const uint8_t type = spd[2];
  const bool ddr3Layout = type == 0x0B || type == 0xF1;
  const bool ddr4Layout = type == 0x0C || type == 0x0F;
  if (!ddr3Layout && !ddr4Layout) return false;
  // 0xF1 and 0x0F both mean LPDDR3; they differ in the byte layout, the first being read like DDR3
  // and the second like DDR4.
  g.kind = type == 0x0B ? DramKind::Ddr3 : type == 0x0C ? DramKind::Ddr4 : DramKind::Lpddr3;
  const uint8_t organisation = spd[ddr3Layout ? 7 : 12];
  const uint8_t bus = spd[ddr3Layout ? 8 : 13];
  // An organisation byte of 0x09 gives 4 << 1 = 8-bit devices and 1 + 1 = 2 ranks. With spd[5] =
  // 0x21 the rows are 1 << 16 = 65536 and the columns 1 << 10 = 1024.
  g.deviceWidth = 4u << (organisation & 7);
  g.ranks = ((organisation >> 3) & 7) + 1;
  g.rows = 1u << (12 + ((spd[5] >> 3) & 7));
  g.columns = 1u << (9 + (spd[5] & 7));
  if (ddr3Layout) {
    g.banks = 8u << ((spd[4] >> 4) & 7);
  } else {
    // DDR4 splits its banks into groups: spd[4] = 0x85 gives 1 << 2 = 4 groups of 4 banks, 16 in
    // all.
    const unsigned groups = 1u << ((spd[4] >> 6) & 3);
    g.banks = groups * (4u << ((spd[4] >> 4) & 3));
  }
  g.lanes = ((bus >> 3) & 3) == 1 ? 9 : 8;
  if (g.kind != DramKind::Lpddr3) {
    const unsigned at = ddr3Layout ? 63 : 131;
    g.mirrored = at < length && (spd[at] & 1) != 0;
  }
  return true;
}

// ---- Coverage ----------------------------------------------------------------------------

void DramDevices::Coverage::Add(uint64_t first, uint64_t count) {
  // Merges the half-open run [first, first + count) with the runs it overlaps or touches, so
  // stored runs stay disjoint and covered_ counts no burst twice. With [0,8) and [16,24) stored,
  // adding 8 bursts from 8 removes both (16 - 16) and stores [0,24), leaving covered_ at 24.
  if (count == 0) return;
  uint64_t lo = first;
  uint64_t hi = first + count;
  auto it = runs_.upper_bound(lo);
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    // Stored runs are disjoint, so of those starting at or before lo only the last can reach it.
    if (prev->second >= lo) it = prev;
  }
  while (it != runs_.end() && it->first <= hi) {
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
    covered_ -= it->second - it->first;
    it = runs_.erase(it);
  }
  runs_.emplace(lo, hi);
  covered_ += hi - lo;
}

// ---- Board --------------------------------------------------------------------------------

DramDevices::DramDevices(Machine *machine) : machine_(machine), resetAssertedPs_(machine ? machine->NowPs() : 0) {
  // Both the supply and the reset count from construction, so the first reset hold is measured
  // from here unless either changes later.
  supplyPs_ = resetAssertedPs_;
  for (auto &channel : ranks_)
    for (Rank &r : channel) r.phase = Phase::InReset;
}

bool DramDevices::Seat(unsigned channel, unsigned dimm, const uint8_t *spd, size_t length) {
  DramGeometry g;
  if (channel >= kChannels || dimm >= 2 || !DecodeDramGeometry(spd, length, g)) return false;
  for (unsigned k = 0; k < 2; k++) {
    Rank &r = ranks_[channel][2 * dimm + k];
    // Cleared before the rank count is looked at, so reseating a slot with a single-rank module
    // also removes the old second rank. DIMM 1 owns ranks 2 and 3. A module whose SPD cannot be
    // decoded was refused above and changes nothing.
    r = Rank{};
    if (k >= g.ranks) continue;
    r.geometry = g;
    // Only the second rank of a module has the crossed address wiring that Unmirror undoes.
    r.mirrored = g.mirrored && k == 1;
    // LPDDR3 has no reset line: at power-up its clock is simply not enabled yet.
    r.phase = g.kind == DramKind::Lpddr3 ? Phase::AwaitClock : (resetReleased_ ? Phase::AwaitClock : Phase::InReset);
  }
  return true;
}

// ---- Log and violations -------------------------------------------------------------------

void DramDevices::Log(const std::string &text) {
  if (onEvent) onEvent(Now(), text);
}

void DramDevices::Violation(unsigned channel, unsigned rank, const std::string &what) {
  violations_.push_back({channel, rank, what, Now()});
  if (Present(channel, rank)) ranks_[channel][rank].bad = true;
  Log("JEDEC violation " + Where(channel, rank) + ": " + what);
}

// Leaves everInitialised, the phase and the mode registers alone: the first decides how long a
// later reset must be held, and the callers set the others as their device kind needs.
void DramDevices::StartInitialisation(Rank &r) {
  r.bad = false;
  r.step = 0;
  r.readFailLogged = false;
  r.caTraining = false;
}

// ---- Reset line and supply ------------------------------------------------------------------

// The live log shows each rank's first initialisation in full; later ones only as a line.
bool DramDevices::FirstInitialisation() const {
  // True while some seated rank has not completed its initialisation without a violation since its
  // last power-up; SupplyChanged clears the flag and so brings the full log back.
  for (const auto &channel : ranks_)
    for (const Rank &r : channel)
      if (r.geometry.kind != DramKind::None && !r.everInitialised) return true;
  return false;
}

void DramDevices::SetResetLine(bool released) {
  // A repeated level is no edge. Without this test a second assertion would restart the hold time.
  if (released == resetReleased_) return;
  const uint64_t now = Now();
  if (!released) {
    resetReleased_ = false;
    resetAssertedPs_ = now;
    if (FirstInitialisation()) Log("reset asserted");
    for (auto &channel : ranks_)
      for (Rank &r : channel) {
        // LPDDR3 ranks have no reset line and keep their state; their restart comes from the
        // controller's reset register or from MR63.
        if (!IsDdr(r.geometry.kind)) continue;
        StartInitialisation(r);
        r.phase = Phase::InReset;
        r.modeRegisters.clear();  // the devices come out of reset with their defaults
        for (unsigned l = 0; l < kLanes; l++) {
          r.deviceMr6[l] = 0;
          r.vrefTraining[l] = false;
        }
      }
    return;
  }
  // The hold counts from the later of assertion and supply change. Reset asserted at 0, supply
  // changed at 150 us and release at 300 us make a hold of 150 us, too short for the 200 us of a
  // first power-up.
  const uint64_t held = now - std::max(resetAssertedPs_, supplyPs_);
  resetReleased_ = true;
  resetReleasedPs_ = now;
  Log("reset released after " + Us(held) + (FirstInitialisation() ? "" : " (re-initialisation)"));
  for (unsigned c = 0; c < kChannels; c++)
    for (unsigned k = 0; k < kRanks; k++) {
      Rank &r = ranks_[c][k];
      if (!IsDdr(r.geometry.kind)) continue;
      const uint64_t needed = r.everInitialised ? kResetHoldRepeatPs : kResetHoldFirstPs;
      if (TooShort(held, needed)) Violation(c, k, "reset held " + Us(held) + ", " + Us(needed) + " needed");
      // A rank held too briefly moves on as well; it runs through the sequence but stays bad until
      // the next reset.
      if (r.phase == Phase::InReset) r.phase = Phase::AwaitClock;
    }
}

void DramDevices::SupplyChanged(uint32_t millivolts) {
  supplyPs_ = Now();
  Log("supply set to " + std::to_string(millivolts) + " mV");
  for (unsigned c = 0; c < kChannels; c++)
    for (unsigned k = 0; k < kRanks; k++) {
      Rank &r = ranks_[c][k];
      if (r.geometry.kind == DramKind::None) continue;
      // Without a reset line, an LPDDR3 rank counts as running as soon as its clock has been
      // enabled.
      const bool running = IsDdr(r.geometry.kind) ? resetReleased_ : r.phase != Phase::AwaitClock;
      if (running) Violation(c, k, "supply changed to " + std::to_string(millivolts) + " mV out of reset");
      r.everInitialised = false;  // a new power-up
    }
}

// ---- Controller writes --------------------------------------------------------------------

void DramDevices::ControllerWrite(const RegisterFile &registers, uint32_t offset, unsigned width, uint64_t value) {
  // True when the access includes the byte at `reg`. The clock check further down reads the
  // register file, so the write must be stored there before this method is called.
  auto covers = [&](uint32_t reg) { return offset <= reg && reg < offset + width; };
  if (covers(kResetStart)) {
    // Lines the register up when a wider access starts below it: an 8-byte write at 0x4D8C carries
    // these bits 8 * 4 = 32 places up.
    const uint32_t bits = static_cast<uint32_t>(value >> (8 * (kResetStart - offset))) & 0xF;
    for (auto &channel : ranks_)
      for (unsigned k = 0; k < kRanks; k++) {
        Rank &r = channel[k];
        if (((bits >> k) & 1) == 0 || r.geometry.kind == DramKind::None) continue;
        // The controller drops the rank's clock enable; LPDDR3 starts its initialisation here.
        if (r.phase == Phase::InReset) continue;
        // A DDR rank keeps its bad mark here, since only the reset line restarts its
        // initialisation; its step is set back to 0 when the clock comes on.
        if (r.geometry.kind == DramKind::Lpddr3) StartInitialisation(r);
        r.phase = Phase::AwaitClock;
      }
  }
  for (unsigned c = 0; c < kChannels; c++) {
    const uint32_t base = kChannelStride * c;
    if (covers(kQueueReset + base)) queue_[c].clear();
    if (offset == kQueueEntry + base && width == 8) queue_[c].push_back(value);
    // A 4-byte write of the low half is only held; the write of the high half completes the entry
    // and queues it, so the low half has to come first.
    if (offset == kQueueEntry + base && width == 4) queueLow_[c] = static_cast<uint32_t>(value);
    if (offset == kQueueEntry + base + 4 && width == 4) queue_[c].push_back(queueLow_[c] | value << 32);
    // Byte 2 of these registers holds bits 16-23, with the rank enables (16-19) and the clock
    // enable (22). A narrow write elsewhere in the registers leads to no check.
    if (covers(kRankEnable + base + 2) || covers(kControl + 2)) ClockEnableCheck(registers, c);
  }
}

void DramDevices::ClockEnableCheck(const RegisterFile &registers, unsigned channel) {
  const bool clock = (registers.Get(kControl, 4) & kClockEnableBit) != 0;
  const uint32_t ranks = static_cast<uint32_t>(registers.Get(kRankEnable + kChannelStride * channel, 4) >> 16) & 0xF;
  for (unsigned k = 0; k < kRanks; k++) {
    Rank &r = ranks_[channel][k];
    // The clock reaches a rank only with both the global bit and its own rank bit set, in either
    // order of writing. Ranks past AwaitClock are skipped, so rewriting the same bits does not
    // restart their sequence.
    if (r.phase != Phase::AwaitClock || !clock || ((ranks >> k) & 1) == 0) continue;
    const uint64_t now = Now();
    if (IsDdr(r.geometry.kind)) {
      const uint64_t gap = now - resetReleasedPs_;
      if (!r.everInitialised) Log(Where(channel, k) + " clock enabled " + Us(gap) + " after the reset release");
      if (TooShort(gap, kResetToClockPs)) Violation(channel, k, "clock enabled " + Us(gap) + " after the reset release, " +
                                                           Us(kResetToClockPs) + " needed");
    } else {
      if (!r.everInitialised) Log(Where(channel, k) + " clock enabled");
    }
    r.phase = Phase::Sequence;
    r.step = 0;
    // DeliverLpddr3 measures the wait before MR63 from this moment.
    r.clockPs = now;
  }
}

// ---- Commands -----------------------------------------------------------------------------

uint16_t DramDevices::Unmirror(const Rank &r, uint32_t entryLow, unsigned *bank) const {
  // Undoes the crossed wiring of a mirrored rank, so that the device sees what the sender meant.
  // The sender has to swap beforehand: for MR1 a mirrored rank must be sent bank 2, which the swap
  // of bits 0 and 1 turns back into 1. The entry holds the address in bits 0-16 and the bank in
  // bits 24-27; the result keeps the low 16 address bits.
  uint32_t address = entryLow & 0x1FFFF;
  uint32_t b = (entryLow >> 24) & 0xF;
  if (r.mirrored) {
    address = SwapBits(SwapBits(SwapBits(address, 3, 4), 5, 6), 7, 8);
    b = SwapBits(b, 0, 1);
    if (r.geometry.kind == DramKind::Ddr4) {
      address = SwapBits(address, 11, 13);
      // Bits 2 and 3 are the bank-group pins. DDR4 devices 16 bits wide have only one of them, so
      // there is no pair to cross.
      if (r.geometry.deviceWidth <= 8) b = SwapBits(b, 2, 3);
    }
  }
  *bank = b;
  return static_cast<uint16_t>(address);
}

void DramDevices::RunCommandQueue(const RegisterFile &registers, unsigned channel) {
  if (channel >= kChannels) return;
  // The register holds the count less one, so a field of 3 runs four entries, or fewer if fewer
  // are queued. The queue is not emptied here: the same entries can run again until a write to the
  // queue reset register clears them.
  const size_t count =
      std::min<size_t>(((registers.Get(kQueueControl + kChannelStride * channel, 4) >> 16) & 7) + 1, queue_[channel].size());
  for (size_t i = 0; i < count; i++) {
    const uint64_t entry = queue_[channel][i];
    const uint32_t low = static_cast<uint32_t>(entry);
    const uint32_t high = static_cast<uint32_t>(entry >> 32);
    const unsigned pins = (high >> 8) & 0xF;  // WE_n, CAS_n, RAS_n, ACT_n
    for (unsigned k = 0; k < kRanks; k++) {
      if (((high >> k) & 1) != 0 || !Present(channel, k)) continue;  // chip selects are active low
      const Rank &r = ranks_[channel][k];
      unsigned bank = 0;
      const uint16_t address = Unmirror(r, low, &bank);
      Command command{CommandKind::Other};
      const DramKind kind = r.geometry.kind;
      // With bit 0 as WE_n up to bit 3 as ACT_n, a DDR4 mode register set has only ACT_n high
      // (0x8) and ZQ calibration only WE_n low (0xE). DDR3 has no ACT_n pin, which leaves 0x0 and
      // 0x6.
      const unsigned mrsPins = kind == DramKind::Ddr4 ? 0x8 : 0x0;
      const unsigned zqPins = kind == DramKind::Ddr4 ? 0xE : 0x6;
      if (IsDdr(kind) && pins == mrsPins) {
        command = {CommandKind::ModeRegisterSet, bank & 7, address};
      } else if (IsDdr(kind) && pins == zqPins) {
        command = {CommandKind::ZqCalibration, 0, address};
        // Address bit 10 tells the long calibration from the short one; only the long one counts
        // as a step of the initialisation.
        command.zqLong = (address & (1u << 10)) != 0;
      }
      Deliver(channel, k, command);
    }
  }
}

void DramDevices::DirectCommand(unsigned channel, uint32_t value) {
  if (channel >= kChannels) return;
  const unsigned rank = (value >> 16) & 3;
  if (!Present(channel, rank)) return;
  const unsigned type = (value >> 18) & 3;
  Command command{CommandKind::Other};
  if (type == 1 || type == 3) {
    command = {CommandKind::ModeRegisterWrite, value & 0xFF, static_cast<uint16_t>((value >> 8) & 0xFF)};
  } else if (type == 0) {
    command = {CommandKind::ModeRegisterRead, value & 0xFF, 0};
  } else {
    // The register word is in two pieces: its low byte in bits 8-15 and its bits 8-12 in bits 3-7
    // of the command.
    command = {CommandKind::PerDeviceMr6, value & 7,
               static_cast<uint16_t>(((value >> 8) & 0xFF) | ((value >> 3) & 0x1F) << 8)};
    // The lane mask is active low: a field of 0x1FE selects lane 0 alone.
    command.lanes = static_cast<uint16_t>(~(value >> 20) & 0x1FF);
  }
  Deliver(channel, rank, command);
}

void DramDevices::Deliver(unsigned channel, unsigned rank, const Command &command) {
  Rank &r = ranks_[channel][rank];
  const bool lpddr3 = r.geometry.kind == DramKind::Lpddr3;
  const bool lpddr3Command = command.kind == CommandKind::ModeRegisterWrite || command.kind == CommandKind::ModeRegisterRead;
  // The checks run from wrong device kind to wrong phase and each returns, so a refused command
  // gives one violation and changes no mode register or step. Commands of kind Other skip this
  // check but still need an enabled clock.
  if (lpddr3 != lpddr3Command && command.kind != CommandKind::Other) {
    Violation(channel, rank, std::string(lpddr3 ? "DDR" : "LPDDR3") + " command sent to a " +
                                 DramKindName(r.geometry.kind) + " device");
    return;
  }
  if (command.kind == CommandKind::PerDeviceMr6 && r.geometry.kind != DramKind::Ddr4) {
    Violation(channel, rank, "per-device write sent to a DDR3 device");
    return;
  }
  if (r.phase == Phase::InReset || r.phase == Phase::AwaitClock) {
    Violation(channel, rank, std::string("command before clock enable") +
                                 (r.phase == Phase::InReset ? " (reset asserted)" : ""));
    return;
  }
  if (lpddr3) {
    DeliverLpddr3(channel, rank, command);
  } else {
    DeliverDdr(channel, rank, command);
  }
}

void DramDevices::ApplyMr6(Rank &r, uint16_t word, uint16_t lanes) {
  for (unsigned l = 0; l < kLanes && l < r.geometry.lanes; l++) {
    if (((lanes >> l) & 1) == 0) continue;
    // VrefDQ takes a new value only in (or on entry to, or on exit from) its training mode.
    if ((word & kVrefTrainingBit) != 0 || r.vrefTraining[l]) r.deviceMr6[l] = word;
    // Must follow the store above: the word that leaves training has bit 7 clear and is accepted
    // only because the lane still counts as training. After 0x0090 and 0x0010 the lane holds
    // 0x0010, and a further 0x0020 is ignored.
    r.vrefTraining[l] = (word & kVrefTrainingBit) != 0;
  }
}

// Ends the sequence even for a bad rank, which becomes Ready but not Initialised. Only a run
// without violations sets everInitialised, so after a failed first attempt the next reset still
// needs the 200 us hold.
void DramDevices::Complete(unsigned channel, unsigned rank, Rank &r) {
  r.phase = Phase::Ready;
  if (!r.everInitialised || r.bad) Log(Where(channel, rank) + " initialised" + (r.bad ? " with violations" : ""));
  if (!r.bad) r.everInitialised = true;
  if (!r.bad && onInitialised) onInitialised(channel, rank);
}

void DramDevices::DeliverDdr(unsigned channel, unsigned rank, const Command &c) {
  Rank &r = ranks_[channel][rank];
  const bool ddr4 = r.geometry.kind == DramKind::Ddr4;
  const bool mrs = c.kind == CommandKind::ModeRegisterSet;
  const bool mr6 = (mrs || c.kind == CommandKind::PerDeviceMr6) && c.number == 6;
  const std::string name = mrs ? "MR" + std::to_string(c.number)
                           : c.kind == CommandKind::ZqCalibration ? (c.zqLong ? "ZQ calibration long" : "ZQ calibration short")
                           : c.kind == CommandKind::PerDeviceMr6 ? "per-device MR6"
                                                                 : "command";
  if (r.phase != Phase::Ready && !r.everInitialised && c.kind != CommandKind::Other)
    Log(Where(channel, rank) + " " + name + (c.kind == CommandKind::ZqCalibration ? "" : " " + Hex(c.value, 4)));

  const unsigned *order = ddr4 ? kDdr4Order : kDdr3Order;
  const unsigned steps = ddr4 ? std::size(kDdr4Order) : std::size(kDdr3Order);
  switch (r.phase) {
    case Phase::Sequence: {
      const unsigned expected = order[r.step];
      const std::string wanted = expected == kZqStep ? "ZQ calibration long" : "MR" + std::to_string(expected);
      // The sequence goes on after the command where it stands in the order (so one
      // misplaced command is one violation); a command not ahead in the order leaves it.
      unsigned at = r.step;
      // ~0u matches no entry of the order, so a short calibration or a per-device write in this
      // phase is a violation and leaves the step alone. If DDR4 expects MR3 at step 0 and MR5
      // comes, `at` stops at 2, one violation is recorded and MR4 is expected next.
      const unsigned id = mrs ? c.number : (c.kind == CommandKind::ZqCalibration && c.zqLong) ? kZqStep : ~0u;
      while (at < steps && order[at] != id) at++;
      if (at != r.step) Violation(channel, rank, name + " out of order (" + wanted + " expected)");
      if (at < steps) r.step = at + 1;
      if (r.step == steps) {
        if (ddr4) {
          // For DDR4 the long calibration is not the end: VrefDQ training has to be entered and
          // left before the rank completes.
          r.phase = Phase::VrefEntry;
        } else {
          Complete(channel, rank, r);
        }
      }
      break;
    }
    case Phase::VrefEntry:
      if (mr6 && (c.value & kVrefTrainingBit) != 0) {
        r.phase = Phase::VrefExit;
      } else {
        Violation(channel, rank, name + " before VrefDQ training");
      }
      break;
    case Phase::VrefExit:
      if (!mr6) Violation(channel, rank, name + " during VrefDQ training");
      break;
    default:
      break;
  }
  if (mrs) r.modeRegisters[c.number] = c.value;
  if (mr6) ApplyMr6(r, c.value, c.kind == CommandKind::PerDeviceMr6 ? c.lanes : 0x1FF);
  // ApplyMr6 must have run: the command that enters training also sets the phase to VrefExit just
  // above, and the lanes it put into training keep the rank from completing at once. With
  // per-device writes the rank completes when its last lane leaves training.
  if (r.phase == Phase::VrefExit && mr6) {
    bool training = false;
    for (unsigned l = 0; l < kLanes && l < r.geometry.lanes; l++) training = training || r.vrefTraining[l];
    if (!training) Complete(channel, rank, r);
  }
}

void DramDevices::DeliverLpddr3(unsigned channel, unsigned rank, const Command &c) {
  Rank &r = ranks_[channel][rank];
  if (c.kind != CommandKind::ModeRegisterWrite) return;  // reads and queued commands change nothing
  const unsigned mr = c.number;
  if (r.phase != Phase::Ready && !r.everInitialised)
    Log(Where(channel, rank) + " MR" + std::to_string(mr) + " " + Hex(c.value, 2));
  if (mr == 63) {
    const uint64_t gap = Now() - r.clockPs;
    // Comes before the timing check because it clears the bad mark, which a violation below must
    // be able to set again.
    StartInitialisation(r);
    r.modeRegisters.clear();  // the reset puts every mode register back to its default
    if (TooShort(gap, kLpddr3ClockToResetPs))
      Violation(channel, rank, "MR63 " + Us(gap) + " after clock enable, " + Us(kLpddr3ClockToResetPs) + " needed");
    r.phase = Phase::Calibrate;
  } else if (mr == 41 || mr == 48) {
    r.caTraining = true;
  } else if (mr == 42) {
    r.caTraining = false;
  } else if (r.phase == Phase::Sequence) {
    Violation(channel, rank, "MR" + std::to_string(mr) + " before the MR63 reset");
  } else if (r.phase == Phase::Calibrate) {
    if (mr != 10) {
      Violation(channel, rank, "MR" + std::to_string(mr) + " before the MR10 calibration");
    } else {
      // A wrong calibration value still ends the sequence, but the violation keeps the rank from
      // counting as initialised.
      if (c.value != 0xFF) Violation(channel, rank, "MR10 " + Hex(c.value, 2) + ": the initial calibration (0xFF) expected");
      Complete(channel, rank, r);
    }
  }
  r.modeRegisters[mr] = c.value;
}

// ---- Test engine --------------------------------------------------------------------------

uint16_t DramDevices::TestStarted(const RegisterFile &registers, unsigned channel) {
  // Replays the address walk from the registers alone: bursts written go into each rank's coverage
  // and ranks read are collected in readRanks. The result has a bit for each failing lane; it
  // depends on the state of the ranks read, not on any data.
  if (channel >= kChannels) return 0;
  struct Axis {
    uint32_t start, end, inc;
    uint64_t period;  // 0: moves when the next faster axis passes its end
  };
  const uint64_t start = registers.Get(kStartAddress + 8 * channel, 8);
  const uint64_t end = registers.Get(kEndAddress + 8 * channel, 8);
  const uint64_t update = registers.Get(kAddressUpdate + 8 * channel, 8);
  const uint32_t low = static_cast<uint32_t>(update);
  const uint32_t high = static_cast<uint32_t>(update >> 32);
  auto period = [](uint32_t code, bool linear) -> uint64_t {
    // A linear code is the number of lines itself, where 0 means to follow the carry of the faster
    // axis; otherwise code 7 stands for 128 lines. The cap at 40 keeps the shift in range.
    return linear ? code : uint64_t(1) << std::min<uint32_t>(code, 40);
  };
  auto field = [](uint64_t address, unsigned shift, uint32_t mask) { return static_cast<uint32_t>(address >> shift) & mask; };
  // From fastest to slowest: burst within the row (column / 8), row, bank and logical rank. The
  // carry passes along in this order.
  Axis axes[4] = {
      {field(start, 3, 0x1FF), field(end, 3, 0x1FF), (low >> 3) & 0xFF, 1},
      {field(start, 24, 0x3FFFF), field(end, 24, 0x3FFFF), (low >> 20) & 0xFFF, period(high & 0xF, (high >> 5) & 1)},
      {field(start, 48, 0xFF), field(end, 48, 0xFF), (high >> 6) & 0xF, period((high >> 12) & 0x1F, (high >> 19) & 1)},
      {field(start, 56, 0xFF), field(end, 56, 0xFF), (high >> 20) & 7, period((high >> 24) & 0x1F, (high >> 31) & 1)},
  };
  // An end below its start becomes a range of one value, so the width computed in the walk cannot
  // wrap or be 0.
  for (Axis &a : axes) a.end = std::max(a.end, a.start);
  const uint32_t config = static_cast<uint32_t>(registers.Get(kSequenceConfig + 8 * channel, 4));
  const bool rankMap = (config & (1u << 11)) != 0;
  const uint32_t map = static_cast<uint32_t>(registers.Get(kRankMap + 4 * channel, 4));
  const unsigned last = (config >> 28) & 7;
  const unsigned firstRepeated = std::min<unsigned>((config >> 24) & 7, last);
  uint64_t loops = std::max<uint32_t>(static_cast<uint32_t>(registers.Get(kLoopCount + 4 * channel, 4)), 1);
  bool allRestart = true;
  for (unsigned j = firstRepeated; j <= last; j++)
    allRestart = allRestart && ((registers.Get(kSubSequence + 40 * channel + 4 * j, 4) >> 27) & 1) != 0;
  if (allRestart) loops = std::min<uint64_t>(loops, 2);  // every later loop repeats the second

  double before[kRanks];
  for (unsigned k = 0; k < kRanks; k++) before[k] = WrittenFraction(channel, k);
  unsigned readRanks = 0;  // bit k: rank k read; bit 4: a rank without a device
  auto physical = [&](uint32_t logical) -> unsigned {
    // The map has four bits for each logical rank. Ranks without a device become kRanks, which
    // writes ignore and reads report as failing.
    const unsigned rank = rankMap ? (map >> (4 * (logical & 7))) & 0xF : logical;
    return rank < kRanks && Present(channel, rank) ? rank : kRanks;
  };
  // Writes of consecutive bursts are gathered into one run before they are recorded.
  unsigned runRank = kRanks;
  uint64_t runFirst = 0, runCount = 0;
  auto flush = [&] {
    if (runRank < kRanks && runCount != 0) ranks_[channel][runRank].written.Add(runFirst, runCount);
    runCount = 0;
  };
  // Count bursts from (bank, row, burst) on; they stay in the row unless the walk covers
  // whole rows, when they may run on into the following rows of the bank.
  auto write = [&](unsigned rank, uint32_t bank, uint32_t row, uint32_t burst, uint64_t count, bool wholeRows) {
    if (rank >= kRanks) return;
    const DramGeometry &g = ranks_[channel][rank].geometry;
    const uint64_t perRow = g.columns / 8;
    // Bursts outside the device's geometry are dropped, and the count is cut at the end of the row
    // or bank, so a run never spills into a neighbouring bank.
    if (bank >= g.banks || row >= g.rows || burst >= perRow) return;
    count = std::min<uint64_t>(count, wholeRows ? (g.rows - row) * perRow - burst : perRow - burst);
    // Bursts are numbered by bank, then row, then position. With 65536 rows of 128 bursts, bank 1,
    // row 2, burst 3 is (65536 + 2) * 128 + 3 = 8388867.
    const uint64_t first = (uint64_t(bank) * g.rows + row) * perRow + burst;
    if (rank == runRank && first == runFirst + runCount) {
      runCount += count;
      return;
    }
    flush();
    runRank = rank;
    runFirst = first;
    runCount = count;
  };

  uint32_t v[4] = {axes[0].start, axes[1].start, axes[2].start, axes[3].start};
  uint64_t counter = 0;
  uint64_t batches = 0;
  auto step = [&] {  // one line's address update
    bool carry = true;
    if (axes[0].inc != 0) {
      v[0] += axes[0].inc;
      carry = v[0] > axes[0].end;
      if (carry) v[0] = axes[0].start;
    }
    for (unsigned a = 1; a < 4; a++) {
      // An axis with its own period moves after every so many lines; one without waits for the
      // carry. An axis whose increment is 0 stays put and hands the carry on.
      const bool moves = axes[a].period != 0 ? (counter + 1) % axes[a].period == 0 : carry;
      carry = moves;
      if (moves && axes[a].inc != 0) {
        v[a] += axes[a].inc;
        carry = v[a] > axes[a].end;
        if (carry) v[a] = axes[a].start;
      }
    }
    counter++;
  };
  // Lines of one sub-sequence (or of a whole one-sub-sequence test that never restarts).
  auto walk = [&](uint64_t lines, bool reads, bool writes) {
    const uint32_t width = axes[0].end - axes[0].start + 1;
    while (lines != 0 && batches++ < kWalkBatchLimit) {
      // Whole rows at once: the column sweeps its range once per row and nothing but the
      // row moves until the row passes its end.
      if (axes[0].inc == 1 && v[0] == axes[0].start && axes[1].inc == 1 &&
          (axes[1].period == 0 || (axes[1].period == width && counter % width == 0))) {
        // The rows that can go at once are limited by the end of the row range, the whole rows in
        // the lines left and the next move of a bank or rank with its own period.
        uint64_t rows = std::min<uint64_t>(axes[1].end - v[1] + 1, lines / width);
        for (unsigned a = 2; a < 4; a++)
          if (axes[a].period != 0) rows = std::min(rows, (axes[a].period - counter % axes[a].period) / width);
        // With fewer than two rows `bulk` would be 0 and the loop would make no progress. Ten rows
        // of 128 lines take nine here, 1152 lines in one batch.
        if (rows >= 2) {
          const uint64_t bulk = rows - 1;  // the last row goes the ordinary way, with its carries
          const unsigned rank = physical(v[3]);
          if (reads) readRanks |= 1u << rank;
          // Only a sweep of the full row leaves no gap between rows, so only then can the rows be
          // recorded as one run.
          const bool wholeRows = rank < kRanks && v[0] == 0 && width == ranks_[channel][rank].geometry.columns / 8;
          if (writes && wholeRows) {
            write(rank, v[2], v[1], 0, bulk * width, true);
          } else {
            for (uint64_t i = 0; writes && i < bulk; i++)
              write(rank, v[2], v[1] + static_cast<uint32_t>(i), v[0], width, false);
          }
          v[1] += static_cast<uint32_t>(bulk);
          counter += bulk * width;
          lines -= bulk * width;
          continue;
        }
      }
      // The lines until the next update of a slower axis move the column alone.
      uint64_t n = axes[0].inc == 0 ? 1 : (axes[0].end - v[0]) / axes[0].inc + 1;
      n = std::min(n, lines);
      for (unsigned a = 1; a < 4; a++)
        if (axes[a].period != 0) n = std::min(n, axes[a].period - counter % axes[a].period);
      const unsigned rank = physical(v[3]);
      if (reads) readRanks |= 1u << rank;
      if (writes) {
        if (axes[0].inc == 1 || n == 1) {
          write(rank, v[2], v[1], v[0], n, false);
        } else {
          for (uint64_t i = 0; i < n; i++)
            write(rank, v[2], v[1], v[0] + static_cast<uint32_t>(i * axes[0].inc), 1, false);
        }
      }
      // Moves over all but the last of the n lines, then lets step() do that one, so wraps and
      // carries happen in a single place. A sweep of 0-127 goes to 127 here and back to 0 in
      // step().
      v[0] += static_cast<uint32_t>((n - 1) * axes[0].inc);
      counter += n - 1;
      step();
      lines -= n;
    }
  };
  auto subSequence = [&](unsigned j, uint64_t *lines, bool *restart) {
    // Bit 7 of the length code marks a plain count: 0x85 is 5 lines, whereas 0x07 is 1 << 7 = 128.
    const uint32_t word = static_cast<uint32_t>(registers.Get(kSubSequence + 40 * channel + 4 * j, 4));
    const uint32_t code = word & 0xFF;
    *lines = (code & 0x80) != 0 ? code & 0x7F : uint64_t(1) << std::min<uint32_t>(code, 40);
    *restart = ((word >> 27) & 1) != 0;
    return (word >> 22) & 3;  // 1 writes, 0 reads, 2 and 3 do both
  };
  uint64_t lines = 0;
  bool restart = false;
  const unsigned onlyType = subSequence(0, &lines, &restart);
  if (last == 0 && !restart) {
    // Addresses carry over from loop to loop here, so one long walk visits the same lines and uses
    // fewer batches.
    walk(lines * loops, onlyType != 1, onlyType != 0);  // one continuous walk
  } else {
    for (uint64_t loop = 0; loop < loops && batches < kWalkBatchLimit; loop++) {
      // With `last` 3 and firstRepeated 1 the order is 0 1 2 3, then 1 2 3 for each further loop.
      for (unsigned j = loop == 0 ? 0 : firstRepeated; j <= last; j++) {
        const unsigned type = subSequence(j, &lines, &restart);
        if (restart) {
          for (unsigned a = 0; a < 4; a++) v[a] = axes[a].start;
          // The line counter restarts with the addresses, since the periods of the slower axes are
          // counted from it.
          counter = 0;
        }
        walk(lines, type != 1, type != 0);
      }
    }
  }
  // The last run is still pending; without this the end of the walk would be missing from the
  // coverage.
  flush();
  if (batches >= kWalkBatchLimit) Log("ch" + std::to_string(channel) + " test-engine walk cut short");

  for (unsigned k = 0; k < kRanks; k++) {
    const double now = WrittenFraction(channel, k);
    // Compared with the fraction before the walk, so repeated tests over bursts already written
    // stay out of the log.
    if (now - before[k] >= 0.01) {
      char text[96];
      std::snprintf(text, sizeof text, " written by the test engine: %.1f%% of the rank", 100.0 * now);
      Log(Where(channel, k) + text);
    }
  }
  uint16_t failing = 0;
  // Goes one past the last rank, because bit kRanks stands for reads that met no device.
  for (unsigned k = 0; k <= kRanks; k++) {
    if (((readRanks >> k) & 1) == 0) continue;
    if (k == kRanks) {
      failing = 0x1FF;  // no device answers
      continue;
    }
    if (Initialised(channel, k)) continue;
    Rank &r = ranks_[channel][k];
    failing |= r.geometry.lanes == 9 ? 0x1FF : 0xFF;
    if (!r.readFailLogged) Log(Where(channel, k) + " not initialised: test-engine reads fail");
    // StartInitialisation clears this again, so the message appears once for each attempt.
    r.readFailLogged = true;
  }
  return failing;
}

// ---- Queries ------------------------------------------------------------------------------

const DramGeometry *DramDevices::Geometry(unsigned channel, unsigned rank) const {
  return Present(channel, rank) ? &ranks_[channel][rank].geometry : nullptr;
}

bool DramDevices::Initialised(unsigned channel, unsigned rank) const {
  if (!Present(channel, rank)) return false;
  const Rank &r = ranks_[channel][rank];
  if (r.bad) return false;
  // An LPDDR3 rank counts from its MR63 reset on, before MR10 completes the sequence; a DDR rank
  // must be Ready.
  return r.phase == Phase::Ready || (r.geometry.kind == DramKind::Lpddr3 && r.phase == Phase::Calibrate);
}

// Unlike Violation, this adds nothing to the list of violations. The rank keeps its phase but
// needs a new initialisation to count again.
void DramDevices::MarkLost(unsigned channel, unsigned rank, const std::string &why) {
  if (!Present(channel, rank)) return;
  ranks_[channel][rank].bad = true;
  Log(Where(channel, rank) + " lost: " + why);
}

std::optional<uint16_t> DramDevices::ModeRegister(unsigned channel, unsigned rank, unsigned number) const {
  if (!Present(channel, rank)) return std::nullopt;
  const auto &mrs = ranks_[channel][rank].modeRegisters;
  auto it = mrs.find(number);
  // Empty means not written since the last reset; the devices' default values are not filled in.
  if (it == mrs.end()) return std::nullopt;
  return it->second;
}

uint16_t DramDevices::DeviceMr6(unsigned channel, unsigned rank, unsigned lane) const {
  return Present(channel, rank) && lane < kLanes ? ranks_[channel][rank].deviceMr6[lane] : 0;
}

uint8_t DramDevices::VrefDq(unsigned channel, unsigned rank, unsigned lane) const {
  // Drops the training bit and keeps the DDR4 range bit (6) with the six-bit value.
  return static_cast<uint8_t>(DeviceMr6(channel, rank, lane) & 0x7F);
}

bool DramDevices::VrefDqTraining(unsigned channel, unsigned rank, unsigned lane) const {
  return Present(channel, rank) && lane < kLanes && ranks_[channel][rank].vrefTraining[lane];
}

bool DramDevices::WriteLeveling(unsigned channel, unsigned rank) const {
  const DramGeometry *g = Geometry(channel, rank);
  if (g == nullptr) return false;
  // The enable is bit 7 in both cases, but LPDDR3 has it in MR2 and DDR in MR1. A register not yet
  // written reads as off.
  const auto mr = ModeRegister(channel, rank, g->kind == DramKind::Lpddr3 ? 2 : 1);
  return mr && (*mr & 0x80) != 0;
}

bool DramDevices::MultiPurposeRegister(unsigned channel, unsigned rank) const {
  const DramGeometry *g = Geometry(channel, rank);
  if (g == nullptr || !IsDdr(g->kind)) return false;
  const auto mr = ModeRegister(channel, rank, 3);
  return mr && (*mr & 0x4) != 0;
}

bool DramDevices::CaTraining(unsigned channel, unsigned rank) const {
  return Present(channel, rank) && ranks_[channel][rank].caTraining;
}

double DramDevices::WrittenFraction(unsigned channel, unsigned rank) const {
  if (!Present(channel, rank)) return 0.0;
  const Rank &r = ranks_[channel][rank];
  const uint64_t total = r.geometry.Bursts();
  return total == 0 ? 0.0 : static_cast<double>(r.written.Covered()) / static_cast<double>(total);
}

DramReport DramDevices::Report() const {
  DramReport report;
  for (unsigned c = 0; c < kChannels; c++)
    for (unsigned k = 0; k < kRanks; k++) {
      if (!Present(c, k)) continue;
      const Rank &r = ranks_[c][k];
      DramReport::Rank out{c, k, r.geometry.kind, Initialised(c, k), r.modeRegisters, {}, WrittenFraction(c, k)};
      // Left empty for other kinds, and limited to the lanes the module has.
      if (r.geometry.kind == DramKind::Ddr4) out.deviceMr6.assign(r.deviceMr6, r.deviceMr6 + r.geometry.lanes);
      report.ranks.push_back(std::move(out));
    }
  report.violations = violations_;
  return report;
}

}  // namespace sim
