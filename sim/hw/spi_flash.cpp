/*
 * Holds the flash contents as one flat address space with the components laid end to end. Program
 * can only clear bits and Erase brings them back to one, while Put overwrites freely for set-up.
 * BuildDefaultFlash creates the parts, fills the start of each used region from the seed and then
 * writes the descriptor that the controller loads its regions from.
 */
#include "sim/hw/spi_flash.h"

#include <algorithm>
#include <memory>
#include <random>

namespace sim {

namespace {

constexpr uint32_t kComponentSize = 8u << 20;
constexpr uint32_t kPatternBytes = 0x2000;  // seeded bytes at the start of each used region
// Region words: base bits 14:0, limit bits 30:16, 4 KB units; 0x7FFF unused.
constexpr uint32_t kRegionWords[6] = {0x00000000, 0x07FF0100, 0x00FF0003, 0x00020001, 0x00007FFF, 0x00007FFF};

uint32_t RegionBase(uint32_t word) { return (word & 0x7FFF) << 12; }
// The limit is inclusive, hence the + 1: 0x07FF0100 runs from 0x100000 up to, not including,
// 0x800000.
uint32_t RegionEnd(uint32_t word) { return (((word >> 16) & 0x7FFF) + 1) << 12; }

}  // namespace

// Finds the smallest power-of-two step of 512 KB that holds the size, capped at 15: 8 MB gives 4.
uint32_t SpiDensity(uint32_t size) {
  uint32_t density = 0;
  while ((512u * 1024 << density) < size && density < 15) ++density;
  return density;
}

SpiFlash::SpiFlash(std::vector<SpiComponent> components)
    : components_(std::move(components)), array_(0x08000000, 0xFF) {
  for (const SpiComponent &c : components_) size_ += c.size;
}

// The last component is not bounded, so an address past the end maps to it with a large offset.
// Writing the test as i + 1 keeps an empty list from wrapping.
size_t SpiFlash::ComponentAt(uint32_t address, uint32_t *offset) const {
  uint32_t base = 0;
  for (size_t i = 0; i + 1 < components_.size(); ++i) {
    if (address < base + components_[i].size) {
      if (offset) *offset = address - base;
      return i;
    }
    base += components_[i].size;
  }
  if (offset) *offset = address - base;
  return components_.empty() ? 0 : components_.size() - 1;
}

uint8_t SpiFlash::Get(uint32_t address) const { return address < size_ ? uint8_t(array_.Get(address, 1)) : 0xFF; }

// Little-endian, at any alignment; bytes past the end come in as 0xFF.
uint32_t SpiFlash::Get32(uint32_t address) const {
  uint32_t value = 0;
  for (unsigned i = 0; i < 4; ++i) value |= uint32_t(Get(address + i)) << (8 * i);
  return value;
}

void SpiFlash::Read(uint32_t address, uint8_t *out, size_t length) const {
  for (size_t i = 0; i < length; ++i) out[i] = Get(static_cast<uint32_t>(address + i));
}

void SpiFlash::Program(uint32_t address, const uint8_t *data, size_t length) {
  for (size_t i = 0; i < length && address + i < size_; ++i) {
    const uint32_t a = static_cast<uint32_t>(address + i);
    // Programming 0x3C over 0xF0 leaves 0x30, so a byte must be erased first to take any value.
    array_.Set(a, 1, array_.Get(a, 1) & data[i]);
  }
}

void SpiFlash::Erase(uint32_t address, uint32_t length) {
  if (address >= size_) return;
  // Subtracting, after the check above, avoids the overflow that address + length could have.
  if (length > size_ - address) length = size_ - address;
  array_.Fill(address, length, 0xFF);
}

void SpiFlash::Put(uint32_t address, const void *data, size_t length) { array_.WriteBytes(address, data, length); }

std::vector<uint8_t> SpiFlash::BuildSfdp(uint32_t size) {
  // Header: "SFDP", revision 1.6, one parameter header; the basic table's header points
  // at 0x30, nine dwords; dword 2 of the table is the density in bits, less one.
  std::vector<uint8_t> t(0x54, 0xFF);
  const uint8_t header[16] = {'S', 'F', 'D', 'P', 0x06, 0x01, 0x00, 0xFF, 0x00, 0x06, 0x01, 0x09, 0x30, 0x00, 0x00, 0xFF};
  std::copy(header, header + 16, t.begin());
  // 8 MB gives 0x03FFFFFF, stored low byte first at 0x34.
  const uint32_t bits = size * 8 - 1;
  for (int i = 0; i < 4; ++i) t[0x30 + 4 + i] = uint8_t(bits >> (8 * i));
  t[0x30] = 0xE5;  // 4 KB erase supported, opcode 0x20 in the next byte
  t[0x31] = 0x20;
  return t;
}

std::shared_ptr<SpiFlash> BuildDefaultFlash(unsigned components, uint64_t seed) {
  std::vector<SpiComponent> parts;
  for (unsigned i = 0; i < components; ++i) {
    SpiComponent c{kComponentSize, {0x5A, 0x40, uint8_t(0x17 + i)}, SpiFlash::BuildSfdp(kComponentSize), {0x00, 0x02}};
    parts.push_back(c);
  }
  auto flash = std::make_shared<SpiFlash>(std::move(parts));

  // Seeded contents first, so that the descriptor written after it stands.
  std::mt19937_64 rng(seed ^ 0x5350494Full);
  std::vector<uint8_t> pattern(kPatternBytes);
  for (uint32_t word : kRegionWords) {
    if (((word >> 16) & 0x7FFF) < (word & 0x7FFF)) continue;
    // One generator runs on through all regions, so the same seed repeats the contents, and
    // reordering the regions changes them.
    for (uint8_t &b : pattern) b = static_cast<uint8_t>(rng());
    const uint32_t base = RegionBase(word);
    // Region 0 is only 4 KB, so it takes half the pattern and does not spill into region 3.
    const uint32_t length = std::min(kPatternBytes, RegionEnd(word) - base);
    flash->Put(base, pattern.data(), length);
  }

  const uint32_t density = SpiDensity(kComponentSize);
  flash->Put32(SpiFlash::kMapSection, SpiFlash::kMapSignature);
  flash->Put32(SpiFlash::kMapSection + 4, (components - 1) << 8);
  flash->Put32(SpiFlash::kMapSection + 8,
               (SpiFlash::kChipsetStraps / 16) << 16 | (SpiFlash::kChipsetStrapBytes / 4) << 24);
  flash->Put32(SpiFlash::kMapSection + 12, SpiFlash::kProcessorStraps / 16 | (SpiFlash::kProcessorStrapBytes / 4) << 8);
  // One 8 MB part gives 0xF4, two give 0x44.
  flash->Put32(SpiFlash::kComponentSection, density | (components > 1 ? density << 4 : 0xF0));
  for (int r = 0; r < 6; ++r) flash->Put32(SpiFlash::kRegionSection + 4 * r, kRegionWords[r]);
  return flash;
}

}  // namespace sim
