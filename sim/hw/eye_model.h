// The DRAM channel's eye: what the test engine and the receiver comparators see, hidden
// from the module. Every training step is judged against it.
//
// Design note.
//
// Hidden parameters. Drawn once from the model's own seed (eye-seed, independent of the
// machine seed), for every channel c, rank r and byte lane l, as non-integer numbers so
// that edges fall between register steps:
//   read timing     centre and half-width in receive-strobe steps, per bit a skew
//   read voltage    centre and half-height in read-voltage offset steps
//   write timing    centre and half-width in transmit-delay steps, per bit a skew
//   write voltage   centre and half-height in VrefDQ steps (DDR4, per device) or host
//                   write-voltage steps (DDR3, LPDDR3)
//   receive enable  centre and half-width of a per-lane window, in receive-enable units
//   command         per rank: centres of the three command groups and the control field
//                   relative to the rank's clock, a half-width, and a command-voltage
//                   centre and half-height
// and per channel and lane (the host receiver, the same for every rank) a comparator gain
// and per-bit comparator offsets. Every centre lies a seeded distance of a few steps,
// either sign, from the value the DDR I/O set-up programs (the nominal values below), so
// an untrained lane is visibly off centre. Every half-width is scaled by eye-scale.
//
// Effective positions. The lane registers take effect as the hardware takes them: a write
// of lane register 0x80 with bit 20 (receive) or 21 (transmit) latches the receive words
// (0x00, 0x10, 0x50 + 4 r and the receive fields of 0x7C) or the transmit words (0x20,
// 0x30 + 4 r and the transmit fields of 0x7C) of the rank in bits 22-23 into the values
// the eye reads (strict), or every write counts at once (eye-latch-lenient). Per bit b:
//   read timing    receive strobe A (even b) or B (odd b) + 0x7C bits 6-11
//                  + half a step per read-deskew code above 8
//   read voltage   0x7C bits 24-30 + 2 x receive reference code (bits 26-31)
//                  + gain x (8 - receiver offset code) + the bit's comparator offset
//   receive enable receive-enable delay (bits 0-8) + 4 x 0x7C bits 0-5, one per lane
//   write timing   transmit data delay - transmit strobe delay + 0x7C bits 12-17
//                  + half a step per write-deskew code above 8
//   write voltage  DDR4: the device's VrefDQ (the DRAM devices hold it); DDR3/LPDDR3: the
//                  channel's field of register 0x84, taken when its request bit is set
//   command        each command group and the rank's control field minus the rank's
//                  clock field (7-bit, signed difference), with the command voltage of
//                  0x84 (bits 0-6; channel 1 on DDR4 bits 7-13)
// Read timing and read voltage form a diamond per bit (|dt| / ht + |dv| / hv <= 1), as do
// write timing and write voltage; receive enable is a window per lane.
//
// Pass, fail and error counts. A test-engine run that reads back is judged per tested
// rank, lane and bit, not per address. A bit is x steps past an edge (x measured along
// the axis it is furthest out on) and reports min(0x7FFFFF, floor(4 x 8^x)) errors; inside
// every eye it reports none. A lane's count for a rank is that of its worst bit (a
// transfer counts once however many of its bits fail), counts add over ranks and runs.
// Bits masked by the compare masks (0x4330 bits 16-23 enable bit positions, 0x4338 and
// 0x4334 mask data and check bits) never count. A command point outside the command eye
// loses the rank: every bit of it fails with the full count until the DRAM is
// initialised again. Processor accesses to DRAM never go through the eye.
//
// Comparators. A write of lane register 0x80 with bit 3 set latches, in comparator-
// sampling mode (lane register 0x70 bits 5 and 6 set), the nine comparator outputs of the
// lane into lane register 0x60: bit b reads 1 when read-voltage offset + 2 x receive
// reference code + gain x (8 - the bit's offset code) + the bit's comparator offset is
// positive (bit 8 takes its code from 0x70 bits 9-12). A bit's balance point, the code
// that cancels its own offset at the nominal reference, is 8 + offset / gain; the data
// bits' offsets of a lane are centred, so the lane's reference stays at its nominal value.
//
// Later quantities (receive enable in a latency coordinate, write leveling, whole clocks,
// turnarounds, roundtrip, command timing per group, settings responses, termination)
// extend the hidden parameters, the positions and Judge() in the same shape; every fit
// record comes from Fit().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

class MemoryController;

// One fit record: what the model sees in the live registers against its hidden centre.
struct EyeFit {
  std::string quantity;  // receiver_offset, read_timing, read_voltage, write_timing, ...
  int channel = -1, rank = -1, lane = -1, bit = -1, device = -1;  // -1: does not apply
  double position = 0;
  double centre = 0;
  std::optional<double> edgeLow, edgeHigh;  // distances from the position to the edges
  std::string unit;
};

// What one channel's run of the test engine reports, before the counter selects apply.
struct EyeOutcome {
  uint32_t laneCount[9] = {};  // errors of each lane
  uint32_t channelCount = 0;   // errors of the channel (any lane)
  uint64_t dataBits = 0;       // error flags of data bits 0-63
  uint8_t checkBits = 0;       // error flags of the check bits
};

// A take-over pulse of register 0x80.
struct EyeTakeOver {
  uint64_t time_ps;
  uint8_t channel;
  uint16_t lanes;  // lanes taken over
  uint8_t rank;
  bool receive, transmit;
};

class EyeModel {
 public:
  // DRAM types as the memory core numbers them.
  static constexpr uint32_t kDdr4 = 0, kDdr3 = 1, kLpddr3 = 2;
  static constexpr unsigned kChannels = 2, kRanks = 4, kLanes = 9, kBits = 8;
  static constexpr uint32_t kMaxCount = 0x7FFFFF;

  // Nominal positions: what the DDR I/O set-up programs.
  static constexpr double kNominalReadStrobe = 32;
  static constexpr double kNominalWriteLead = 32;      // transmit data delay past the strobe
  static constexpr double kNominalReceiveEnable = 64;
  static constexpr double kNominalVoltage = 0;         // read voltage, host write and command voltage
  // DDR4 VrefDQ offset the DRAM initialisation programs for the board's modules (RTT_WR
  // 120 ohm against the 26-ohm host driver: 752 mV, offset -9).
  static constexpr double kNominalVrefDq = -9;
  // Command group 3 (0x1208) on LPDDR3: the set-up programs 96 against a clock of 64.
  static constexpr double kNominalLpddr3Group3 = 32;

  explicit EyeModel(MemoryController &mc);

  // ---- Settings (read when the hidden parameters are drawn, at the first use) ---------
  uint64_t seed = 1;             // eye-seed
  unsigned scalePercent = 100;   // eye-scale: every half-width
  bool lenient = false;          // eye-latch-lenient: writes count at once, no take-over
  double deskewStep = 0.5;       // timing steps per per-bit deskew code

  // The modules: DRAM type, ranks of each channel and whether lane 8 carries check bits.
  void SetPopulation(uint32_t dramType, const uint8_t rankMask[kChannels], bool checkLane);
  uint32_t DramType() const { return dramType_; }

  // ---- The DRAM devices -----------------------------------------------------------------
  // DDR4 VrefDQ code (MR6 bits 0-6) a device holds; unset or empty: the nominal offset.
  std::function<std::optional<uint8_t>(unsigned channel, unsigned rank, unsigned lane)> vrefDqCode;
  // A command point outside the command eye: when set, the devices are told and fail the
  // rank's reads themselves until they are initialised again; when not, the eye keeps the
  // rank lost until OnDramInitialised.
  std::function<void(unsigned channel, unsigned rank)> loseRank;
  // The devices of a rank were initialised: a lost rank answers again.
  void OnDramInitialised(unsigned channel, unsigned rank);
  bool RankLost(unsigned channel, unsigned rank) const { return lost_[channel][rank]; }

  // ---- Controller hooks -----------------------------------------------------------------
  // A controller write, after it was stored (value as written). The lane registers reach
  // the eye through the DDR I/O's lane observers.
  void OnControllerWrite(uint32_t offset, unsigned width, uint64_t value);
  // Judges a run of the test engine on a channel (the set-up in the controller registers).
  EyeOutcome JudgeTest(unsigned channel);

  // ---- What the model knows -------------------------------------------------------------
  std::vector<EyeFit> Fit();
  // Distances from a lane's effective position to where its first bit fails when only
  // that quantity moves (read_timing, read_voltage, write_timing, write_voltage,
  // receive_enable), in the quantity's steps; false for an unknown quantity.
  bool LaneEdges(const std::string &quantity, unsigned channel, unsigned rank, unsigned lane, double &low,
                 double &high);
  // The hidden centre and the effective position of a quantity of one lane (bit: the
  // bit's own for per-bit quantities, -1 the lane's mean).
  bool LanePoint(const std::string &quantity, unsigned channel, unsigned rank, unsigned lane, int bit,
                 double &position, double &centre);
  // The comparator balance code of a bit (0..8) and the code its comparator uses.
  double BalanceCode(unsigned channel, unsigned lane, unsigned bit);
  const std::vector<EyeTakeOver> &TakeOvers() const { return takeOvers_; }
  std::function<uint64_t()> clock;  // virtual time for the take-over log (may be empty)

 private:
  struct Axis {
    double centre = 0;
    double half = 0;  // before eye-scale
  };
  struct LaneEye {
    Axis readTiming, readVoltage, writeTiming, writeVoltage, receiveEnable;
    double readSkew[kBits] = {};
    double writeSkew[kBits] = {};
  };
  struct Comparator {
    double gain = 3;
    double offset[kBits + 1] = {};
  };
  struct CommandEye {
    double centre[4] = {};  // command groups 1-3, control
    double half = 0;
    Axis voltage;
  };
  // Register values the eye reads (strict: as last taken over).
  struct LaneLatch {
    uint32_t rx[kRanks] = {}, rxDeskew[kRanks] = {}, rxOffset[kRanks] = {};
    uint32_t tx[kRanks] = {}, txDeskew[kRanks] = {};
    uint32_t marginRx = 0, marginTx = 0;
  };
  struct Diamond {
    double dt, dv, ht, hv;  // displacement from the centre and the (scaled) half-sizes
  };

  void Draw();
  double Scaled(double half) const { return half * scalePercent / 100.0; }
  uint32_t Reg(uint32_t offset) const;
  uint32_t LaneReg(unsigned channel, unsigned lane, uint32_t reg) const;
  void OnLaneWrite(unsigned channel, unsigned lane, uint32_t reg, uint32_t value);
  void TakeOver(unsigned channel, unsigned lane, unsigned rank, bool receive, bool transmit);
  void SampleComparators(unsigned channel, unsigned lane, unsigned rank);
  // Effective register views.
  uint32_t RxWord(unsigned c, unsigned l, unsigned r) const;
  uint32_t RxDeskew(unsigned c, unsigned l, unsigned r) const;
  uint32_t RxOffsets(unsigned c, unsigned l, unsigned r) const;
  uint32_t TxWord(unsigned c, unsigned l, unsigned r) const;
  uint32_t TxDeskew(unsigned c, unsigned l, unsigned r) const;
  uint32_t MarginWord(unsigned c, unsigned l, bool receive) const;
  // Positions.
  double ReadTiming(unsigned c, unsigned r, unsigned l, unsigned b) const;
  double ReadVoltage(unsigned c, unsigned r, unsigned l, unsigned b) const;
  double ReceiveEnable(unsigned c, unsigned r, unsigned l) const;
  double WriteTiming(unsigned c, unsigned r, unsigned l, unsigned b) const;
  double WriteVoltage(unsigned c, unsigned r, unsigned l) const;
  double ComparatorInput(unsigned c, unsigned l, unsigned b, unsigned rank) const;
  unsigned ComparatorCode(unsigned c, unsigned l, unsigned b, unsigned rank) const;
  double CommandVoltage(unsigned c) const;
  double CommandGroupPosition(unsigned c, unsigned r, unsigned group) const;
  Diamond ReadDiamond(unsigned c, unsigned r, unsigned l, unsigned b) const;
  Diamond WriteDiamond(unsigned c, unsigned r, unsigned l, unsigned b) const;
  // Steps past the eye's edge (0 inside).
  static double Excess(const Diamond &d);
  double ReceiveEnableExcess(unsigned c, unsigned r, unsigned l) const;
  double CommandExcess(unsigned c, unsigned r) const;
  static uint32_t CountFor(double excess);
  // Distances from the position to the two edges along one axis of a diamond.
  static void DiamondEdges(double d, double h, double otherD, double otherH, double &low, double &high);

  MemoryController &mc_;
  bool drawn_ = false;
  uint32_t dramType_ = kDdr4;
  uint8_t rankMask_[kChannels] = {1, 1};
  bool checkLane_ = false;
  LaneEye eye_[kChannels][kRanks][kLanes];
  Comparator comparator_[kChannels][kLanes];
  CommandEye command_[kChannels][kRanks];
  LaneLatch latch_[kChannels][kLanes];
  int32_t vrefField_[3] = {0, 0, 0};  // 0x84 fields as taken: bits 14-20, 7-13, 0-6
  bool lost_[kChannels][kRanks] = {};
  std::vector<EyeTakeOver> takeOvers_;
};

}  // namespace sim
