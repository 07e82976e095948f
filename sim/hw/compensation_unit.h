// The DDR I/O compensation unit inside the memory controller's register block.
//
// Design note. A cycle starts when bit 8 of 0x5F08 is written 1; the unit latches the
// targets (0x3A14, 0x3A18) and the running clock, and when the controller clears the bit
// it publishes the codes in 0x3A00..0x3A10 (read-only to software). A stuck cycle (the
// controller's `compensation.stuck`) never publishes: the codes keep their old values.
//
//  - Drive and termination pads (types 0..4). The signed target field f (5 bits for type
//    0, 4 bits for the others) asks for the impedance t = Rref (S - 2 f) / (S + 2 f),
//    with S = 96 for type 0 and 64 otherwise, and Rref the type's board resistor divided
//    by the number of its segments (type 0: resistor 0 over 2, over 1 on processors
//    0x406E0 and 0x806E0; type 1: resistor 1 over 2, over 3 on 0x506E0 and 0x906E0;
//    types 2 and 3: resistor 2 over 5; type 4: resistor 1 over 3). The code is the
//    number of legs of the pad's leg impedance L that make t: round(L / t), limited to
//    0..63. So a code grows with the target field and falls with the resistor.
//  - The receive termination's range bit (0x3A14 bit 3) selects the pad's fine legs:
//    there the code is 2 round(L / t) + 16 (limited to 63), so a code below 16 reads
//    16..46 with the bit set, and a code above 48 reads 16..23 once the bit is cleared.
//  - A pair's second code (the pull-down legs) is the first plus a small per-pad skew.
//    0x3A00 bits 26-31 carry a data-pad code against resistor 1 over 2 with no target.
//  - Slew pads (types 5..8). The target field is bit 4 full rate | cells - 1; the unit
//    trims each cell to d = UI / n ps, with n = cells at full rate and 2 cells at half
//    rate, and reports round((d - 25) / step), limited to the field (5 bits for types 5
//    and 8, 6 bits for 6 and 7): more cells give a smaller code. UI comes from the
//    running memory clock (0 while it is stopped).
//  - The leg impedances (about 1500, 780, 600, 600, 800 and 1100 ohms), the skews (-2..2)
//    and the slew step (about 1.6 ps) are process values drawn once per board from the
//    machine's seed, within 8 % (10 % for the step) of their nominal values. The module
//    never learns them; AchievedOhms tells a test the impedance a target field asks for.
#pragma once

#include <array>
#include <cstdint>

#include "sim/hw/machine.h"

namespace sim {

class CompensationUnit {
 public:
  static constexpr uint32_t kCodes0 = 0x3A00;
  static constexpr uint32_t kCodes4 = 0x3A10;
  static constexpr uint32_t kTargets = 0x3A14;
  static constexpr uint32_t kSlewTargets = 0x3A18;
  static constexpr uint32_t kRangeBit = 1u << 3;

  // Machine: the processor whose segment counts apply, and the seed of the process values.
  CompensationUnit(RegisterFile &regs, Machine *machine);

  // The board's reference resistors in ohms (the default board's values).
  std::array<uint16_t, 3> resistorOhms = {121, 75, 100};

  // A cycle was requested with the memory clock at uiPs picoseconds per transfer.
  void Start(uint32_t uiPs);
  // The cycle completed: the codes appear in 0x3A00..0x3A10.
  void Finish();
  // Software writes do not change the code registers.
  void AfterWrite(uint32_t offset, unsigned width);

  // The impedance the target field of type 0..4 asks for, in ohms (with this board's
  // resistors and processor).
  double AchievedOhms(unsigned type, int field) const;
  // The code the unit reports for a drive type 0..4 at a target field, and for a slew
  // type 5..8 at a slew field and unit interval (before the range bit).
  unsigned DriveCode(unsigned type, int field) const;
  unsigned SlewCode(unsigned type, uint32_t slewField, uint32_t uiPs) const;

  unsigned cycles = 0;  // completed cycles
  // The codes of the last completed cycle, 0x3A00..0x3A10.
  const std::array<uint32_t, 5> &Codes() const { return codes_; }

  // Process values (hidden from the module).
  struct Process {
    std::array<double, 6> legOhms;  // types 0..4, then the data pad of 0x3A00 bits 26-31
    std::array<int, 5> skew;        // second code of the pairs of types 0..4
    double slewStepPs;
  };
  const Process &process() const { return process_; }

 private:
  double SegmentOhms(unsigned type) const;
  std::array<uint32_t, 5> Compute(uint32_t targets, uint32_t slews, uint32_t uiPs) const;

  RegisterFile &regs_;
  Machine *machine_;
  Process process_{};
  std::array<uint32_t, 5> codes_{};
  std::array<uint32_t, 5> pending_{};
  bool running_ = false;
};

}  // namespace sim
