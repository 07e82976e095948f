/*
 * Reduces the stream of accesses to write counts and one entry per register written. Observe takes
 * the accesses as they happen, drops reads and DRAM, and overwrites the entry on each new write.
 * Registers then sorts the entries and replaces the logged values with what the hardware models
 * hold at that moment, so it belongs after the boot.
 */
#include "sim/platform/register_trace.h"

#include <algorithm>
#include <cstring>

#include "sim/platform/board.h"

namespace sim {

namespace {

// The values index kBlockNames and counts_ and set the report order, so a new block also needs a
// name and a larger kBlocks.
enum Block : uint8_t { kMc, kPci, kMsr, kPrivate, kIo, kMmio };
constexpr const char *kBlockNames[] = {"mc", "pci", "msr", "private", "io", "mmio"};

// The block an access falls in, and its address within the block; false for what is not
// a register (DRAM).
bool Classify(const Access &a, uint8_t &block, uint32_t &address) {
  switch (a.space) {
    case Space::Pci: block = kPci; address = a.address; return true;
    case Space::Msr: block = kMsr; address = a.address; return true;
    case Space::Io: block = kIo; address = a.address; return true;
    case Space::Mmio:
      // The two register windows are tested before the general range, which would otherwise claim
      // any part of them above kDramWindow.
      if (a.address >= kMcRegisterBase && a.address - kMcRegisterBase < kMcRegisterSize) {
        block = kMc;
        address = a.address - kMcRegisterBase;
      } else if (a.address >= kPrivateRegisterBase && a.address - kPrivateRegisterBase < kPrivateRegisterSize) {
        block = kPrivate;
        address = a.address - kPrivateRegisterBase;
      } else if (a.address >= kDramWindow) {
        block = kMmio;
        address = a.address;
      } else {
        return false;
      }
      return true;
    case Space::Cpuid: return false;
  }
  return false;
}

}  // namespace

void RegisterTrace::Observe(const Access &a) {
  if (a.dir != Dir::Write) return;
  uint8_t block;
  uint32_t address;
  if (!Classify(a, block, address)) return;
  ++counts_[block];
  // Block, width and address occupy separate bits: block 2, width 8, address 0x1A0 gives
  // 0x208000001A0. The same address written at two widths makes two entries.
  const uint64_t key = (uint64_t(block) << 40) | (uint64_t(a.width) << 32) | address;
  last_[key] = {block, address, a.width, a.value};
}

std::map<std::string, uint64_t> RegisterTrace::WriteCounts() const {
  std::map<std::string, uint64_t> counts;
  for (unsigned b = 0; b < kBlocks; ++b)
    if (counts_[b]) counts[kBlockNames[b]] = counts_[b];
  return counts;
}

std::vector<RegisterValue> RegisterTrace::Registers(Machine &m, const BoardHardware &hw) const {
  std::vector<Last> written;
  written.reserve(last_.size());
  for (const auto &[key, last] : last_) written.push_back(last);
  // The hash map has no fixed order; sorting by the full key makes the report repeatable.
  std::sort(written.begin(), written.end(), [](const Last &a, const Last &b) {
    return a.block != b.block ? a.block < b.block : a.address != b.address ? a.address < b.address : a.width < b.width;
  });
  std::vector<RegisterValue> out;
  out.reserve(written.size());
  for (const Last &w : written) {
    // The last write stands wherever no model is present to read.
    uint64_t value = w.value;
    switch (w.block) {
      case kMc:
        if (hw.mc) value = hw.mc->Get(w.address, w.width);
        break;
      case kPrivate:
        if (hw.privateRegs) value = hw.privateRegs->Get(w.address, w.width);
        break;
      case kMsr:
        value = m.GetMsr(w.address);
        break;
      case kPci:
        // Undoes the packed address: 0xFA0DC is bus 0, device 0x1F, function 2, register 0xDC.
        if (Device *d = m.PciFunction(w.address >> 20, (w.address >> 15) & 0x1F, (w.address >> 12) & 7))
          if (PciConfigDevice *f = d->ConfigSpace()) value = f->Get(w.address & 0xFFF, w.width);
        break;
      default:
        break;
    }
    out.push_back({kBlockNames[w.block], w.address, w.width, value});
  }
  return out;
}

}  // namespace sim
