/*
 * Turns the delay and voltage settings in the controller and lane registers into error counts for
 * test-engine runs. A seeded draw fixes once where the centre and width of every eye lie. After
 * that, register writes only move the sampling points, which count from latched copies taken when
 * a lane's update register requests it, or from the live registers when `lenient` is set.
 * JudgeTest measures how far each point lies outside its eye and converts that distance into
 * failing bits and counts. Fit, LanePoint and LaneEdges report the same positions and margins
 * without running a test.
 */
#include "sim/hw/eye_model.h"

#include <algorithm>
#include <cmath>

#include "sim/hw/memory_controller.h"

namespace sim {

namespace {

// Controller registers the eye reads.
constexpr uint32_t kVrefControl = 0x84;
constexpr uint32_t kSequenceConfig = 0x48A8;  // + 8 c
constexpr uint32_t kSubSequence = 0x4808;     // + 40 c + 4 j
constexpr uint32_t kStartAddress = 0x48D8;    // + 8 c
constexpr uint32_t kEndAddress = 0x48E8;      // + 8 c
constexpr uint32_t kRankMap = 0x4930;         // + 4 c
constexpr uint32_t kErrorControl = 0x4330;    // + 0x400 c: bits 16-23 compare enable per bit position
constexpr uint32_t kCheckMask = 0x4334;       // + 0x400 c: byte, check bits masked
constexpr uint32_t kDataMask = 0x4338;        // + 0x400 c: 64 bits, data bits masked
constexpr uint32_t kTestChannelStride = 0x400;
constexpr uint32_t kCommandStride = 0x100;
constexpr uint32_t kClockTiming = 0x180C;
constexpr uint32_t kCommandGroup1 = 0x1408;
constexpr uint32_t kCommandGroup2 = 0x1A08;
constexpr uint32_t kCommandGroup3 = 0x1208;
constexpr uint32_t kControlTiming = 0x1C18;

// Lane registers.
constexpr uint32_t kComparatorOut = 0x60;
constexpr uint32_t kLaneConfig = 0x70;
constexpr uint32_t kLaneMargin = 0x7C;
constexpr uint32_t kUpdateControl = 0x80;
constexpr uint32_t kSampleBit = 1u << 3;
constexpr uint32_t kTakeOverReceive = 1u << 20;
constexpr uint32_t kTakeOverTransmit = 1u << 21;
constexpr uint32_t kSamplingMode = (1u << 5) | (1u << 6);

constexpr uint32_t LaneBase(unsigned channel, unsigned lane) { return DdrIo::LaneBase(channel, lane); }

// Two's-complement reading of the low `width` bits; higher bits are ignored, so callers may shift
// a field down without masking it. With width 7, 0x3F gives 63, 0x40 gives -64 and 0x7F gives -1.
// The width must stay between 1 and 31 for the shifts to be defined.
int32_t Signed(uint32_t value, unsigned width) {
  const uint32_t field = value & ((1u << width) - 1);
  return (field & (1u << (width - 1))) != 0 ? static_cast<int32_t>(field) - static_cast<int32_t>(1u << width)
                                             : static_cast<int32_t>(field);
}

// DDR4 MR6 VrefDQ code as the device takes it: range 2 (bit 6) from 60 % of VDDQ, range 1
// from 45 %, in steps from the nominal point of range 1, code 13.
int32_t VrefDqOffset(uint8_t code) {
  // The two ranges overlap: the same number means a level 23 steps lower with bit 6 set than
  // without it, so 36 with the bit and 13 without it both give offset 0.
  if ((code & 0x40) != 0) return static_cast<int32_t>(code & 0x3F) - 36;
  return std::min<int32_t>(code & 0x3F, 50) - 13;
}

// Excess and DiamondEdges divide by these half widths, so a scaled half width of zero or less is
// replaced by a tiny positive one. Such an eye is then closed for practical purposes, and no
// division by zero occurs.
double SafeHalf(double half) { return half > 1e-6 ? half : 1e-6; }

}  // namespace

EyeModel::EyeModel(MemoryController &mc) : mc_(mc) {
  // Until a test is set up, every bit position is compared (the register's power-on value).
  for (unsigned c = 0; c < kChannels; c++) mc_.Set(kErrorControl + kTestChannelStride * c, 4, 0xFFFF0000u);
  // The command, control and clock delays come out of reset in the middle of their range,
  // 64 in every 7-bit field (the DDR I/O set-up programs only some of them).
  for (unsigned c = 0; c < kChannels; c++) {
    const uint32_t base = kCommandStride * c;
    for (uint32_t reg : {kCommandGroup1, kCommandGroup2, kCommandGroup3}) mc_.Set(reg + base, 4, 64u | 64u << 7);
    // The constant is 64 in each of four adjacent 7-bit fields, which CommandGroupPosition selects
    // by rank. With clock and command delays all at 64, every group starts at relative position 0.
    for (uint32_t reg : {kClockTiming, kControlTiming}) mc_.Set(reg + base, 4, 0x08102040u);
  }
  // Every lane write, direct or through a broadcast copy, as the lane stores it.
  mc_.ddrIo.AddLaneObserver(
      [this](unsigned channel, unsigned lane, uint32_t reg, uint32_t value) { OnLaneWrite(channel, lane, reg, value); });
}

// Has to run before anything triggers Draw, because the DRAM type decides which ranges the eyes
// are drawn from and the draw is not repeated. Only the low four bits of each rank mask count, one
// per rank.
void EyeModel::SetPopulation(uint32_t dramType, const uint8_t rankMask[kChannels], bool checkLane) {
  dramType_ = dramType;
  for (unsigned c = 0; c < kChannels; c++) rankMask_[c] = rankMask[c] & 0xF;
  checkLane_ = checkLane;
}

void EyeModel::Draw() {
  if (drawn_) return;
  drawn_ = true;
  // The same seed and DRAM type reproduce the same eyes only while the sequence of random calls
  // stays as it is. An extra draw inserted in the middle shifts every value after it. The braced
  // initialisers below matter too, since they evaluate their elements left to right, which
  // function arguments do not guarantee.
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 0x5EED);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  // Picks a distance between lo and hi on either side, so a centre is at least lo away from its
  // nominal value. Settings left at nominal are therefore off-centre, by 2 to 4.5 steps for read
  // timing, for example.
  auto away = [&](double lo, double hi) { return (rng() & 1) ? uniform(lo, hi) : -uniform(lo, hi); };
  const bool ddr4 = dramType_ == kDdr4;
  for (unsigned c = 0; c < kChannels; c++)
    for (unsigned r = 0; r < kRanks; r++)
      for (unsigned l = 0; l < kLanes; l++) {
        LaneEye &e = eye_[c][r][l];
        e.readTiming = {kNominalReadStrobe + away(2.0, 4.5), uniform(12.5, 15.5)};
        e.readVoltage = {kNominalVoltage + away(3.0, 8.0), uniform(26.0, 34.0)};
        e.writeTiming = {kNominalWriteLead + away(2.0, 4.5), uniform(12.5, 15.5)};
        e.writeVoltage = ddr4 ? Axis{kNominalVrefDq + away(2.0, 5.0), uniform(11.0, 15.0)}
                              : Axis{kNominalVoltage + away(3.0, 8.0), uniform(26.0, 34.0)};
        e.receiveEnable = {kNominalReceiveEnable + away(8.0, 16.0), uniform(24.0, 36.0)};
        for (unsigned b = 0; b < kBits; b++) {
          e.readSkew[b] = uniform(-0.8, 0.8);
          e.writeSkew[b] = uniform(-0.8, 0.8);
        }
      }
  for (unsigned c = 0; c < kChannels; c++)
    for (unsigned l = 0; l < kLanes; l++) {
      Comparator &k = comparator_[c][l];
      k.gain = uniform(2.0, 3.0);
      double codes[kBits + 1];
      for (double &x : codes) x = uniform(-3.5, 3.5);
      // The data bits' offsets centred on the lane (the extra bit has its own code only).
      const double middle = (*std::max_element(codes, codes + kBits) + *std::min_element(codes, codes + kBits)) / 2;
      // Centring keeps every data bit's balancing code within 3.5 of 8, so it fits the 4-bit code
      // field. If the drawn codes run from -1 to 3, the middle is 1 and the bits balance between
      // codes 6 and 10.
      for (unsigned b = 0; b < kBits; b++) k.offset[b] = (codes[b] - middle) * k.gain;
      k.offset[kBits] = codes[kBits] * k.gain;
    }
  for (unsigned c = 0; c < kChannels; c++)
    for (unsigned r = 0; r < kRanks; r++) {
      CommandEye &e = command_[c][r];
      for (double &x : e.centre) x = away(2.0, 6.0);
      if (dramType_ == kLpddr3) e.centre[2] += kNominalLpddr3Group3;
      e.half = uniform(22.0, 30.0);
      e.voltage = {kNominalVoltage + away(3.0, 8.0), uniform(30.0, 40.0)};
    }
}

// ---- Registers ---------------------------------------------------------------------------

uint32_t EyeModel::Reg(uint32_t offset) const { return static_cast<uint32_t>(mc_.Get(offset, 4)); }

uint32_t EyeModel::LaneReg(unsigned channel, unsigned lane, uint32_t reg) const {
  return Reg(LaneBase(channel, lane) | reg);
}

void EyeModel::OnControllerWrite(uint32_t offset, unsigned width, uint64_t value) {
  // Register 0x84 as written: the controller may report done before the lanes see it.
  if (offset == kVrefControl && width == 4) OnLaneWrite(0, 0, kVrefControl, static_cast<uint32_t>(value));
}

void EyeModel::OnLaneWrite(unsigned channel, unsigned lane, uint32_t reg, uint32_t value) {
  // The voltage fields are shared by all lanes, so only the report for channel 0, lane 0 is taken.
  // The same register reported for another lane drops out at the update-register test below.
  if (reg == kVrefControl && channel == 0 && lane == 0) {
    // Each field counts once its request bit is written.
    const uint32_t request[3] = {1u << 23, 1u << 22, 1u << 21};
    const unsigned shift[3] = {14, 7, 0};
    // Bits 23, 22 and 21 release the fields at bits 14, 7 and 0 respectively. A write with bit 23
    // set and 0x7F in bits 14-20 sets field 0 to -1 and leaves the other two as they were, unless
    // `lenient` accepts all three.
    for (unsigned k = 0; k < 3; k++)
      if (lenient || (value & request[k]) != 0) vrefField_[k] = Signed(value >> shift[k], 7);
    return;
  }
  if (reg != kUpdateControl) return;
  const unsigned rank = (value >> 22) & 3;
  const bool receive = (value & kTakeOverReceive) != 0;
  const bool transmit = (value & kTakeOverTransmit) != 0;
  // The take-over precedes the sampling because the comparators work from the latched words. A
  // write that asks for both is thus sampled with the settings it has just brought in.
  if (receive || transmit) TakeOver(channel, lane, rank, receive, transmit);
  if ((value & kSampleBit) != 0) SampleComparators(channel, lane, rank);
}

// Copies the lane's registers into the latch the eye positions are computed from, so a delay
// written without a take-over has no effect yet. Delay and deskew words are held per rank, but the
// margin word is held once per lane and direction: taking over rank 1 also changes the margin that
// rank 0 is judged with.
void EyeModel::TakeOver(unsigned channel, unsigned lane, unsigned rank, bool receive, bool transmit) {
  LaneLatch &k = latch_[channel][lane];
  if (receive) {
    k.rx[rank] = LaneReg(channel, lane, 0x00 + 4 * rank);
    k.rxDeskew[rank] = LaneReg(channel, lane, 0x10 + 4 * rank);
    k.rxOffset[rank] = LaneReg(channel, lane, 0x50 + 4 * rank);
    k.marginRx = LaneReg(channel, lane, kLaneMargin);
  }
  if (transmit) {
    k.tx[rank] = LaneReg(channel, lane, 0x20 + 4 * rank);
    k.txDeskew[rank] = LaneReg(channel, lane, 0x30 + 4 * rank);
    k.marginTx = LaneReg(channel, lane, kLaneMargin);
  }
  const uint64_t now = clock ? clock() : 0;
  // Lanes taken over at the same moment with the same channel, rank and directions share one log
  // entry, so lanes 0, 1 and 2 in a row give the mask 0x7. A lane already in the mask starts a new
  // entry, which keeps repeated take-overs visible. Only the last entry is compared.
  if (!takeOvers_.empty()) {
    EyeTakeOver &lastEntry = takeOvers_.back();
    if (lastEntry.time_ps == now && lastEntry.channel == channel && lastEntry.rank == rank &&
        lastEntry.receive == receive && lastEntry.transmit == transmit && (lastEntry.lanes & (1u << lane)) == 0) {
      lastEntry.lanes = static_cast<uint16_t>(lastEntry.lanes | (1u << lane));
      return;
    }
  }
  takeOvers_.push_back({now, static_cast<uint8_t>(channel), static_cast<uint16_t>(1u << lane),
                        static_cast<uint8_t>(rank), receive, transmit});
}

uint32_t EyeModel::RxWord(unsigned c, unsigned l, unsigned r) const {
  return lenient ? LaneReg(c, l, 0x00 + 4 * r) : latch_[c][l].rx[r];
}
uint32_t EyeModel::RxDeskew(unsigned c, unsigned l, unsigned r) const {
  return lenient ? LaneReg(c, l, 0x10 + 4 * r) : latch_[c][l].rxDeskew[r];
}
uint32_t EyeModel::RxOffsets(unsigned c, unsigned l, unsigned r) const {
  return lenient ? LaneReg(c, l, 0x50 + 4 * r) : latch_[c][l].rxOffset[r];
}
uint32_t EyeModel::TxWord(unsigned c, unsigned l, unsigned r) const {
  return lenient ? LaneReg(c, l, 0x20 + 4 * r) : latch_[c][l].tx[r];
}
uint32_t EyeModel::TxDeskew(unsigned c, unsigned l, unsigned r) const {
  return lenient ? LaneReg(c, l, 0x30 + 4 * r) : latch_[c][l].txDeskew[r];
}
uint32_t EyeModel::MarginWord(unsigned c, unsigned l, bool receive) const {
  if (lenient) return LaneReg(c, l, kLaneMargin);
  return receive ? latch_[c][l].marginRx : latch_[c][l].marginTx;
}

// ---- Comparators -----------------------------------------------------------------------

unsigned EyeModel::ComparatorCode(unsigned c, unsigned l, unsigned b, unsigned rank) const {
  // Data bits have one 4-bit code per rank in the latched offset word. The extra bit has a single
  // code for all ranks, read live from the lane configuration, so it needs no take-over.
  if (b < kBits) return (RxOffsets(c, l, rank) >> (4 * b)) & 0xF;
  return (LaneReg(c, l, kLaneConfig) >> 9) & 0xF;  // the lane's extra bit
}

// Sums everything that shifts a comparator's decision level. One step of the 6-bit reference
// counts as two margin steps, and each higher code lowers the result by the gain. With margin and
// reference at 0, gain 2.5 and offset 5, code 10 gives 2.5 x (8 - 10) + 5 = 0, the value
// BalanceCode returns.
double EyeModel::ComparatorInput(unsigned c, unsigned l, unsigned b, unsigned rank) const {
  const Comparator &k = comparator_[c][l];
  const double offset = Signed(MarginWord(c, l, true) >> 24, 7);
  const double reference = 2.0 * Signed(RxWord(c, l, rank) >> 26, 6);
  return offset + reference + k.gain * (8.0 - ComparatorCode(c, l, b, rank)) + k.offset[b];
}

// Publishes one bit per comparator, including the extra one, set when its input is above zero.
// Unless both sampling-mode bits are on, the result register is overwritten with 0 instead of
// keeping the last sample.
void EyeModel::SampleComparators(unsigned channel, unsigned lane, unsigned rank) {
  Draw();
  uint32_t out = 0;
  if ((LaneReg(channel, lane, kLaneConfig) & kSamplingMode) == kSamplingMode)
    for (unsigned b = 0; b <= kBits; b++)
      if (ComparatorInput(channel, lane, b, rank) > 0) out |= 1u << b;
  mc_.Set(LaneBase(channel, lane) | kComparatorOut, 4, out);
}

double EyeModel::BalanceCode(unsigned channel, unsigned lane, unsigned bit) {
  Draw();
  const Comparator &k = comparator_[channel][lane];
  return 8.0 + k.offset[bit] / k.gain;
}

// ---- Positions ---------------------------------------------------------------------------

double EyeModel::ReadTiming(unsigned c, unsigned r, unsigned l, unsigned b) const {
  const uint32_t word = RxWord(c, l, r);
  // Even bits are timed by the strobe delay at bits 9-14 and odd bits by the one at bits 20-25, so
  // the two halves of a lane can be moved apart. Deskew code 8 is neutral: strobe 32, margin -2
  // and deskew code 10 give 30 plus two deskew steps.
  const double strobe = (b % 2 == 0) ? ((word >> 9) & 0x3F) : ((word >> 20) & 0x3F);
  const double deskew = static_cast<double>((RxDeskew(c, l, r) >> (4 * b)) & 0xF) - 8.0;
  return strobe + Signed(MarginWord(c, l, true) >> 6, 6) + deskewStep * deskew;
}

double EyeModel::ReadVoltage(unsigned c, unsigned r, unsigned l, unsigned b) const {
  return ComparatorInput(c, l, b, r);
}

double EyeModel::ReceiveEnable(unsigned c, unsigned r, unsigned l) const {
  return static_cast<double>(RxWord(c, l, r) & 0x1FF) + 4.0 * Signed(MarginWord(c, l, true), 6);
}

double EyeModel::WriteTiming(unsigned c, unsigned r, unsigned l, unsigned b) const {
  const uint32_t word = TxWord(c, l, r);
  // Only the difference between the two 9-bit delays matters; moving both by the same amount
  // leaves the write timing where it was.
  const double lead = static_cast<double>(word & 0x1FF) - static_cast<double>((word >> 9) & 0x1FF);
  const double deskew = static_cast<double>((TxDeskew(c, l, r) >> (4 * b)) & 0xF) - 8.0;
  return lead + Signed(MarginWord(c, l, false) >> 12, 6) + deskewStep * deskew;
}

double EyeModel::WriteVoltage(unsigned c, unsigned r, unsigned l) const {
  if (dramType_ == kDdr4) {
    // Without a callback, or when it has no code for the device, the nominal level is used. That
    // still lies 2 to 5 steps from the drawn centre.
    const std::optional<uint8_t> code = vrefDqCode ? vrefDqCode(c, r, l) : std::nullopt;
    return code ? VrefDqOffset(*code) : kNominalVrefDq;
  }
  return vrefField_[c == 0 ? 0 : 1];
}

double EyeModel::CommandVoltage(unsigned c) const {
  // On DDR4 the write voltage comes from the devices, which leaves field 1 free to serve as
  // channel 1's command voltage. On the other types field 1 is channel 1's write voltage, and both
  // channels share field 2 for commands.
  return (dramType_ == kDdr4 && c == 1) ? vrefField_[1] : vrefField_[2];
}

double EyeModel::CommandGroupPosition(unsigned c, unsigned r, unsigned group) const {
  const uint32_t base = kCommandStride * c;
  const unsigned clockShift = dramType_ == kLpddr3 ? 0 : 7 * r;
  const int32_t clockValue = (Reg(kClockTiming + base) >> clockShift) & 0x7F;
  int32_t value = 0;
  switch (group) {
    case 0: value = Reg(kCommandGroup1 + base) & 0x7F; break;
    case 1: value = Reg(kCommandGroup2 + base) & 0x7F; break;
    case 2: value = Reg(kCommandGroup3 + base) & 0x7F; break;
    default: value = (Reg(kControlTiming + base) >> (7 * r)) & 0x7F; break;
  }
  // The difference wraps, so delays on either side of the field's end stay close: value 2 against
  // clock 126 gives -60, masked to 68, hence +4 rather than -124.
  return static_cast<double>(((value - clockValue + 64) & 0x7F) - 64);  // 7-bit signed difference
}

EyeModel::Diamond EyeModel::ReadDiamond(unsigned c, unsigned r, unsigned l, unsigned b) const {
  const LaneEye &e = eye_[c][r][l];
  return {ReadTiming(c, r, l, b) - (e.readTiming.centre + e.readSkew[b]), ReadVoltage(c, r, l, b) - e.readVoltage.centre,
          SafeHalf(Scaled(e.readTiming.half)), SafeHalf(Scaled(e.readVoltage.half))};
}

EyeModel::Diamond EyeModel::WriteDiamond(unsigned c, unsigned r, unsigned l, unsigned b) const {
  const LaneEye &e = eye_[c][r][l];
  return {WriteTiming(c, r, l, b) - (e.writeTiming.centre + e.writeSkew[b]),
          WriteVoltage(c, r, l) - e.writeVoltage.centre, SafeHalf(Scaled(e.writeTiming.half)),
          SafeHalf(Scaled(e.writeVoltage.half))};
}

// The eye is a diamond: timing and voltage errors, each as a share of its half width, may add up
// to 1. With dt 9 of 12 and dv 15 of 30 the sum is 1.25, and the excess is 0.25 x 12 = 3 timing
// steps.
double EyeModel::Excess(const Diamond &d) {
  const double t = std::fabs(d.dt) / d.ht;
  const double v = std::fabs(d.dv) / d.hv;
  const double u = t + v;
  if (u <= 1.0) return 0.0;
  return (u - 1.0) * (t >= v ? d.ht : d.hv);  // along the axis the point is furthest out on
}

double EyeModel::ReceiveEnableExcess(unsigned c, unsigned r, unsigned l) const {
  const Axis &a = eye_[c][r][l].receiveEnable;
  const double out = std::fabs(ReceiveEnable(c, r, l) - a.centre) - Scaled(a.half);
  return out > 0 ? out / 4.0 : 0.0;  // in steps of four units
}

double EyeModel::CommandExcess(unsigned c, unsigned r) const {
  const CommandEye &e = command_[c][r];
  double worst = 0;
  for (unsigned g = 0; g < 4; g++) {
    const Diamond d{CommandGroupPosition(c, r, g) - e.centre[g], CommandVoltage(c) - e.voltage.centre,
                    SafeHalf(Scaled(e.half)), SafeHalf(Scaled(e.voltage.half))};
    worst = std::max(worst, Excess(d));
  }
  return worst;
}

uint32_t EyeModel::CountFor(double excess) {
  // A point inside the eye gives no errors. Just outside, the count starts at 4 and grows
  // eightfold per step: 32 at one step, 2048 at three, unless the cap is lower. The cap is applied
  // before the cast because a large excess would not fit the integer.
  if (excess <= 0) return 0;
  const double count = 4.0 * std::pow(8.0, excess);
  return count >= kMaxCount ? kMaxCount : static_cast<uint32_t>(std::floor(count));
}

// ---- Test-engine runs --------------------------------------------------------------------

void EyeModel::OnDramInitialised(unsigned channel, unsigned rank) {
  if (channel >= kChannels || rank >= kRanks) return;
  Draw();
  // Assigned rather than only set: an initialisation with the command timing inside its eye clears
  // an earlier loss, and one outside it leaves the rank lost.
  lost_[channel][rank] = CommandExcess(channel, rank) > 0;
}

EyeOutcome EyeModel::JudgeTest(unsigned channel) {
  Draw();
  EyeOutcome out;
  const unsigned c = channel;
  const uint32_t sequence = Reg(kSequenceConfig + 8 * c);
  const unsigned lastIndex = (sequence >> 28) & 7;
  bool reads = false;
  // A sub-sequence type other than 1 counts as reading. A test of type 1 alone returns below
  // before the command check, so it reports no errors and cannot mark a rank as lost.
  for (unsigned j = 0; j <= lastIndex; j++)
    if (((Reg(kSubSequence + 40 * c + 4 * j) >> 22) & 3) != 1) reads = true;
  if (!reads) return out;  // writes only: nothing is compared

  unsigned ranks[8];
  unsigned rankCount = 0;
  const unsigned endRank = static_cast<unsigned>(mc_.Get(kEndAddress + 8 * c, 8) >> 56);
  if ((sequence & (1u << 11)) != 0) {
    const uint32_t map = Reg(kRankMap + 4 * c);
    // Each logical rank takes one nibble of the map, of which two bits are used. With map 0x10 and
    // end rank 1 the test visits ranks 0 and 1. A physical rank mapped twice is judged twice and
    // adds its counts twice.
    for (unsigned i = 0; i <= (endRank & 7); i++) ranks[rankCount++] = (map >> (4 * i)) & 3;
  } else {
    const unsigned startRank = static_cast<unsigned>(mc_.Get(kStartAddress + 8 * c, 8) >> 56) & 3;
    for (unsigned r = startRank; r <= (endRank & 3) && rankCount < 8; r++) ranks[rankCount++] = r;
  }

  const uint32_t enable = (Reg(kErrorControl + kTestChannelStride * c) >> 16) & 0xFF;
  const uint64_t dataMask = mc_.Get(kDataMask + kTestChannelStride * c, 8);
  const uint32_t checkMask = static_cast<uint32_t>(mc_.Get(kCheckMask + kTestChannelStride * c, 1));
  const unsigned lanes = checkLane_ ? kLanes : kLanes - 1;
  for (unsigned i = 0; i < rankCount; i++) {
    const unsigned r = ranks[i];
    const bool present = ((rankMask_[c] >> r) & 1) != 0;
    const bool commandOut = present && CommandExcess(c, r) > 0;
    // The loss goes to the `loseRank` callback if one is set, otherwise into `lost_`, where it
    // lasts until the next initialisation. `commandOut` is kept separately so that this test
    // already fails, whichever path recorded it.
    if (commandOut) {
      if (loseRank)
        loseRank(c, r);
      else
        lost_[c][r] = true;
    }
    const bool garbage = !present || commandOut || lost_[c][r];
    uint32_t channelWorst = 0;
    for (unsigned l = 0; l < lanes; l++) {
      const double enableExcess = ReceiveEnableExcess(c, r, l);
      uint32_t laneWorst = 0;
      for (unsigned b = 0; b < kBits; b++) {
        const bool masked = l < 8 ? ((dataMask >> (8 * l + b)) & 1) != 0 : ((checkMask >> b) & 1) != 0;
        if (((enable >> b) & 1) == 0 || masked) continue;
        const uint32_t count =
            garbage ? kMaxCount
                    : CountFor(std::max({Excess(ReadDiamond(c, r, l, b)), Excess(WriteDiamond(c, r, l, b)), enableExcess}));
        if (count == 0) continue;
        if (l < 8)
          out.dataBits |= uint64_t(1) << (8 * l + b);
        else
          out.checkBits = static_cast<uint8_t>(out.checkBits | (1u << b));
        // Within a rank the worst bit stands for the lane, and the worst lane for the channel;
        // across ranks the counts add up to the cap. Bits counting 4 and 32 on one rank and 4 on
        // the next give the lane 36.
        laneWorst = std::max(laneWorst, count);
      }
      out.laneCount[l] = std::min<uint32_t>(kMaxCount, out.laneCount[l] + laneWorst);
      channelWorst = std::max(channelWorst, laneWorst);
    }
    out.channelCount = std::min<uint32_t>(kMaxCount, out.channelCount + channelWorst);
  }
  return out;
}

// ---- What the model knows ----------------------------------------------------------------

void EyeModel::DiamondEdges(double d, double h, double otherD, double otherH, double &low, double &high) {
  // Distances from the point to the lower and upper edge along one axis, with the other axis held
  // where it is. With d 2, h 12 and the other axis at half its width, the reach is 6, low is 8 and
  // high is 4. A negative distance means the point is past that edge.
  const double reach = std::max(0.0, h * (1.0 - std::fabs(otherD) / otherH));
  low = d + reach;
  high = reach - d;
}

bool EyeModel::LanePoint(const std::string &quantity, unsigned c, unsigned r, unsigned l, int bit, double &position,
                         double &centre) {
  Draw();
  const LaneEye &e = eye_[c][r][l];
  // A negative bit number asks for the lane as a whole, the average over its eight data bits.
  // Write voltage and receive enable have one value per lane and ignore the bit number.
  auto mean = [&](auto &&f) {
    double sum = 0;
    for (unsigned b = 0; b < kBits; b++) sum += f(b);
    return sum / kBits;
  };
  if (quantity == "read_timing") {
    if (bit >= 0) {
      position = ReadTiming(c, r, l, bit);
      centre = e.readTiming.centre + e.readSkew[bit];
    } else {
      position = mean([&](unsigned b) { return ReadTiming(c, r, l, b); });
      centre = e.readTiming.centre + mean([&](unsigned b) { return e.readSkew[b]; });
    }
  } else if (quantity == "read_voltage") {
    position = bit >= 0 ? ReadVoltage(c, r, l, bit) : mean([&](unsigned b) { return ReadVoltage(c, r, l, b); });
    centre = e.readVoltage.centre;
  } else if (quantity == "write_timing") {
    if (bit >= 0) {
      position = WriteTiming(c, r, l, bit);
      centre = e.writeTiming.centre + e.writeSkew[bit];
    } else {
      position = mean([&](unsigned b) { return WriteTiming(c, r, l, b); });
      centre = e.writeTiming.centre + mean([&](unsigned b) { return e.writeSkew[b]; });
    }
  } else if (quantity == "write_voltage") {
    position = WriteVoltage(c, r, l);
    centre = e.writeVoltage.centre;
  } else if (quantity == "receive_enable") {
    position = ReceiveEnable(c, r, l);
    centre = e.receiveEnable.centre;
  } else {
    return false;
  }
  return true;
}

bool EyeModel::LaneEdges(const std::string &quantity, unsigned c, unsigned r, unsigned l, double &low, double &high) {
  Draw();
  low = high = 1e9;
  if (quantity == "receive_enable") {
    const Axis &a = eye_[c][r][l].receiveEnable;
    const double d = ReceiveEnable(c, r, l) - a.centre;
    low = d + Scaled(a.half);
    high = Scaled(a.half) - d;
    return true;
  }
  const bool timing = quantity == "read_timing" || quantity == "write_timing";
  const bool read = quantity == "read_timing" || quantity == "read_voltage";
  if (!timing && quantity != "read_voltage" && quantity != "write_voltage") return false;
  for (unsigned b = 0; b < kBits; b++) {
    const Diamond d = read ? ReadDiamond(c, r, l, b) : WriteDiamond(c, r, l, b);
    double lo, hi;
    if (timing)
      DiamondEdges(d.dt, d.ht, d.dv, d.hv, lo, hi);
    else
      DiamondEdges(d.dv, d.hv, d.dt, d.ht, lo, hi);
    // Each side keeps its tightest bit, so low and high may come from different bits. Their sum
    // can be smaller than the opening of any single bit.
    low = std::min(low, lo);
    high = std::min(high, hi);
  }
  return true;
}

std::vector<EyeFit> EyeModel::Fit() {
  Draw();
  std::vector<EyeFit> fit;
  const unsigned lanes = checkLane_ ? kLanes : kLanes - 1;
  const bool ddr4 = dramType_ == kDdr4;
  auto add = [&](const char *quantity, int c, int r, int l, int b, double position, double centre,
                 std::optional<double> low, std::optional<double> high, const char *unit) {
    EyeFit f;
    f.quantity = quantity;
    f.channel = c;
    f.rank = r;
    f.lane = l;
    f.bit = b;
    f.position = position;
    f.centre = centre;
    f.edgeLow = low;
    f.edgeHigh = high;
    f.unit = unit;
    fit.push_back(f);
    // The pointer is valid only until the next add, since a growing vector may move its elements.
    // Use it at once, as the write-voltage entry does to set its device.
    return &fit.back();
  };
  for (unsigned c = 0; c < kChannels; c++)
    for (unsigned r = 0; r < kRanks; r++) {
      if (((rankMask_[c] >> r) & 1) == 0) continue;
      for (unsigned l = 0; l < lanes; l++) {
        // The extra bit (8) as well, but on LPDDR3, whose extra bit keeps its code 8 higher
        // for a use the eye does not model.
        for (unsigned b = 0; b <= (dramType_ == kLpddr3 ? kBits - 1 : kBits); b++)
          add("receiver_offset", c, r, l, b, ComparatorCode(c, l, b, r), BalanceCode(c, l, b), std::nullopt,
              std::nullopt, "code");
        for (unsigned b = 0; b < kBits; b++) {
          const Diamond rd = ReadDiamond(c, r, l, b);
          double lo, hi;
          DiamondEdges(rd.dt, rd.ht, rd.dv, rd.hv, lo, hi);
          // Position minus distance gives back the bit's own centre, skew included, without
          // repeating how ReadDiamond composes it.
          add("read_timing", c, r, l, b, ReadTiming(c, r, l, b), ReadTiming(c, r, l, b) - rd.dt, lo, hi,
              "receive strobe step");
          DiamondEdges(rd.dv, rd.hv, rd.dt, rd.ht, lo, hi);
          add("read_voltage", c, r, l, b, ReadVoltage(c, r, l, b), ReadVoltage(c, r, l, b) - rd.dv, lo, hi,
              "read voltage step");
          const Diamond wd = WriteDiamond(c, r, l, b);
          DiamondEdges(wd.dt, wd.ht, wd.dv, wd.hv, lo, hi);
          add("write_timing", c, r, l, b, WriteTiming(c, r, l, b), WriteTiming(c, r, l, b) - wd.dt, lo, hi,
              "transmit delay step");
        }
        double position, centre, lo, hi;
        LanePoint("write_voltage", c, r, l, -1, position, centre);
        LaneEdges("write_voltage", c, r, l, lo, hi);
        EyeFit *w = add("write_voltage", c, r, l, -1, position, centre, lo, hi, ddr4 ? "VrefDQ step" : "write voltage step");
        if (ddr4) w->device = static_cast<int>(l);
        LanePoint("receive_enable", c, r, l, -1, position, centre);
        LaneEdges("receive_enable", c, r, l, lo, hi);
        add("receive_enable", c, r, l, -1, position, centre, lo, hi, "receive-enable unit");
      }
      // The command voltage at the rank's present command timing (its worst group).
      const CommandEye &e = command_[c][r];
      // All four groups share the command voltage, so the group furthest off in timing limits its
      // range. A group outside its timing width reduces the reach to 0, and the two edge distances
      // then cannot both be positive.
      double reach = Scaled(e.voltage.half);
      for (unsigned g = 0; g < 4; g++)
        reach = std::min(reach, std::max(0.0, Scaled(e.voltage.half) *
                                                  (1.0 - std::fabs(CommandGroupPosition(c, r, g) - e.centre[g]) /
                                                             SafeHalf(Scaled(e.half)))));
      const double d = CommandVoltage(c) - e.voltage.centre;
      add("command_voltage", c, r, -1, -1, CommandVoltage(c), e.voltage.centre, d + reach, reach - d,
          "command voltage step");
    }
  return fit;
}

}  // namespace sim
