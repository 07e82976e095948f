// Board wiring of the DRAM channel's eye: the memory type, ranks and check-bit lane of the
// modules seated on the board (their SPD, as the EEPROMs or the platform's image table
// hold it), and the eye settings of a boot.
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

class EyeModel;
class Platform;

// What a boot asks of the eye (unset: the model's defaults).
struct EyeOptions {
  std::optional<uint64_t> seed;          // eye-seed: another set of hidden centres
  std::optional<unsigned> scalePercent;  // eye-scale: every eye's half-widths in percent
  std::optional<bool> lenient;           // eye-latch-lenient: lane writes count without a take-over
};

// Tells the eye what the board's enabled slots carry.
void ConfigureEyeFromModules(Platform &platform, EyeModel &eye);
void ApplyEyeOptions(const EyeOptions &options, EyeModel &eye);

}  // namespace sim
