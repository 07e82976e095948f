// The DRAM devices behind the memory controller: one device record per channel and rank
// (DDR4 VrefDQ per device, that is per byte lane), seated from the SPD images of the
// board's modules.
//
// What they receive:
//   - the reset line (host services slot 43) and the DIMM supply (slot 35, SetDimmVoltage);
//   - clock enable: a rank's clock runs once 0x5030 bit 22 and its bit 16 + rank of 0x4190
//     (+ 0x400 per channel) are both set. After a reset (DDR3, DDR4) or the start of a DRAM
//     reset (0x4D90, one bit per rank; LPDDR3 has no reset line) the first write of either
//     register that finds both set is the rank's clock-enable moment;
//   - commands: the command queue (0x41C0 clears it, each 64-bit write of 0x41C8 appends an
//     entry, 0x41D0 runs the first entries-count of 0x419C bits 16-18 when the controller
//     completes the queue), and the direct command register 0x4214 (LPDDR3 mode-register
//     writes and reads, DDR4 per-device MR6 writes). The odd rank of a module with address
//     mirroring receives its pins swapped back, so a command the controller did not mirror
//     arrives altered. The controller's initialisation window (0x4D94) changes nothing on
//     the devices.
//
// What they check, per rank in virtual time (every breach is recorded as a violation and
// leaves the rank not initialised until its next initialisation):
//   - DDR3, DDR4: the reset held at least 200 us after power-up or a supply change, 1 us on
//     a re-initialisation; clock enable at least 500 us after the reset release; no command
//     before clock enable; DDR4 MR3, MR6, MR5, MR4, MR2, MR1, MR0, ZQ calibration long, then
//     VrefDQ through MR6 with its training bit set and then cleared; DDR3 MR2, MR3, MR1, MR0,
//     ZQ calibration long. The supply may change only while the reset is held.
//   - LPDDR3: MR63 (reset) at least 200 us after clock enable, then MR10 with the initial
//     calibration before any other mode register (the command/address training registers
//     MR41, MR42 and MR48 excepted).
// Times are judged at the resolution of the platform's timer (one count of the 24 MHz
// counter), the granularity of the waits the module can make. A rank that is not
// initialised (or was marked lost) fails every test-engine read of it.
//
// The test engine's address walk, as this model reads the registers: the start and end
// addresses bound each axis (column in bursts of eight, row, bank, logical rank resolved
// through the rank map when 0x48A8 bit 11 is set); the column moves by its increment on
// every line; the row, bank and rank move by theirs every `interval` lines (linear codes
// as they stand, exponent codes 2^code) or, with interval 0, when the next faster axis
// passes its end; an axis past its end starts again at its start. A sub-sequence with bit
// 27 restarts the walk at the start address, one without continues it. Writes (types 1,
// 2, 3) record the bursts they reach per rank, so the share of a rank written is known.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/hw/machine.h"

namespace sim {

enum class DramKind : uint8_t { None, Ddr4, Ddr3, Lpddr3 };
const char *DramKindName(DramKind kind);

// One rank's devices as the module's SPD describes them.
struct DramGeometry {
  DramKind kind = DramKind::None;
  unsigned ranks = 0;        // of the module
  unsigned deviceWidth = 0;  // 4, 8, 16, 32
  unsigned banks = 0;        // bank groups x banks per group
  unsigned rows = 0;
  unsigned columns = 0;
  unsigned lanes = 0;        // byte lanes: 8, or 9 with the check-bit lane
  bool mirrored = false;     // the module's odd rank has its address pins mirrored
  uint64_t Bursts() const { return uint64_t(banks) * rows * (columns / 8); }
};
// The geometry an SPD image gives (DDR3 layout for types 0x0B and 0xF1, DDR4 layout for
// 0x0C and 0x0F); false for an image of no DRAM type this board carries or one too short.
bool DecodeDramGeometry(const uint8_t *spd, size_t length, DramGeometry &geometry);

struct JedecViolation {
  unsigned channel;
  unsigned rank;
  std::string what;
  uint64_t atPs;
};

// What the devices hold at one moment, for traces and boot logs.
struct DramReport {
  struct Rank {
    unsigned channel, rank;
    DramKind kind;
    bool initialised;
    std::map<unsigned, uint16_t> modeRegisters;  // as received, by mode-register number
    std::vector<uint16_t> deviceMr6;             // DDR4: the MR6 word of each device's VrefDQ
    double written;                              // share of the rank the test engine wrote
  };
  std::vector<Rank> ranks;
  std::vector<JedecViolation> violations;
};

class DramDevices {
 public:
  static constexpr unsigned kChannels = 2;
  static constexpr unsigned kRanks = 4;
  static constexpr unsigned kLanes = 9;

  explicit DramDevices(Machine *machine);

  // ---- Board -----------------------------------------------------------------------------
  // Seats the module of slot (channel, DIMM): its ranks 2 x DIMM and 2 x DIMM + 1. False
  // (nothing seated) for an image of no DRAM type.
  bool Seat(unsigned channel, unsigned dimm, const uint8_t *spd, size_t length);

  // ---- Inputs ----------------------------------------------------------------------------
  void SetResetLine(bool released);
  void SupplyChanged(uint32_t millivolts);
  // Every write to the controller's registers (after it was stored in `registers`).
  void ControllerWrite(const RegisterFile &registers, uint32_t offset, unsigned width, uint64_t value);
  // The controller completed the channel's command queue.
  void RunCommandQueue(const RegisterFile &registers, unsigned channel);
  // The controller took a direct command (0x4214 written with bit 31).
  void DirectCommand(unsigned channel, uint32_t value);
  // A test starts on the channel: records its writes and returns the byte lanes its reads
  // fail on (every lane of a rank that is not initialised, or has no device).
  uint16_t TestStarted(const RegisterFile &registers, unsigned channel);

  // ---- Queries (also for the eye model) --------------------------------------------------
  const DramGeometry *Geometry(unsigned channel, unsigned rank) const;  // null: no device
  // Initialised correctly and not lost since.
  bool Initialised(unsigned channel, unsigned rank) const;
  // The rank loses what it was set to (for example a failing command timing): not
  // initialised until its next initialisation.
  void MarkLost(unsigned channel, unsigned rank, const std::string &why);
  std::optional<uint16_t> ModeRegister(unsigned channel, unsigned rank, unsigned number) const;
  // DDR4 per device (byte lane): the MR6 word that last set its VrefDQ (in, on entry to or
  // on exit from VrefDQ training), that VrefDQ code (bits 0-6) and whether the training is on.
  uint16_t DeviceMr6(unsigned channel, unsigned rank, unsigned lane) const;
  uint8_t VrefDq(unsigned channel, unsigned rank, unsigned lane) const;
  bool VrefDqTraining(unsigned channel, unsigned rank, unsigned lane) const;
  // Write leveling (DDR MR1 A7, LPDDR3 MR2 OP7), multi-purpose register reads (DDR MR3
  // A2), LPDDR3 command/address training (MR41 or MR48 until MR42).
  bool WriteLeveling(unsigned channel, unsigned rank) const;
  bool MultiPurposeRegister(unsigned channel, unsigned rank) const;
  bool CaTraining(unsigned channel, unsigned rank) const;
  double WrittenFraction(unsigned channel, unsigned rank) const;
  bool ResetReleased() const { return resetReleased_; }
  const std::vector<JedecViolation> &Violations() const { return violations_; }
  DramReport Report() const;

  // Live log (virtual time in ps, text): the reset sequence and mode registers of each
  // rank's first initialisation (later ones as one line), the violations, ranks that fail
  // reads and writes that cover at least 1 % of a rank.
  std::function<void(uint64_t, const std::string &)> onEvent;
  // A rank completed an initialisation without a violation (the eye settles its DDR4
  // write-voltage eye around what the first one programmed).
  std::function<void(unsigned channel, unsigned rank)> onInitialised;

 private:
  enum class Phase : uint8_t {
    InReset,     // DDR: reset line asserted
    AwaitClock,  // reset released (or LPDDR3 reset started), clock not enabled yet
    Sequence,    // clock enabled: the mode registers in order (LPDDR3: MR63 awaited)
    VrefEntry,   // DDR4 after ZQ: VrefDQ training entry awaited
    VrefExit,    // DDR4 in VrefDQ training
    Calibrate,   // LPDDR3 after MR63: MR10 awaited
    Ready,
  };
  enum class CommandKind : uint8_t { ModeRegisterSet, ZqCalibration, ModeRegisterWrite, ModeRegisterRead,
                                     PerDeviceMr6, Other };
  struct Command {
    CommandKind kind;
    unsigned number = 0;  // mode register
    uint16_t value = 0;
    bool zqLong = false;
    uint16_t lanes = 0x1FF;  // per-device: the devices addressed
  };
  // Bursts written, as runs of the rank's burst index ((bank x rows + row) x bursts per row
  // + burst).
  class Coverage {
   public:
    void Add(uint64_t first, uint64_t count);
    uint64_t Covered() const { return covered_; }

   private:
    std::map<uint64_t, uint64_t> runs_;  // first -> one past the last
    uint64_t covered_ = 0;
  };
  struct Rank {
    DramGeometry geometry;
    bool mirrored = false;  // odd rank of a mirrored module
    Phase phase = Phase::InReset;
    bool everInitialised = false;  // since power-up or the last supply change
    bool bad = false;              // a violation or a loss since the current initialisation began
    unsigned step = 0;             // position in the mode-register order
    uint64_t clockPs = 0;
    std::map<unsigned, uint16_t> modeRegisters;
    uint16_t deviceMr6[kLanes] = {};
    bool vrefTraining[kLanes] = {};
    bool caTraining = false;
    bool readFailLogged = false;
    Coverage written;
  };

  bool Present(unsigned channel, unsigned rank) const {
    return channel < kChannels && rank < kRanks && ranks_[channel][rank].geometry.kind != DramKind::None;
  }
  uint64_t Now() const { return machine_ ? machine_->NowPs() : 0; }
  void Log(const std::string &text);
  bool FirstInitialisation() const;
  void Violation(unsigned channel, unsigned rank, const std::string &what);
  void StartInitialisation(Rank &r);
  void ClockEnableCheck(const RegisterFile &registers, unsigned channel);
  void Deliver(unsigned channel, unsigned rank, const Command &command);
  void DeliverDdr(unsigned channel, unsigned rank, const Command &command);
  void DeliverLpddr3(unsigned channel, unsigned rank, const Command &command);
  void ApplyMr6(Rank &r, uint16_t word, uint16_t lanes);
  void Complete(unsigned channel, unsigned rank, Rank &r);
  uint16_t Unmirror(const Rank &r, uint32_t entryLow, unsigned *bank) const;

  Machine *machine_;
  Rank ranks_[kChannels][kRanks];
  std::vector<uint64_t> queue_[kChannels];
  uint32_t queueLow_[kChannels] = {0, 0};  // a 32-bit write of an entry's low half
  bool resetReleased_ = false;  // the reset line is asserted at power-up
  uint64_t resetAssertedPs_ = 0;
  uint64_t resetReleasedPs_ = 0;
  uint64_t supplyPs_ = 0;
  std::vector<JedecViolation> violations_;
};

}  // namespace sim
