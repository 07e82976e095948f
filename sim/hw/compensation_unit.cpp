/*
 * Turns target fields and a clock period into five code registers, using leg impedances, skews and
 * a slew step drawn once in the constructor. Start computes the codes from the registers of that
 * moment into pending_, and Finish copies them to codes_ and regs_, so target writes between the
 * two do not affect the cycle. AfterWrite restores the registers from codes_ after software has
 * written over them.
 */
#include "sim/hw/compensation_unit.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace sim {

namespace {

constexpr double kNominalLegOhms[6] = {1500, 780, 600, 600, 800, 1100};
constexpr double kNominalSlewStepPs = 1.6;
constexpr double kSlewFloorPs = 25;
// Target fields of types 0..4 in 0x3A14 and of types 5..8 in 0x3A18: shift, width.
constexpr unsigned kTargetShift[5] = {15, 11, 20, 24, 28};
constexpr unsigned kTargetWidth[5] = {5, 4, 4, 4, 4};
constexpr unsigned kSlewShift[4] = {0, 5, 10, 15};
constexpr unsigned kSlewCodeMax[4] = {31, 63, 63, 31};
// Board resistor and segment count of types 0..4 (before the processor's exceptions).
constexpr unsigned kResistor[5] = {0, 1, 2, 2, 1};
constexpr unsigned kSegments[5] = {2, 2, 5, 5, 3};

// Two's complement: a 4-bit field of 0xE is 14 - 16 = -2.
int SignedField(uint32_t word, unsigned shift, unsigned width) {
  const uint32_t v = (word >> shift) & ((1u << width) - 1);
  return (v & (1u << (width - 1))) ? static_cast<int>(v) - (1 << width) : static_cast<int>(v);
}

unsigned Limit(double value, unsigned max) {
  const long rounded = std::lround(value);
  return rounded < 0 ? 0u : std::min<unsigned>(static_cast<unsigned>(rounded), max);
}

}  // namespace

CompensationUnit::CompensationUnit(RegisterFile &regs, Machine *machine) : regs_(regs), machine_(machine) {
  // The unit's own stream, so that it draws the same values whatever else uses the seed.
  std::mt19937_64 rng((machine ? machine->Seed() : 1) ^ 0x5EC0DE5ull);
  std::uniform_real_distribution<double> spread(-0.08, 0.08);
  std::uniform_int_distribution<int> skew(-2, 2);
  // The draw order (legs, skews, slew step) is part of the result: changing it gives other values
  // for the same seed.
  for (unsigned k = 0; k < 6; ++k) process_.legOhms[k] = kNominalLegOhms[k] * (1 + spread(rng));
  for (unsigned k = 0; k < 5; ++k) process_.skew[k] = skew(rng);
  process_.slewStepPs = kNominalSlewStepPs * (1 + 1.25 * spread(rng));
}

double CompensationUnit::SegmentOhms(unsigned type) const {
  uint32_t signature = 0;
  if (machine_) {
    uint32_t regs[4];
    machine_->PeekCpuid(1, 0, regs);
    // The mask drops the stepping in bits 3:0, so 0x506E3 matches 0x506E0. Without a machine the
    // signature stays 0 and the table's counts apply.
    signature = regs[0] & 0x0FFF0FF0u;
  }
  unsigned segments = kSegments[type];
  if (type == 0 && (signature == 0x406E0 || signature == 0x806E0)) segments = 1;
  if (type == 1 && (signature == 0x506E0 || signature == 0x906E0)) segments = 3;
  return static_cast<double>(resistorOhms[kResistor[type]]) / segments;
}

double CompensationUnit::AchievedOhms(unsigned type, int field) const {
  const double scale = type == 0 ? 96 : 64;
  return SegmentOhms(type) * (scale - 2 * field) / (scale + 2 * field);
}

unsigned CompensationUnit::DriveCode(unsigned type, int field) const {
  const double ohms = AchievedOhms(type, field);
  // The 4-bit and 5-bit fields never reach 0 ohms; the test covers wider values. With nominal
  // legs, type 1 at field 0 gives 780 / 37.5 = 20.8, so 21.
  return ohms <= 0 ? 63u : Limit(process_.legOhms[type] / ohms, 63);
}

unsigned CompensationUnit::SlewCode(unsigned type, uint32_t slewField, uint32_t uiPs) const {
  const unsigned cells = (slewField & 0xF) + 1;
  // At 625 ps, field 0x17 means 8 cells of 78.1 ps; a step of 1.6 ps gives 33, which types 5 and 8
  // limit to 31.
  const unsigned n = (slewField & 0x10) ? cells : 2 * cells;
  const double cellPs = static_cast<double>(uiPs) / n;
  return Limit((cellPs - kSlewFloorPs) / process_.slewStepPs, kSlewCodeMax[type - 5]);
}

std::array<uint32_t, 5> CompensationUnit::Compute(uint32_t targets, uint32_t slews, uint32_t uiPs) const {
  unsigned drive[5];
  for (unsigned t = 0; t < 5; ++t) drive[t] = DriveCode(t, SignedField(targets, kTargetShift[t], kTargetWidth[t]));
  // This comes before the skew is added, so both codes of the pair follow the range bit: 10
  // becomes 36, and 24 or more becomes 63.
  if (targets & kRangeBit) drive[0] = std::min(63u, 2 * drive[0] + 16);
  auto second = [&](unsigned t) {
    const int v = static_cast<int>(drive[t]) + process_.skew[t];
    return static_cast<uint32_t>(std::clamp(v, 0, 63));
  };
  unsigned slew[4];
  for (unsigned k = 0; k < 4; ++k) slew[k] = SlewCode(5 + k, (slews >> kSlewShift[k]) & 0x1F, uiPs);
  const uint32_t data = Limit(process_.legOhms[5] / (resistorOhms[1] / 2.0), 63);

  std::array<uint32_t, 5> codes{};
  codes[0] = drive[1] | second(1) << 9 | slew[0] << 20 | data << 26;
  codes[1] = drive[0] | second(0) << 26;
  codes[2] = slew[1] | drive[2] << 12 | second(2) << 18;
  codes[3] = slew[2] | drive[3] << 12 | second(3) << 18;
  codes[4] = slew[3] | drive[4] << 11 | second(4) << 17;
  return codes;
}

void CompensationUnit::Start(uint32_t uiPs) {
  pending_ = Compute(static_cast<uint32_t>(regs_.Get(kTargets, 4)), static_cast<uint32_t>(regs_.Get(kSlewTargets, 4)),
                     uiPs);
  running_ = true;
}

void CompensationUnit::Finish() {
  if (!running_) return;
  running_ = false;
  codes_ = pending_;
  for (unsigned k = 0; k < 5; ++k) regs_.Set(kCodes0 + 4 * k, 4, codes_[k]);
  ++cycles;
}

void CompensationUnit::AfterWrite(uint32_t offset, unsigned width) {
  for (unsigned k = 0; k < 5; ++k) {
    const uint32_t reg = kCodes0 + 4 * k;
    // Any overlap counts: a 4-byte write at 0x3A02 restores both 0x3A00 and 0x3A04.
    if (offset < reg + 4 && reg < offset + width) regs_.Set(reg, 4, codes_[k]);
  }
}

}  // namespace sim
