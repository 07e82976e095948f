// Builds SPD images for tests: DDR3 (type 0x0B), DDR4 (0x0C), LPDDR3 in the DDR4 layout
// (0x0F) and in the DDR3 layout (0xF1), with geometry, timings in picoseconds (split into
// medium and fine timebase units), CAS-latency masks, overclocking-profile headers and
// blocks, and correct JEDEC CRC-16s. Start from a preset, change what the test is about,
// then Build().
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/platform/spd.h"

namespace sim {

using SpdBytes = SpdImage;

enum class SpdKind { Ddr3, Ddr4, Lpddr3Type0F, Lpddr3TypeF1 };

// Timings the builder can place; not every layout has every one.
enum class SpdTiming {
  TckMin,
  Taa,
  Trcd,
  Trp,
  Tras,
  Trc,
  Trfc,   // DDR4: tRFC1
  Trfc2,  // DDR4 only
  Trfc4,  // DDR4 only
  Tfaw,
  Trrd,   // DDR3 layout only
  TrrdS,  // DDR4 only
  TrrdL,  // DDR4 only
  Twr,    // DDR3 layout only
  Twtr,   // DDR3 layout only
  Trtp,   // DDR3 layout only
};

// One overclocking profile block (times in ps, 0 = leave the bytes alone).
struct SpdProfile {
  uint32_t TckPs = 0;
  uint32_t TaaPs = 0;
  uint32_t TrcdPs = 0;
  uint32_t TrpPs = 0;
  uint32_t TrasPs = 0;
  uint32_t TrcPs = 0;
  uint32_t TrfcPs = 0;
  uint32_t TfawPs = 0;
  uint32_t CasMask = 0;
  uint16_t VddMv = 0;
};

class SpdBuilder {
 public:
  // Presets: a valid unbuffered module of each kind.
  //   Ddr3: SO-DIMM, 1.35 V operable, 1 rank x8 4 Gb, 64-bit, DDR3-1600 11-11-11.
  //   Ddr4: SO-DIMM, 1 rank x8 8 Gb, 4 bank groups, 64-bit, DDR4-2400 17-17-17.
  //   Lpddr3Type0F / Lpddr3TypeF1: memory-down (module 14 / 3), 2 ranks x32 8 Gb, 1866 MT/s.
  explicit SpdBuilder(SpdKind kind);

  SpdBuilder &Byte(unsigned offset, uint8_t value);
  SpdBuilder &Bits(unsigned offset, unsigned lowBit, unsigned count, unsigned value);
  SpdBuilder &TypeByte(uint8_t type);
  SpdBuilder &ModuleType(uint8_t moduleType);  // bits 3:0 of byte 3
  // Device width in bits (4..32), ranks (1..8), density code (byte 4 bits 3:0).
  SpdBuilder &Organization(unsigned deviceWidth, unsigned ranks);
  SpdBuilder &Density(unsigned code);
  SpdBuilder &RowBits(unsigned bits);     // 12..19
  SpdBuilder &ColumnBits(unsigned bits);  // 9..12
  SpdBuilder &BusWidth(unsigned primaryCode, bool ecc);
  SpdBuilder &Time(SpdTiming timing, uint32_t ps);
  SpdBuilder &CasLatencies(std::vector<unsigned> latencies);
  SpdBuilder &CasMask(uint32_t mask);  // raw bytes 14-15 (DDR3) or 20-23 (DDR4)
  SpdBuilder &Identity(uint16_t manufacturer, uint16_t dateCode, uint32_t serial);
  // Overclocking-profile header: revision byte and enable bits (bit 0 profile 1, bit 1 profile 2).
  SpdBuilder &ProfileHeader(uint8_t revision, uint8_t enableMask);
  SpdBuilder &Profile(unsigned index, const SpdProfile &profile);  // index 0 or 1

  SpdKind Kind() const { return kind_; }
  bool Ddr3Layout() const { return kind_ == SpdKind::Ddr3 || kind_ == SpdKind::Lpddr3TypeF1; }
  // The image with its CRCs made correct (unless BreakCrc was asked for).
  SpdBytes Build() const;
  SpdBuilder &BreakCrc() {
    breakCrc_ = true;
    return *this;
  }

 private:
  SpdKind kind_;
  SpdBytes bytes_{};
  bool breakCrc_ = false;
};

// JEDEC SPD CRC-16 (polynomial 0x1021, initial 0): the simulated platform's, which is
// independent of the module's.
inline uint16_t SpdCrc16(const uint8_t *data, size_t length) { return ComputeSpdCrc16(data, length); }

// The project's SPD images (tests/data/spd/): the path of one, and its bytes.
std::string SpdDataPath(const std::string &name);
std::vector<uint8_t> LoadSpdFile(const std::string &name);
// The 512-byte form the module expects (shorter images padded with zeros).
SpdBytes ToSpdBytes(const std::vector<uint8_t> &image);

}  // namespace sim
