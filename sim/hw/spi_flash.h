// The platform's SPI flash: one or two NOR components behind the SPI controller
// (sim/hw/spi_controller.h), one linear address space with component 1 after component 0.
//
// Design:
//  - NOR semantics: programming ANDs the bytes into the array (a bit goes from 1 to 0
//    only), erasing sets a 4 KB or 64 KB block to 0xFF. The array is sparse; bytes never
//    written read 0xFF.
//  - Each component has its own discovery table (a header signed "SFDP" and one basic
//    parameter table that gives its density), a three-byte JEDEC identifier of our own,
//    and two status bytes.
//  - BuildDefaultFlash lays out a descriptor in region 0: the map section at 0x10
//    (dword 0 a signature of our own, dword 1 bits 9:8 the component count - 1, dword 2
//    the chipset strap area's base in 16-byte units in bits 23:16 and its length in
//    dwords in bits 31:24, dword 3 the processor strap area's the same in bits 7:0 and
//    15:8), the component section at 0x30 (dword 0: bits 3:0 component 0's density,
//    bits 7:4 component 1's; size = 512 KB << density) and the region section at 0x40
//    (six region words: base bits 14:0, limit bits 30:16 in 4 KB units). The chipset
//    strap area is 256 bytes at 0x100, the processor's 16 bytes at 0x200; region 1 (the
//    BIOS) is 0x100000-0x7FFFFF, region 2 0x3000-0xFFFFF, region 3 0x1000-0x2FFF, 4 and
//    5 unused. Region contents start with a pattern from the seed, the rest erased.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/hw/machine.h"

namespace sim {

struct SpiComponent {
  uint32_t size;
  std::array<uint8_t, 3> jedecId;
  std::vector<uint8_t> sfdp;
  std::array<uint8_t, 2> status{};
};

class SpiFlash {
 public:
  static constexpr uint32_t kMapSection = 0x10, kComponentSection = 0x30, kRegionSection = 0x40;
  static constexpr uint32_t kMapSignature = 0x53494D44;  // "DMIS", the simulation's own
  static constexpr uint32_t kChipsetStraps = 0x100, kChipsetStrapBytes = 256;
  static constexpr uint32_t kProcessorStraps = 0x200, kProcessorStrapBytes = 16;

  explicit SpiFlash(std::vector<SpiComponent> components);

  uint32_t size() const { return size_; }
  const std::vector<SpiComponent> &components() const { return components_; }
  SpiComponent &component(size_t i) { return components_[i]; }
  // The component an address falls in and the address's offset in it.
  size_t ComponentAt(uint32_t address, uint32_t *offset = nullptr) const;

  uint8_t Get(uint32_t address) const;
  uint32_t Get32(uint32_t address) const;
  void Read(uint32_t address, uint8_t *out, size_t length) const;
  void Program(uint32_t address, const uint8_t *data, size_t length);  // AND into the array
  void Erase(uint32_t address, uint32_t length);                       // to 0xFF
  // Host-side set-up: stores the bytes as they are.
  void Put(uint32_t address, const void *data, size_t length);
  void Put32(uint32_t address, uint32_t value) { Put(address, &value, 4); }

  // A discovery table for a component of this size.
  static std::vector<uint8_t> BuildSfdp(uint32_t size);

 private:
  std::vector<SpiComponent> components_;
  uint32_t size_ = 0;
  SparseMemory array_;
};

// Density code of a component size (512 KB << density).
uint32_t SpiDensity(uint32_t size);

// Components of 8 MB each, the descriptor above and a seeded pattern at the start of
// every used region.
std::shared_ptr<SpiFlash> BuildDefaultFlash(unsigned components, uint64_t seed);

}  // namespace sim
