// DRAM address translation through the exported operations: after a real default-board
// boot, and on the simulated board with the host-bridge map and the controller's decode
// registers set directly for one and two DIMMs per channel, rank and enhanced
// interleave, the channel hash, stacked and unequal channels, the remap window and the
// hole below 4 GB. Most checks are round trips over many addresses in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "guids.h"
#include "mc_board.h"
#include "memory/config/controller_regs.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "memory/translate/translate.h"
#include "sim/hw/machine.h"
#include "sim/platform/board.h"
#include "sim/platform/boot.h"

namespace {

constexpr uint64_t kGb = 1ull << 30;
constexpr uint64_t kMb = 1ull << 20;

// ---- Register words -------------------------------------------------------------------------

enum : uint32_t { Ddr4 = 0, Ddr3 = 1, Lpddr3 = 2 };
enum : uint32_t { X8 = 0, X16 = 1, X32 = 2, X40 = 3 };

struct DimmShape {
  uint32_t gb = 0;
  uint32_t width = X8;
  bool dual = false;
  bool wide = false;
};

uint32_t GeometryHalf(const DimmShape &d) {
  if (d.gb == 0) return 0;
  return d.gb | d.width << 8 | (d.dual ? 1u << 10 : 0) | (d.wide ? 1u << 11 : 0);
}
uint32_t Geometry(const DimmShape &l, const DimmShape &s = {}) { return GeometryHalf(l) | GeometryHalf(s) << 16; }

struct ControlShape {
  bool largeInSlot1 = false;
  bool rankInterleave = true;
  bool enhanced = true;
  bool highRank = false;
  uint32_t highRankShift = 0;
};
uint32_t Control(const ControlShape &c) {
  return (c.largeInSlot1 ? 1u : 0) | (c.rankInterleave ? 1u << 4 : 0) | (c.enhanced ? 1u << 8 : 0) |
         (c.highRank ? 1u << 24 : 0) | (c.highRankShift & 7) << 28;
}

// Channel hash over system-address bits `bits` with the channel bit at 6 + low.
uint32_t Hash(uint32_t low, std::initializer_list<uint32_t> bits) {
  uint32_t h = 1u << 28 | (low & 3) << 24;
  for (uint32_t b : bits) h |= 1u << b;
  return h;
}

// One platform configuration: the decode registers of both channels and the memory map
// derived from the sizes (the low 3 GB, or all memory below 3 GB, below the hole; the
// hidden part remapped above the top of memory or 4 GB when `remap`).
struct Config {
  std::string name;
  uint32_t type = Ddr4;
  DimmShape dimms[2][2];  // [channel][L, S]
  ControlShape control[2];
  uint32_t hash = 0;
  bool stacked = false;
  bool stackInvert = false;
  bool remap = true;
  uint64_t tomOverride = 0;
  // Derived.
  uint64_t ChannelBytes(int c) const { return (uint64_t(dimms[c][0].gb) + dimms[c][1].gb) * kGb; }
  uint64_t Tom() const { return tomOverride != 0 ? tomOverride : ChannelBytes(0) + ChannelBytes(1); }
  uint64_t Tolud() const { return std::min<uint64_t>(Tom(), 3 * kGb); }
  bool Remapped() const { return remap && Tom() > Tolud(); }
  uint64_t RemapBase() const { return std::max<uint64_t>(Tom(), 4 * kGb); }
  uint64_t RemapLimit() const { return RemapBase() + (std::min<uint64_t>(Tom(), 4 * kGb) - Tolud()) - 1; }
  int Large() const { return ChannelBytes(0) < ChannelBytes(1) ? 1 : 0; }
  uint32_t ChannelMap() const {
    const uint32_t sGb = uint32_t(ChannelBytes(1 - Large()) / kGb);
    uint32_t m = type | uint32_t(Large()) << 4 | sGb << 12;
    if (stacked) {
      // The bottom of the stack is logical channel 0 of the map, or channel 1 inverted.
      const int bottom = Large() ^ (stackInvert ? 1 : 0);
      uint32_t n = 0;
      while ((kGb << n) < ChannelBytes(bottom)) n++;
      m |= 1u << 8 | (stackInvert ? 1u << 9 : 0) | n << 24;
    }
    return m;
  }
  // DRAM-backed system addresses: below the hole, from 4 GB to the top of memory, and
  // the remap window.
  std::vector<std::pair<uint64_t, uint64_t>> DramRanges() const {
    std::vector<std::pair<uint64_t, uint64_t>> r{{0, Tolud()}};
    if (Tom() > 4 * kGb) r.push_back({4 * kGb, Tom()});
    if (Remapped()) r.push_back({RemapBase(), RemapLimit() + 1});
    return r;
  }
};

// The register values of `c` as the hardware holds them (the workers reduce them).
TranslationSnapshot SnapshotOf(const Config &c) {
  TranslationSnapshot s{};
  s.TopOfMemory = c.Tom();
  s.TopOfLowUsable = uint32_t(c.Tolud()) | 1;  // the lock bit is ignored
  if (c.Remapped()) {
    s.RemapBase = c.RemapBase();
    s.RemapLimit = c.RemapLimit() & ~(kMb - 1);
  } else {
    s.RemapBase = 0x7FFFF00000ull;  // base above limit: no window
    s.RemapLimit = 0;
  }
  s.ChannelMap = c.ChannelMap();
  s.ChannelHash = c.hash;
  for (int ch = 0; ch < 2; ch++) {
    s.DimmControl[ch] = Control(c.control[ch]);
    s.DimmGeometry[ch] = Geometry(c.dimms[ch][0], c.dimms[ch][1]);
  }
  return s;
}

// Writes the host-bridge map and the decode registers of `c` on the board.
void ApplyConfig(mctest::McBoard &board, const Config &c) {
  const TranslationSnapshot s = SnapshotOf(c);
  sim::PciConfigDevice &hb = *board.hw().hostBridge;
  auto set64 = [&](uint32_t reg, uint64_t v) {
    hb.Set(reg, 4, uint32_t(v));
    hb.Set(reg + 4, 4, uint32_t(v >> 32));
  };
  set64(0xA0, s.TopOfMemory);
  hb.Set(0xBC, 4, s.TopOfLowUsable);
  set64(0x90, s.RemapBase);
  set64(0x98, s.RemapLimit);
  sim::MemoryController &mc = board.mc();
  mc.Set(0x5000, 4, s.ChannelMap);
  mc.Set(0x5024, 4, s.ChannelHash);
  for (int ch = 0; ch < 2; ch++) {
    mc.Set(0x5004 + 4 * ch, 4, s.DimmControl[ch]);
    mc.Set(0x500C + 4 * ch, 4, s.DimmGeometry[ch]);
  }
}

std::string Describe(const DimmAddress &a) {
  char buf[128];
  std::snprintf(buf, sizeof(buf), "ch %u dimm %u rank %u bg %u bank %u row 0x%x col 0x%x", a.Channel, a.Dimm, a.Rank,
                a.BankGroup, a.Bank, a.Row, a.Column);
  return buf;
}

bool SameCell(const DimmAddress &a, const DimmAddress &b) {
  return a.Controller == b.Controller && a.Channel == b.Channel && a.Dimm == b.Dimm && a.Rank == b.Rank &&
         a.BankGroup == b.BankGroup && a.Bank == b.Bank && a.Row == b.Row && a.Column == b.Column;
}

// The exported pointers as another module finds them in the host services config block.
struct Operations {
  TranslateSystemAddressFn toDimm = nullptr;
  TranslateDimmAddressFn toSystem = nullptr;
};
Operations ReadOperations(const uint8_t *hostServicesConfig) {
  uint32_t a, b;
  std::memcpy(&a, hostServicesConfig + HSC_OFFSET_EXPORTED_OPERATIONS, 4);
  std::memcpy(&b, hostServicesConfig + HSC_OFFSET_EXPORTED_OPERATIONS + 4, 4);
  return {reinterpret_cast<TranslateSystemAddressFn>(uintptr_t(a)), reinterpret_cast<TranslateDimmAddressFn>(uintptr_t(b))};
}

// Random 8-byte aligned addresses spread over the ranges, with both ends of each.
std::vector<uint64_t> SampleAddresses(const std::vector<std::pair<uint64_t, uint64_t>> &ranges, int perRange,
                                      uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> out;
  for (const auto &[lo, hi] : ranges) {
    out.push_back(lo);
    out.push_back(hi - 8);
    std::uniform_int_distribution<uint64_t> dist(lo, hi - 1);
    for (int i = 0; i < perRange; i++) out.push_back(dist(rng) & ~7ull);
  }
  return out;
}

// Column bits of a DIMM's page, and the line bits below its rows (columns and banks).
uint32_t PageColumnBits(uint32_t type, const DimmShape &d) {
  if (type == Ddr3) return d.width == X8 && d.wide ? 11 : 10;
  if (type == Lpddr3) return d.width == X16 ? 11 : 10;
  return 10;
}
uint32_t LinesBelowRows(uint32_t type, const DimmShape &d) {
  return type == Ddr4 ? (d.width == X8 ? 11 : 10) : PageColumnBits(type, d);
}

// Valid DIMM addresses of every populated DIMM and rank of the config: random rows,
// columns, banks and bank groups within the DIMM's geometry (bank 0..3).
std::vector<DimmAddress> SampleCells(const Config &c, int perRank, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<DimmAddress> out;
  for (int ch = 0; ch < 2; ch++) {
    for (int logical = 0; logical < 2; logical++) {
      const DimmShape &d = c.dimms[ch][logical];
      if (d.gb == 0) continue;
      const uint32_t colBits = PageColumnBits(c.type, d);
      const uint32_t rowBits = 24 + __builtin_ctz(d.gb) - (d.dual ? 1 : 0) - LinesBelowRows(c.type, d);
      const uint32_t groups = c.type == Ddr4 && d.width != X16 ? 4 : 2;
      const uint8_t physical = uint8_t(logical ^ (c.control[ch].largeInSlot1 ? 1 : 0));
      for (uint8_t rank = 0; rank < (d.dual ? 2 : 1); rank++) {
        for (int i = 0; i < perRank; i++) {
          DimmAddress a{};
          a.Channel = uint8_t(ch);
          a.Dimm = physical;
          a.Rank = rank;
          a.BankGroup = uint8_t(rng() % groups);
          a.Bank = uint8_t(rng() % 4);
          a.Row = rng() & ((1u << rowBits) - 1);
          a.Column = uint16_t(rng() & ((1u << colBits) - 1));
          if (i == 0) a.Row = 0, a.Column = 0;
          if (i == 1) a.Row = (1u << rowBits) - 1, a.Column = uint16_t((1u << colBits) - 1);
          out.push_back(a);
        }
      }
    }
  }
  return out;
}

// ---- After a real boot ------------------------------------------------------------------------

// The default board (two single-rank x8 DDR4 DIMMs of 8 GB, one per channel) booted with
// the remap window enabled. The controller decode registers are left as the boot wrote
// them; while the DDR I/O set-up that programs them is not part of the walk, they are
// set as the controller programming writes them for this board.
class TranslateAfterBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::BootOptions options;
    options.shape = [](sim::Platform &p) {
      p.policy().SetU32(MemoryConfigGuid, MC_OFFSET_OPTIONS,
                        p.policy().GetU32(MemoryConfigGuid, MC_OFFSET_OPTIONS) | MC_OPTION_REMAP);
    };
    boot_ = sim::Boot(options);
    ASSERT_TRUE(boot_.ReachedInstallPeiMemory()) << boot_.EndDescription();
    scope_ = std::make_unique<sim::MachineScope>(*boot_.machine);
    ops_ = ReadOperations(boot_.platform->policy().Block(HostServicesConfigGuid));
    ASSERT_NE(ops_.toDimm, nullptr);
    ASSERT_NE(ops_.toSystem, nullptr);
    bool programmed = false;
    for (uint32_t off = 0x5000; off <= 0x5010; off += 4) programmed |= Mc(off) != 0;
    if (!programmed) {
      const uint32_t regs[][2] = {{0x5000, Ddr4 | 8u << 12}, {0x5004, 0}, {0x5008, 0}, {0x500C, 8}, {0x5010, 8}};
      for (const auto &r : regs) boot_.machine->Poke(sim::Space::Mmio, sim::kMcRegisterBase + r[0], 4, r[1]);
    }
  }
  uint64_t Mc(uint32_t off) { return boot_.machine->Peek(sim::Space::Mmio, sim::kMcRegisterBase + off, 4); }
  uint64_t Hb(uint32_t reg) {
    return boot_.machine->Peek(sim::Space::Pci, sim::PciConfigAddress(0, 0, 0, reg), 4) |
           boot_.machine->Peek(sim::Space::Pci, sim::PciConfigAddress(0, 0, 0, reg + 4), 4) << 32;
  }

  sim::BootResult boot_;
  std::unique_ptr<sim::MachineScope> scope_;
  Operations ops_;
};

TEST_F(TranslateAfterBoot, ExportedOperationsUseTheProgrammedMap) {
  const uint64_t tolud = Hb(0xBC) & 0xFFF00000u;
  const uint64_t tom = Hb(0xA0) & 0x7FFFF00000ull;
  const uint64_t remapBase = Hb(0x90) & 0x7FFFF00000ull;
  const uint64_t remapLimit = (Hb(0x98) & 0x7FFFF00000ull) | 0xFFFFF;
  ASSERT_EQ(tom, 16 * kGb);
  ASSERT_LT(remapBase, remapLimit) << "the boot enabled the remap window";
  ASSERT_EQ(remapLimit - remapBase + 1, 4 * kGb - tolud);

  // The window shows the memory behind the hole; the hole's own addresses fail.
  struct {
    uint64_t window, below;
  } cases[] = {{remapBase, tolud}, {remapBase + 0x12345678, tolud + 0x12345678}, {remapLimit - 7, 4 * kGb - 8}};
  for (const auto &c : cases) {
    DimmAddress inWindow{}, dram{};
    EXPECT_EQ(ops_.toDimm(c.window, &inWindow), EFI_SUCCESS);
    EXPECT_EQ(ops_.toDimm(c.below, &dram), EFI_UNSUPPORTED) << std::hex << c.below;
    // The hole address's DRAM cell is reached through the window.
    UINT64 back = 0;
    EXPECT_EQ(ops_.toSystem(&inWindow, &back), EFI_SUCCESS);
    EXPECT_EQ(back, c.window) << Describe(inWindow);
  }
  DimmAddress out{};
  EXPECT_EQ(ops_.toDimm(remapLimit + 1, &out), EFI_UNSUPPORTED);
  EXPECT_EQ(ops_.toDimm(tom + 8 * kGb, &out), EFI_UNSUPPORTED);

  std::vector<std::pair<uint64_t, uint64_t>> ranges{{0, tolud}, {4 * kGb, tom}, {remapBase, remapLimit + 1}};
  int channels[2] = {0, 0};
  for (uint64_t a : SampleAddresses(ranges, 400, 11)) {
    DimmAddress d{};
    d.Controller = 0xEE;
    ASSERT_EQ(ops_.toDimm(a, &d), EFI_SUCCESS) << std::hex << a;
    EXPECT_EQ(d.Controller, 0);
    EXPECT_EQ(d.Dimm, 0);  // one DIMM per channel, in slot 0
    channels[d.Channel & 1]++;
    UINT64 back = 0;
    ASSERT_EQ(ops_.toSystem(&d, &back), EFI_SUCCESS) << Describe(d);
    EXPECT_EQ(back, a) << Describe(d);
  }
  EXPECT_GT(channels[0], 0);
  EXPECT_GT(channels[1], 0);
}

TEST_F(TranslateAfterBoot, DisabledBaseRegistersFailWithoutTouchingTheOutput) {
  for (uint32_t reg : {0x48u, 0x60u}) {
    const uint64_t keep = boot_.machine->Peek(sim::Space::Pci, sim::PciConfigAddress(0, 0, 0, reg), 4);
    boot_.machine->Poke(sim::Space::Pci, sim::PciConfigAddress(0, 0, 0, reg), 4, keep & ~1ull);
    DimmAddress d;
    std::memset(&d, 0xA5, sizeof(d));
    EXPECT_EQ(ops_.toDimm(0x1000, &d), EFI_UNSUPPORTED) << std::hex << reg;
    EXPECT_EQ(d.Controller, 0xA5);
    DimmAddress in{};
    UINT64 out = 0xFEEDull;
    EXPECT_EQ(ops_.toSystem(&in, &out), EFI_UNSUPPORTED);
    EXPECT_EQ(out, 0xFEEDull);
    boot_.machine->Poke(sim::Space::Pci, sim::PciConfigAddress(0, 0, 0, reg), 4, keep);
  }
  DimmAddress d{};
  EXPECT_EQ(ops_.toDimm(0x1000, &d), EFI_SUCCESS);
  EXPECT_EQ(ops_.toDimm(0x1000, nullptr), EFI_INVALID_PARAMETER);
  UINT64 out = 0;
  EXPECT_EQ(ops_.toSystem(nullptr, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ops_.toSystem(&d, nullptr), EFI_INVALID_PARAMETER);
}

// ---- Decode registers set directly -------------------------------------------------------------

class TranslateRegisters : public ::testing::Test {
 protected:
  void Apply(const Config &c) { ApplyConfig(board_, c); }
  EFI_STATUS ToDimm(uint64_t a, DimmAddress *d) { return TranslateSystemAddress(a, d); }
  EFI_STATUS ToSystem(const DimmAddress &d, UINT64 *a) { return TranslateDimmAddress(&d, a); }

  // Every sampled DRAM address decodes and encodes back; every sampled cell encodes to
  // a DRAM address that decodes back to it.
  void CheckRoundTrips(const Config &c) {
    SCOPED_TRACE(c.name);
    Apply(c);
    int dimmsSeen[2][2] = {};
    for (uint64_t a : SampleAddresses(c.DramRanges(), 300, 7)) {
      DimmAddress d{};
      ASSERT_EQ(ToDimm(a, &d), EFI_SUCCESS) << std::hex << a;
      dimmsSeen[d.Channel & 1][d.Dimm & 1]++;
      UINT64 back = 0;
      ASSERT_EQ(ToSystem(d, &back), EFI_SUCCESS) << std::hex << a << " " << Describe(d);
      ASSERT_EQ(back, a) << Describe(d);
    }
    for (int ch = 0; ch < 2; ch++) {
      for (int logical = 0; logical < 2; logical++) {
        if (c.dimms[ch][logical].gb == 0) continue;
        const int physical = logical ^ (c.control[ch].largeInSlot1 ? 1 : 0);
        EXPECT_GT(dimmsSeen[ch][physical], 0) << "channel " << ch << " DIMM " << physical << " never hit";
      }
    }
    for (const DimmAddress &cell : SampleCells(c, 150, 3)) {
      UINT64 a = 0;
      ASSERT_EQ(ToSystem(cell, &a), EFI_SUCCESS) << Describe(cell);
      DimmAddress d{};
      ASSERT_EQ(ToDimm(a, &d), EFI_SUCCESS) << std::hex << a << " from " << Describe(cell);
      ASSERT_TRUE(SameCell(d, cell)) << Describe(cell) << " -> 0x" << std::hex << a << " -> " << Describe(d);
    }
  }

  mctest::McBoard board_;
};

Config Make(std::string name, uint32_t type, DimmShape l, DimmShape s = {}, ControlShape control = {}) {
  Config c;
  c.name = std::move(name);
  c.type = type;
  for (int ch = 0; ch < 2; ch++) {
    c.dimms[ch][0] = l;
    c.dimms[ch][1] = s;
    c.control[ch] = control;
  }
  return c;
}

std::vector<Config> RoundTripConfigs() {
  const ControlShape plain{.rankInterleave = false, .enhanced = false};
  const ControlShape rankOnly{.enhanced = false};
  std::vector<Config> v;
  v.push_back(Make("DDR4 1 DIMM x8 single-rank", Ddr4, {8, X8}));
  v.push_back(Make("DDR4 1 DIMM x8 dual-rank, rank interleave only", Ddr4, {16, X8, true}, {}, rankOnly));
  v.push_back(Make("DDR4 1 DIMM x16 dual-rank", Ddr4, {8, X16, true}));
  v.push_back(Make("DDR4 1 DIMM, no interleave", Ddr4, {8, X8, true}, {}, plain));
  v.push_back(Make("DDR4 2 DIMMs x8 dual+single", Ddr4, {8, X8, true}, {4, X8}));
  v.push_back(Make("DDR4 2 DIMMs x8 dual+dual", Ddr4, {8, X8, true}, {8, X8, true}));
  v.push_back(Make("DDR4 2 DIMMs x8 single+single", Ddr4, {8, X8}, {4, X8}));
  v.push_back(Make("DDR4 2 DIMMs x16 dual+single", Ddr4, {8, X16, true}, {4, X16}));
  v.push_back(Make("DDR4 2 DIMMs x8+x16 single", Ddr4, {8, X8}, {4, X16}));
  v.push_back(Make("DDR4 2 DIMMs x16 dual + x8 single", Ddr4, {16, X16, true}, {8, X8}));
  v.push_back(Make("DDR4 2 DIMMs x8 dual + x16 dual", Ddr4, {16, X8, true}, {8, X16, true}));
  v.push_back(Make("DDR4 2 DIMMs stacked (no rank interleave)", Ddr4, {8, X8, true}, {4, X8}, plain));
  v.push_back(Make("DDR3 1 DIMM dual-rank", Ddr3, {4, X8, true}));
  v.push_back(Make("DDR3 2 DIMMs dual+dual", Ddr3, {4, X8, true}, {4, X8, true}));
  v.push_back(Make("DDR3 2 DIMMs dual+single", Ddr3, {4, X8, true}, {2, X8}));
  v.push_back(Make("DDR3 2 DIMMs single+dual (S dual)", Ddr3, {4, X8}, {4, X8, true}));
  v.push_back(Make("DDR3 1 DIMM wide-page dual-rank", Ddr3, {16, X8, true, true}));
  v.push_back(Make("DDR3 2 DIMMs wide-page dual+dual", Ddr3, {16, X8, true, true}, {16, X8, true, true}));
  v.push_back(Make("DDR3 2 DIMMs, wide-page L dual + single", Ddr3, {16, X8, true, true}, {4, X8}));
  v.push_back(Make("DDR3 2 DIMMs, wide-page single L + dual", Ddr3, {8, X8, false, true}, {4, X8, true}));
  v.push_back(Make("DDR3 2 DIMMs no interleave, dual top-bit rank", Ddr3, {4, X8, true}, {2, X8}, plain));
  v.push_back(Make("LPDDR3 x32 dual-rank", Lpddr3, {2, X32, true}));
  v.push_back(Make("LPDDR3 x16 single-rank", Lpddr3, {2, X16}));
  v.push_back(Make("LPDDR3 no interleave x32", Lpddr3, {2, X32}, {}, plain));
  v.push_back(Make("LPDDR3 no interleave x16", Lpddr3, {4, X16}, {}, plain));

  Config c = Make("DDR4 1 DIMM, hash low bit 1", Ddr4, {8, X8, true});
  c.hash = Hash(1, {7, 9, 12, 14, 17, 19});
  v.push_back(c);
  c = Make("DDR4 2 DIMMs, hash low bit 0", Ddr4, {8, X8, true}, {4, X8});
  c.hash = Hash(0, {6, 8, 11, 13, 16, 18});
  v.push_back(c);
  c = Make("DDR3 2 DIMMs, hash low bit 3", Ddr3, {4, X8, true}, {4, X8, true});
  c.hash = Hash(3, {10, 11, 15});
  v.push_back(c);
  c = Make("DDR4 unequal channels", Ddr4, {8, X8, true}, {4, X8});
  c.dimms[1][1] = {};  // channel 1: 8 GB, channel 0: 12 GB
  c.hash = Hash(2, {9, 13});
  v.push_back(c);
  c = Make("DDR4 channel 1 larger, DIMM L in slot 1", Ddr4, {4, X8});
  c.dimms[1][0] = {8, X8, true};
  c.dimms[1][1] = {4, X8};
  c.control[1].largeInSlot1 = true;
  v.push_back(c);
  c = Make("DDR4 stacked channels", Ddr4, {8, X8, true});
  c.stacked = true;
  v.push_back(c);
  c = Make("DDR4 stacked channels, inverted", Ddr4, {4, X8}, {4, X8});
  c.stacked = true;
  c.stackInvert = true;
  v.push_back(c);
  // Stacked with the larger channel on top, its lines reaching the boundary bit.
  c = Make("DDR4 stacked, inverted, unequal", Ddr4, {4, X8});
  c.dimms[1][0] = {8, X8, true};
  c.stacked = true;
  c.stackInvert = true;
  v.push_back(c);
  c = Make("DDR4 stacked, unequal, larger channel at the bottom", Ddr4, {4, X8});
  c.dimms[1][0] = {8, X8, true};
  c.stacked = true;
  v.push_back(c);
  // Geometries whose column and row widths the map row decides.
  v.push_back(Make("LPDDR3 x16 1 GB per rank", Lpddr3, {2, X16, true}));
  v.push_back(Make("LPDDR3 x32 512 MB per rank", Lpddr3, {1, X32, true}));
  v.push_back(Make("DDR3 wide-page x8 4 GB per rank", Ddr3, {8, X8, true, true}, {}, plain));
  v.push_back(Make("DDR3 wide-page L with a plain S", Ddr3, {8, X8, false, true}, {4, X8}));
  v.push_back(Make("DDR3 plain single-rank L with a wide-page dual S", Ddr3, {4, X8}, {4, X8, true, true}));
  c = Make("DDR4 below 4 GB, no remap", Ddr4, {1, X16});
  v.push_back(c);
  c = Make("DDR4 remap off", Ddr4, {4, X8});
  c.remap = false;
  v.push_back(c);
  return v;
}

TEST_F(TranslateRegisters, RoundTripsInEveryMode) {
  for (const Config &c : RoundTripConfigs()) CheckRoundTrips(c);
}

// The hole, the remap shadow and addresses beyond the DIMMs or the top of memory.
TEST_F(TranslateRegisters, AddressesOutsideDramFail) {
  struct Case {
    const char *what;
    Config config;
    uint64_t address;
  };
  Config remapped = Make("8 + 8 GB, remap", Ddr4, {8, X8});
  Config plain = remapped;
  plain.remap = false;
  // Without the window, so that the top of memory is not the window's start.
  Config stacked = plain;
  stacked.stacked = true;
  Config unequal = plain;
  unequal.dimms[0][1] = {4, X8};  // 12 + 8 GB
  Config over = unequal;          // the top of memory over both channels' sum
  over.tomOverride = 24 * kGb;
  const Case cases[] = {
      {"shadow of the window", remapped, 3 * kGb},
      {"end of the shadow", remapped, 4 * kGb - 8},
      {"above the window", remapped, 17 * kGb},
      {"stacked, at the top of memory", stacked, 16 * kGb},
      {"channel-L-only region at the top of memory", unequal, 20 * kGb},
      {"beyond both DIMMs of channel L", over, 21 * kGb},
  };
  for (const Case &c : cases) {
    ApplyConfig(board_, c.config);
    DimmAddress d{};
    EXPECT_EQ(ToDimm(c.address, &d), EFI_UNSUPPORTED) << c.what;
  }
  // Without the window the same hole address is ordinary DRAM.
  ApplyConfig(board_, plain);
  DimmAddress d{};
  EXPECT_EQ(ToDimm(3 * kGb, &d), EFI_SUCCESS);
}

TEST_F(TranslateRegisters, ChannelHashIsTheParityOfTheMaskedBitsIncludingTheLowBit) {
  // Single-rank x8 DDR4, rank interleave without XOR: code 20, where line bit 0 is the
  // bank-group bit 0 and line bits 1.. are the columns.
  Config c = Make("hash", Ddr4, {8, X8}, {}, ControlShape{.enhanced = false});
  c.hash = Hash(2, {7, 10});  // channel bit at system bit 8
  ApplyConfig(board_, c);
  struct Case {
    uint64_t address;
    uint8_t channel;
    uint8_t bankGroup0;  // the former line bit 0, kept in place of line bit 2 before the shift
    uint16_t column;
  };
  // Line bits 0, 1, 2 and 4 are address bits 6, 7, 8 and 10; the mask covers line bits
  // 1, 2 and 4. After the shift former line bit 1 is BG0, former bit 2 (now holding
  // former bit 0) is column bit 3 and former bit 4 is column bit 5.
  const Case cases[] = {
      {0x000, 0, 0, 0x0},
      {0x100, 1, 0, 0x0},  // bit 8 alone: parity 1; line bit 2 := bit 0 (0)
      {0x080, 1, 1, 0x0},  // bit 7 alone: channel 1, BG0 from line bit 1
      {0x180, 0, 1, 0x0},  // bits 7 and 8: parity 0
      {0x040, 0, 0, 0x8},  // bit 6 (line bit 0): not in the mask; moves to line bit 2 -> column bit 3
      {0x440, 1, 0, 0x28},  // plus bit 10: in the mask, and column bit 5
      {0x028, 0, 0, 0x5},  // bits 5 and 3: column bits 2 and 0
  };
  for (const Case &k : cases) {
    DimmAddress d{};
    ASSERT_EQ(ToDimm(k.address, &d), EFI_SUCCESS) << std::hex << k.address;
    EXPECT_EQ(d.Channel, k.channel) << std::hex << k.address;
    EXPECT_EQ(d.BankGroup & 1, k.bankGroup0) << std::hex << k.address;
    EXPECT_EQ(d.Column, k.column) << std::hex << k.address;
    UINT64 back = 0;
    EXPECT_EQ(ToSystem(d, &back), EFI_SUCCESS);
    EXPECT_EQ(back, k.address);
  }
}

TEST_F(TranslateRegisters, SingleDimmLandsOnDimmLAndTheSlotBitNamesIt) {
  Config c = Make("one DIMM in slot 1", Ddr4, {8, X8, true}, {}, ControlShape{.largeInSlot1 = true});
  ApplyConfig(board_, c);
  for (uint64_t a : SampleAddresses(c.DramRanges(), 100, 5)) {
    DimmAddress d{};
    ASSERT_EQ(ToDimm(a, &d), EFI_SUCCESS) << std::hex << a;
    EXPECT_EQ(d.Dimm, 1);
  }
  // Slot 0 is empty: encoding a cell there is refused.
  DimmAddress empty{};
  UINT64 out = 0x1234;
  EXPECT_EQ(ToSystem(empty, &out), EFI_UNSUPPORTED);
  EXPECT_EQ(out, 0x1234u);
}

TEST_F(TranslateRegisters, TwoRankDimmWithoutRankInterleave) {
  const ControlShape plain{.rankInterleave = false, .enhanced = false};
  // 6 GB is not a power of two: there is no top bit to carry the rank.
  Config six = Make("6 GB dual", Ddr3, {6, X8, true}, {}, plain);
  six.dimms[1][0] = {};
  ApplyConfig(board_, six);
  DimmAddress d{};
  EXPECT_EQ(ToDimm(0x1000, &d), EFI_UNSUPPORTED);

  // Rank 1 is the upper half of the DIMM. Channel 1 empty: channel 0 is not interleaved.
  Config four = Make("4 GB dual", Ddr3, {4, X8, true}, {}, plain);
  four.dimms[1][0] = {};
  ApplyConfig(board_, four);
  DimmAddress cell{};
  UINT64 rank0 = 0, rank1 = 0;
  ASSERT_EQ(ToSystem(cell, &rank0), EFI_SUCCESS);
  cell.Rank = 1;
  ASSERT_EQ(ToSystem(cell, &rank1), EFI_SUCCESS);
  EXPECT_EQ(rank0, 0u);
  EXPECT_EQ(rank1, 2 * kGb);  // below the hole, so no window applies
  ASSERT_EQ(ToDimm(2 * kGb + 0x40, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Rank, 1);
}

TEST_F(TranslateRegisters, EncodeValidatesEveryField) {
  // Each channel: DDR4 x8 dual-rank 8 GB (slot 0) with a single-rank 4 GB x16 DIMM
  // (slot 1). The DDR3 bank-group limit is checked in the test below.
  Config c = Make("validation", Ddr4, {8, X8, true}, {4, X16});
  ApplyConfig(board_, c);
  auto cell = [](auto edit) {
    DimmAddress a{};
    edit(a);
    return a;
  };
  struct Case {
    const char *what;
    DimmAddress cell;
    bool ok;
  };
  const Case cases[] = {
      {"valid", cell([](DimmAddress &) {}), true},
      {"channel 2", cell([](DimmAddress &a) { a.Channel = 2; }), false},
      {"DIMM 2", cell([](DimmAddress &a) { a.Dimm = 2; }), false},
      {"rank 2", cell([](DimmAddress &a) { a.Rank = 2; }), false},
      {"rank 1 on a single-rank DIMM", cell([](DimmAddress &a) { a.Dimm = 1, a.Rank = 1; }), false},
      {"x8 bank group 3", cell([](DimmAddress &a) { a.BankGroup = 3; }), true},
      {"x8 bank group 4", cell([](DimmAddress &a) { a.BankGroup = 4; }), false},
      {"x16 bank group 1", cell([](DimmAddress &a) { a.Dimm = 1, a.BankGroup = 1; }), true},
      {"x16 bank group 2", cell([](DimmAddress &a) { a.Dimm = 1, a.BankGroup = 2; }), false},
      {"bank 7", cell([](DimmAddress &a) { a.Bank = 7; }), true},
      {"bank 8", cell([](DimmAddress &a) { a.Bank = 8; }), false},
      {"last row", cell([](DimmAddress &a) { a.Row = 0x7FFF; }), true},  // 4 GB per rank, 16 banks: 2^15 rows
      {"row beyond", cell([](DimmAddress &a) { a.Row = 0x8000; }), false},
      {"x16 last row", cell([](DimmAddress &a) { a.Dimm = 1, a.Row = 0xFFFF; }), true},  // 8 banks: 2^16 rows
      {"x16 row beyond", cell([](DimmAddress &a) { a.Dimm = 1, a.Row = 0x10000; }), false},
      {"last column", cell([](DimmAddress &a) { a.Column = 0x3FF; }), true},
      {"column beyond", cell([](DimmAddress &a) { a.Column = 0x400; }), false},
  };
  for (const Case &k : cases) {
    UINT64 out = 0xABCDull;
    const EFI_STATUS s = ToSystem(k.cell, &out);
    EXPECT_EQ(s, k.ok ? EFI_SUCCESS : EFI_UNSUPPORTED) << k.what;
    if (!k.ok) {
      EXPECT_EQ(out, 0xABCDull) << k.what << ": output written";
    }
  }
  // Controller is not read.
  DimmAddress other{};
  other.Controller = 7;
  UINT64 out = 0;
  EXPECT_EQ(ToSystem(other, &out), EFI_SUCCESS);
}

TEST_F(TranslateRegisters, Ddr3ThirdBankBitTravelsInBankGroup) {
  Config c = Make("DDR3", Ddr3, {4, X8, true}, {4, X8, true});
  ApplyConfig(board_, c);
  DimmAddress cell{};
  cell.Row = 0x123;
  cell.Column = 0x2A;
  UINT64 base = 0, withBit2 = 0;
  cell.Bank = 1;
  ASSERT_EQ(ToSystem(cell, &base), EFI_SUCCESS);
  cell.Bank = 5;  // passes validation, bit 2 is not placed
  ASSERT_EQ(ToSystem(cell, &withBit2), EFI_SUCCESS);
  EXPECT_EQ(withBit2, base);
  cell.Bank = 1;
  cell.BankGroup = 2;  // DDR3 has one more bank bit only
  UINT64 out = 0;
  EXPECT_EQ(ToSystem(cell, &out), EFI_UNSUPPORTED);
  cell.BankGroup = 1;
  ASSERT_EQ(ToSystem(cell, &out), EFI_SUCCESS);
  DimmAddress d{};
  ASSERT_EQ(ToDimm(out, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BankGroup, 1);
  EXPECT_EQ(d.Bank, 1);
}

TEST_F(TranslateRegisters, ChannelSAddressBeyondItsSizeGoesToTheChannelLOnlyRegion) {
  // The channel map says channel S (channel 1) holds 2 GB, its geometry a 4 GB DIMM.
  Config c = Make("mismatch", Ddr4, {8, X8});
  c.dimms[1][0] = {4, X8};
  ApplyConfig(board_, c);
  board_.mc().Set(0x5000, 4, Ddr4 | 2u << 12);
  DimmAddress cell{};
  cell.Channel = 1;
  cell.Row = 0x4000;  // code 20: row bit 14 is line bit 25, 2 GB into the DIMM
  UINT64 out = 0;
  ASSERT_EQ(ToSystem(cell, &out), EFI_SUCCESS);
  // Line 2^25 is at S (2 GB = 2^25 lines): L + S, not interleaved.
  EXPECT_EQ(out, ((1ull << 25) + (1ull << 25)) << 6);
}

// Stacked and inverted with channel 0 (4 GB) below the larger channel 1 (8 GB): channel
// 1's lines reach the boundary bit, so its base is added, not OR-ed in.
TEST_F(TranslateRegisters, StackedUpperChannelLargerThanTheBoundary) {
  Config c = Make("stacked, inverted, unequal", Ddr4, {4, X8});
  c.dimms[1][0] = {8, X8, true};
  c.stacked = true;
  c.stackInvert = true;
  ASSERT_EQ(c.ChannelMap(), 0x02004310u);
  ASSERT_EQ(c.Tom(), 12 * kGb);
  ApplyConfig(board_, c);
  DimmAddress d{};
  ASSERT_EQ(ToDimm(0x2FFFFFFF8ull, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Channel, 1);
  EXPECT_EQ(d.Row, 0x7FFFu);
  EXPECT_EQ(d.Column, 0x3FF);
  UINT64 back = 0;
  ASSERT_EQ(ToSystem(d, &back), EFI_SUCCESS);
  EXPECT_EQ(back, 0x2FFFFFFF8ull);
}

TEST_F(TranslateRegisters, TopOfMemoryItselfStillEncodes) {
  // Channel 0 alone (channel S empty), 4 GB, the top of memory at 2 GB.
  Config c = Make("short top", Ddr4, {4, X16}, {}, ControlShape{.rankInterleave = false, .enhanced = false});
  c.dimms[1][0] = {};
  c.tomOverride = 2 * kGb;
  ApplyConfig(board_, c);
  // Code 41: row bit j is line bit 10 + j, so row 2^15 is line 2^25, exactly 2 GB.
  DimmAddress cell{};
  cell.Row = 1u << 15;
  UINT64 out = 0;
  EXPECT_EQ(ToSystem(cell, &out), EFI_SUCCESS);
  EXPECT_EQ(out, 2 * kGb);
  cell.Column = 1;  // address bits 5:3 do not count against the top
  EXPECT_EQ(ToSystem(cell, &out), EFI_SUCCESS);
  cell.Column = 0;
  cell.BankGroup = 1;  // line bit 0: the next line
  out = 0;
  EXPECT_EQ(ToSystem(cell, &out), EFI_UNSUPPORTED);
  EXPECT_EQ(out, 2 * kGb + 0x40) << "the computed address is written before the check";
}

TEST_F(TranslateRegisters, ThreeQuarterDensityRowsFail) {
  // LPDDR3 4 GB dual-rank x32 on each channel, memory three quarters of the 8 GB.
  Config c = Make("3/4", Lpddr3, {4, X32, true});
  c.tomOverride = 6 * kGb;
  c.remap = false;
  ApplyConfig(board_, c);
  DimmAddress cell{};
  cell.Row = 0x6000;
  UINT64 a = 0;
  ASSERT_EQ(ToSystem(cell, &a), EFI_SUCCESS);
  DimmAddress d{};
  EXPECT_EQ(ToDimm(a, &d), EFI_UNSUPPORTED) << std::hex << a;
  cell.Row = 0x4000;
  ASSERT_EQ(ToSystem(cell, &a), EFI_SUCCESS);
  EXPECT_EQ(ToDimm(a, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Row, 0x4000u);
  // Without the density match the same row is ordinary.
  c.tomOverride = 8 * kGb;
  ApplyConfig(board_, c);
  cell.Row = 0x6000;
  ASSERT_EQ(ToSystem(cell, &a), EFI_SUCCESS);
  EXPECT_EQ(ToDimm(a, &d), EFI_SUCCESS);
}

TEST_F(TranslateRegisters, HighOrderRankModeRoundTripsRankRowAndBank) {
  // DDR3 dual-rank DIMM, rank bit 14 + 2, one channel only; both directions place the
  // bank at line bits 9:7 (XOR 12:10) and the rank above the row's bit 6.
  for (bool enhanced : {false, true}) {
    Config c = Make("high rank", Ddr3, {4, X8, true}, {},
                    ControlShape{.rankInterleave = false, .enhanced = enhanced, .highRank = true, .highRankShift = 2});
    c.dimms[1][0] = {};
    ApplyConfig(board_, c);
    std::mt19937 rng(9);
    for (int i = 0; i < 200; i++) {
      DimmAddress cell{};
      cell.Rank = uint8_t(rng() & 1);
      cell.Bank = uint8_t(rng() & 7);
      cell.Row = rng() & 0x7FFF;
      cell.Column = uint16_t(rng() & 7);  // only the bits inside the line are placed
      UINT64 a = 0;
      ASSERT_EQ(ToSystem(cell, &a), EFI_SUCCESS) << Describe(cell);
      DimmAddress d{};
      ASSERT_EQ(ToDimm(a, &d), EFI_SUCCESS) << std::hex << a;
      EXPECT_EQ(d.Rank, cell.Rank);
      EXPECT_EQ(d.Bank, cell.Bank);
      EXPECT_EQ(d.BankGroup, 0);
      EXPECT_EQ(d.Row, cell.Row);
      EXPECT_EQ(d.Column, cell.Column);
    }
  }
}

// ---- The round trip as a property over generated configurations -----------------------------

// The workers on the register values of one configuration.
struct Workers {
  explicit Workers(const Config &c) : snapshot(SnapshotOf(c)) { BuildTranslationPrimitives(&primitives); }
  bool Decode(uint64_t a, DimmAddress *d) const {
    UINT16 ch = 0, dimm = 0, rank = 0, bg = 0, bank = 0, column = 0;
    UINT32 row = 0;
    const bool ok = DecodeSystemAddress(&primitives, snapshot, a, &ch, &dimm, &rank, &bg, &bank, &row, &column) != 0;
    *d = DimmAddress{0, uint8_t(ch), uint8_t(dimm), uint8_t(rank), uint8_t(bg), uint8_t(bank), column, row};
    return ok;
  }
  bool Encode(const DimmAddress &d, uint64_t *a) const {
    UINT64 out = *a;
    const bool ok = EncodeDimmAddress(&primitives, snapshot, d.Channel, d.Dimm, d.Rank, d.BankGroup, d.Bank, d.Row,
                                      d.Column, &out) != 0;
    *a = out;
    return ok;
  }
  TranslationPrimitives primitives;
  TranslationSnapshot snapshot;
};

// One random DIMM the map tables can address: a power-of-two rank no larger than the
// bank, row and column bits of its type and width reach.
DimmShape RandomDimm(std::mt19937 &rng, uint32_t type, uint32_t maxGb) {
  DimmShape d;
  const uint32_t widths[3][2] = {{X8, X16}, {X8, X16}, {X16, X32}};
  d.width = widths[type][rng() % 2];
  d.wide = type == Ddr3 && rng() % 2 == 0;  // takes effect with x8 only
  d.dual = maxGb >= 2 && rng() % 2 == 0;
  uint32_t maxRankLog2;
  if (type == Ddr4) maxRankLog2 = d.width == X8 ? 4 : 3;
  else if (type == Ddr3) maxRankLog2 = d.width == X8 && d.wide ? 3 : 2;
  else maxRankLog2 = d.width == X16 ? 2 : 1;
  do {
    d.gb = (1u << (rng() % (maxRankLog2 + 1))) << (d.dual ? 1 : 0);
  } while (d.gb > maxGb);
  return d;
}

Config RandomConfig(std::mt19937 &rng, int index) {
  Config c;
  c.name = "generated " + std::to_string(index);
  c.type = rng() % 3;
  for (int ch = 0; ch < 2; ch++) {
    if (ch == 1 && rng() % 8 == 0) continue;  // channel 1 empty
    c.dimms[ch][0] = RandomDimm(rng, c.type, 64);
    // LPDDR3 is soldered down: one device set per channel.
    if (c.type != Lpddr3 && rng() % 2 == 0) c.dimms[ch][1] = RandomDimm(rng, c.type, c.dimms[ch][0].gb);
    c.control[ch] = ControlShape{.largeInSlot1 = rng() % 2 == 0,
                                 .rankInterleave = rng() % 3 != 0,
                                 .enhanced = rng() % 2 == 0};
  }
  const int bottomIfInverted = c.Large() ^ 1;
  const auto powerOfTwo = [](uint64_t v) { return v != 0 && (v & (v - 1)) == 0; };
  if (c.ChannelBytes(1) != 0 && rng() % 4 == 0) {
    c.stackInvert = rng() % 2 == 0;
    c.stacked = powerOfTwo(c.ChannelBytes(c.stackInvert ? bottomIfInverted : c.Large()));
  }
  if (!c.stacked && rng() % 2 == 0) {
    std::initializer_list<uint32_t> none{};
    c.hash = Hash(rng() % 4, none);
    for (uint32_t b = 6; b <= 19; b++)
      if (rng() % 3 == 0) c.hash |= 1u << b;
  }
  c.remap = rng() % 4 != 0;
  return c;
}

// The cells and addresses of a configuration all correspond one to one: every DRAM
// address (and each of its single-bit neighbours) decodes and encodes back to itself,
// so no two addresses share a cell; every cell the encoder accepts decodes back to it.
void CheckBijection(const Config &c, uint32_t seed) {
  SCOPED_TRACE(c.name + " map 0x" + [&] {
    char b[96];
    const TranslationSnapshot s = SnapshotOf(c);
    std::snprintf(b, sizeof b, "%x ctl %x/%x geo %x/%x hash %x", s.ChannelMap, s.DimmControl[0], s.DimmControl[1],
                  s.DimmGeometry[0], s.DimmGeometry[1], s.ChannelHash);
    return std::string(b);
  }());
  const Workers w(c);
  const auto ranges = c.DramRanges();
  const auto inDram = [&](uint64_t a) {
    for (const auto &[lo, hi] : ranges)
      if (a >= lo && a < hi) return true;
    return false;
  };
  std::vector<DimmAddress> decoded;
  for (uint64_t a : SampleAddresses(ranges, 12, seed)) {
    for (int bit = -1; bit < 40; bit++) {
      const uint64_t b = bit < 0 ? a : a ^ (1ull << bit);
      if (bit >= 0 && (bit < 3 || !inDram(b))) continue;
      DimmAddress d{};
      ASSERT_TRUE(w.Decode(b, &d)) << std::hex << "0x" << b;
      uint64_t back = 0;
      ASSERT_TRUE(w.Encode(d, &back)) << std::hex << "0x" << b << " -> " << Describe(d);
      ASSERT_EQ(back, b) << Describe(d);
      if (bit < 0) decoded.push_back(d);
    }
  }
  // Cells around the decoded ones, their fields moved past the geometry's edges.
  std::mt19937 rng(seed);
  size_t accepted = 0, tried = 0;
  for (const DimmAddress &d : decoded) {
    for (int i = 0; i < 8; i++) {
      DimmAddress cell = d;
      switch (rng() % 5) {
        case 0: cell.Row ^= 1u << (rng() % 18); break;
        case 1: cell.Column ^= uint16_t(1u << (rng() % 12)); break;
        case 2: cell.Bank = uint8_t(rng() % 4); break;
        case 3: cell.BankGroup = uint8_t(rng() % 4); break;
        default: cell.Rank ^= 1; break;
      }
      tried++;
      uint64_t a = 0;
      if (!w.Encode(cell, &a)) continue;
      accepted++;
      DimmAddress back{};
      ASSERT_TRUE(w.Decode(a, &back)) << Describe(cell) << " -> 0x" << std::hex << a;
      ASSERT_TRUE(SameCell(back, cell)) << Describe(cell) << " -> 0x" << std::hex << a << " -> " << Describe(back);
    }
  }
  EXPECT_GT(accepted * 4, tried) << "too few cells accepted to show anything";
}

TEST(TranslateProperty, EveryConfigurationIsOneToOne) {
  for (const Config &c : RoundTripConfigs()) CheckBijection(c, 11);
  std::mt19937 rng(2024);
  for (int i = 0; i < 400; i++) {
    const Config c = RandomConfig(rng, i);
    CheckBijection(c, 100 + i);
    //DBG if (::testing::Test::HasFatalFailure()) return;
  }
}

// High-order rank mode takes the rank from one high line bit. It is no inverse of the
// encoding (the Parts leave its columns unplaced), but no two addresses may share a cell.
void CheckHighRankDistinct(const Config &c, uint32_t seed) {
  SCOPED_TRACE(c.name);
  const Workers w(c);
  const auto ranges = c.DramRanges();
  std::map<std::tuple<int, int, int, int, int, uint32_t, int>, uint64_t> seen;
  for (uint64_t a : SampleAddresses(ranges, 40, seed)) {
    for (int bit = -1; bit < 40; bit++) {
      const uint64_t b = bit < 0 ? a : a ^ (1ull << bit);
      bool dram = false;
      for (const auto &[lo, hi] : ranges) dram |= b >= lo && b < hi;
      if (bit >= 0 && (bit < 3 || !dram)) continue;
      DimmAddress d{};
      ASSERT_TRUE(w.Decode(b, &d)) << std::hex << "0x" << b;
      EXPECT_LE(d.Bank, 7);
      const auto key = std::make_tuple(d.Channel, d.Dimm, d.Rank, d.BankGroup, d.Bank, d.Row, d.Column);
      const auto [at, fresh] = seen.emplace(key, b);
      ASSERT_TRUE(fresh || at->second == b)
          << std::hex << "0x" << b << " and 0x" << at->second << " share " << Describe(d);
    }
  }
}

TEST(TranslateProperty, HighOrderRankModeKeepsEveryCellToOneAddress) {
  for (uint32_t type : {Ddr3, Lpddr3}) {
    for (const bool ri : {false, true}) {
      for (const bool x : {false, true}) {
        for (const uint32_t shift : {0u, 3u, 6u}) {
          const DimmShape dimm = type == Ddr3 ? DimmShape{8, X8, true, shift == 3} : DimmShape{4, X16, true};
          Config c = Make("high rank, type " + std::to_string(type) + " shift " + std::to_string(shift) +
                              (ri ? " RI" : "") + (x ? " X" : ""),
                          type, dimm, {},
                          ControlShape{.rankInterleave = ri, .enhanced = x, .highRank = true, .highRankShift = shift});
          CheckHighRankDistinct(c, shift + 7);
          c.dimms[1][0] = {};
          CheckHighRankDistinct(c, shift + 8);

        }
      }
    }
  }
}

// On DDR4 the mode would leave system-address bit 6 unread and banks above 3, beside a
// second DIMM its DIMM regions would overlap: refused in both directions.
TEST(TranslateProperty, HighOrderRankModeIsRefusedWhereItCannotBeOneToOne) {
  const Config c = Make("DDR4 high rank", Ddr4, {8, X8, true}, {},
                        ControlShape{.rankInterleave = false, .enhanced = false, .highRank = true, .highRankShift = 2});
  const Workers w(c);
  for (uint64_t a : SampleAddresses(c.DramRanges(), 20, 3)) {
    DimmAddress d{};
    EXPECT_FALSE(w.Decode(a, &d)) << std::hex << "0x" << a;
  }
  DimmAddress cell{};
  cell.Rank = 1;
  uint64_t out = 0x1234;
  EXPECT_FALSE(w.Encode(cell, &out));
  EXPECT_EQ(out, 0x1234u);
  // Beside a second DIMM the DIMM regions of the mode overlap: refused on every type.
  for (uint32_t type : {Ddr3, Ddr4}) {
    const Config two = Make("two DIMMs, high rank", type, {8, X8, true}, {4, X8, true},
                            ControlShape{.rankInterleave = false, .enhanced = false, .highRank = true});
    const Workers w2(two);
    for (uint64_t a : {0x1000ull, 0x100000000ull, 0x200000000ull}) EXPECT_FALSE(w2.Decode(a, &cell)) << std::hex << a;
    cell = DimmAddress{};
    EXPECT_FALSE(w2.Encode(cell, &out));
  }
  // Single-rank DIMMs alone in their channel are not in the mode.
  const Config single = Make("DDR4 high rank, single rank", Ddr4, {8, X8}, {},
                             ControlShape{.rankInterleave = false, .enhanced = false, .highRank = true});
  const Workers ws(single);
  DimmAddress d{};
  EXPECT_TRUE(ws.Decode(0x12345678, &d));
}

// ---- Map-code choice -------------------------------------------------------------------------

TEST(TranslateMapCode, SelectionRules) {
  struct Case {
    uint32_t type, dimms, ranks, lDual, wideX8, lWide, lWidth, sameWidth, ri, interleaved, code;
  };
  const Case cases[] = {
      {Ddr4, 2, 2, 0, 0, 0, 8, 1, 0, 1, 40},   // no rank interleave
      {Ddr3, 2, 2, 0, 0, 0, 8, 1, 0, 0, 42},
      {Lpddr3, 1, 1, 0, 0, 0, 32, 1, 0, 1, 48},
      {3, 1, 1, 0, 0, 0, 32, 1, 0, 1, 48},
      // Three ranks: which DIMM is dual-rank picks the non-interleaved code.
      {Ddr3, 2, 3, 1, 0, 0, 8, 1, 1, 0, 2},
      {Ddr3, 2, 3, 0, 0, 0, 8, 1, 1, 0, 0},
      {Ddr3, 2, 3, 1, 0, 0, 8, 1, 1, 1, 4},
      {Ddr3, 2, 3, 1, 2, 1, 8, 1, 1, 0, 8},
      {Ddr3, 2, 3, 0, 2, 1, 8, 1, 1, 0, 6},
      {Ddr3, 2, 3, 1, 1, 1, 8, 1, 1, 1, 18},
      {Ddr3, 2, 3, 1, 1, 0, 8, 1, 1, 0, 2},
      // One wide-page DIMM of two: above the interleave the code follows DIMM L's page.
      {Ddr3, 2, 3, 0, 1, 0, 8, 1, 1, 0, 0},
      {Ddr3, 2, 3, 0, 1, 0, 8, 1, 1, 1, 18},
      {Ddr3, 2, 3, 0, 1, 1, 8, 1, 1, 1, 16},
      {Ddr3, 2, 2, 0, 1, 0, 8, 1, 1, 0, 0},
      {Ddr3, 2, 2, 0, 1, 1, 8, 1, 1, 0, 6},
      {Ddr3, 2, 2, 0, 1, 0, 8, 1, 1, 1, 12},
      {Ddr3, 2, 4, 1, 1, 0, 8, 1, 1, 0, 2},
      {Ddr3, 2, 4, 1, 1, 1, 8, 1, 1, 0, 8},
      {Ddr4, 2, 3, 1, 0, 0, 8, 1, 1, 0, 22},
      {Ddr4, 2, 3, 0, 0, 0, 8, 1, 1, 0, 20},
      {Ddr4, 2, 3, 1, 0, 0, 16, 1, 1, 0, 28},
      {Ddr4, 2, 3, 0, 0, 0, 16, 1, 1, 0, 26},
      {Ddr4, 2, 3, 1, 0, 0, 16, 0, 1, 1, 38},
      {Ddr4, 2, 3, 0, 0, 0, 8, 0, 1, 1, 38},
      {Ddr4, 2, 3, 0, 0, 0, 8, 0, 1, 0, 20},
      // Width 40 (field value 3) matches none of the width rules.
      {Ddr4, 1, 1, 0, 0, 0, 40, 1, 1, 1, 26},
      {Lpddr3, 1, 1, 0, 0, 0, 40, 1, 1, 1, 0},
      {Ddr4, 1, 3, 0, 0, 0, 8, 1, 1, 1, 0},  // uncovered: code 0
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SelectAddressMapCode(c.type, c.dimms, c.ranks, c.lDual, c.wideX8, c.lWide, c.lWidth, c.sameWidth, c.ri,
                                   c.interleaved),
              c.code)
        << "type " << c.type << " ranks " << c.ranks << " lDual " << c.lDual << " width " << c.lWidth;
  }
  EXPECT_EQ(DimmAWidthBits(3u << 8), 40u);
  EXPECT_EQ(DimmBWidthBits(3u << 24), 40u);
  // Rows 23/24 and 29/30 are the same map.
  EXPECT_EQ(std::memcmp(AddressBitMap[23] + 1, AddressBitMap[24] + 1, 34), 0);
  EXPECT_EQ(std::memcmp(AddressBitMap[29] + 1, AddressBitMap[30] + 1, 34), 0);
  for (uint32_t i = 0; i < MapCodeCount; i++) {
    EXPECT_EQ(AddressBitMap[i][0], i);
    EXPECT_EQ(AddressXorMap[i][0], i);
  }
}

}  // namespace
