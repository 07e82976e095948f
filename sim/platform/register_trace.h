// The registers the module wrote in a boot. Every write is counted by block, and each
// register (block, address, width) is listed once with its final value: what it holds at
// the end of the boot where the block's storage can be read without side effects (the
// memory controller, PCI configuration space, MSRs, the private-register window), else
// the last value written.
//
// Blocks: `mc` (offset in the controller's register block), `pci` (bus, dev, fun and the
// register), `msr`, `private` (port and offset in the private-register window), `io`
// (port), `mmio` (any other physical address outside DRAM).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/hw/machine.h"

namespace sim {

struct BoardHardware;

struct RegisterValue {
  const char *block;
  uint32_t address;  // offset in the block; for `pci` the PciConfigAddress, for `private` port << 16 | offset
  uint8_t width;
  uint64_t value;
};

class RegisterTrace {
 public:
  // Every access of the boot (reads are ignored).
  void Observe(const Access &access);
  // The registers written, sorted by block, address and width, with their final values.
  std::vector<RegisterValue> Registers(Machine &machine, const BoardHardware &hw) const;
  // Writes per block (blocks without a write are left out).
  std::map<std::string, uint64_t> WriteCounts() const;

 private:
  struct Last {
    uint8_t block;
    uint32_t address;
    uint8_t width;
    uint64_t value;
  };
  static constexpr unsigned kBlocks = 6;
  std::unordered_map<uint64_t, Last> last_;
  uint64_t counts_[kBlocks] = {};
};

}  // namespace sim
