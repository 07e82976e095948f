// The memory-map step on the simulated default board: channel sizes, the low-memory
// layout with graphics, SMM, protected-range and reserved-config carving, the remap
// window, the extra regions, the host-bridge and AuxMmioBase registers it writes, and
// the hole query.
#include <gtest/gtest.h>

#include <vector>

#include "mc_board.h"
#include "memory/config/memory_map.h"
#include "memory/core/step_table.h"
#include "memory/step.h"

namespace {

using mctest::McBoard;

// One memory-map scenario: the inputs the step reads.
struct MapInputs {
  // Case initialisers below use designated names, which C++ requires in declaration order, so
  // reordering these fields breaks them. With the defaults each channel gets one 4096 MB DIMM.
  UINT32 totalMb = 8192;  // split evenly over the two channels, one DIMM each
  UINT32 coprocessorMb = 0;
  UINT32 windowMb = 1024;
  UINT32 graphicsMb = 64;
  UINT32 tableMb = 8;
  UINT32 smmMb = 8;
  UINT32 protectedMb = 0;
  UINT32 reservedConfigMb = 0;
  bool remap = true;
  bool upperHalfReserved = false;
  UINT8 extraRegions = 0;
  UINT8 regionSizeA = 0;
  UINT8 regionSizeB = 0;
};

// GoogleTest builds a new fixture, and so a new board, for each TEST_F. Cases looped inside one
// test share the board, so settings, results and registers carry over unless the test resets them.
class MemoryMapTest : public ::testing::Test {
 protected:
  // Copies a scenario into the settings and results the step reads. It leaves other state alone:
  // the computed fields of MemoryMap, MapOption and the second DIMM slot keep what they had, so a
  // test that depends on those must set them itself.
  void Apply(const MapInputs &in) {
    MemInitSettings &s = board.settings();
    MemInitResults &r = board.results();
    for (int c = 0; c < 2; ++c) {
      r.ChannelStates[c].Status = SlotPresent;
      r.ChannelStates[c].Dimms[0].Status = SlotPresent;
      r.ChannelStates[c].Dimms[0].SizeMb = in.totalMb / 2;
    }
    // High enough not to clamp the 4096 MB per channel of the default scenario. A test needing
    // larger channels must raise it after Apply, since each Apply puts it back.
    r.ChannelSizeLimitMb = 32768;
    s.CoprocessorMemoryMb = in.coprocessorMb;
    s.HostBridgeWord54 = in.windowMb;
    s.SmmSizeMb = in.smmMb;
    s.ReservedRegionsMb = in.protectedMb;
    s.ReservedConfigMb = in.reservedConfigMb;
    s.AuxMmioBase = sim::kAuxMmioBase;
    // The option word is built from zero and stored whole, so a flag set by an earlier scenario
    // cannot leak into the next one.
    UINT32 options = 0;
    if (in.remap) options |= MC_OPTION_REMAP;
    if (in.upperHalfReserved) options |= MC_OPTION_UPPER_HALF_RESERVED;
    ConfigSetU32(s.Config, MC_OFFSET_OPTIONS, options);
    r.MemoryMap.GraphicsMemorySizeMb = in.graphicsMb;
    r.MemoryMap.GraphicsTableSizeMb = in.tableMb;
    r.ExtraRegions = in.extraRegions;
    r.RegionSizeA = in.regionSizeA;
    r.RegionSizeB = in.regionSizeB;
  }

  // Applies the inputs, then runs the step, and returns its status unchecked so that failing
  // scenarios can use it too.
  StepResult Run(const MapInputs &in) {
    Apply(in);
    // Empties the access log so that HostBridgeWrites and AuxWrites report this run alone, even
    // when a test runs the step several times.
    board.machine().ClearLog();
    return StepComputeMemoryMap(board.ctx());
  }

  const MemoryMap &map() { return board.results().MemoryMap; }
  uint32_t HostBridge(uint32_t reg) { return static_cast<uint32_t>(board.hw().hostBridge->Get(reg, 4)); }
  uint32_t Aux(uint32_t off) { return static_cast<uint32_t>(board.hw().aux->Get(off, 4)); }

  // Host-bridge (0:0.0) registers written, in order.
  std::vector<uint32_t> HostBridgeWrites() {
    std::vector<uint32_t> regs;
    // For 0:0.0 the logged PCI address is simply the register offset, below 0x1000, so the result
    // can be compared directly with offsets such as 0xA0.
    for (const sim::Access &a : board.machine().Find([](const sim::Access &a) {
           return a.space == sim::Space::Pci && a.dir == sim::Dir::Write && a.address < 0x1000;
         }))
      regs.push_back(a.address);
    return regs;
  }
  // Counts write accesses, not distinct registers, within the 4 KB starting at kAuxMmioBase. Two
  // writes to one register count twice.
  size_t AuxWrites() {
    return board.machine()
        .Find([](const sim::Access &a) {
          return a.space == sim::Space::Mmio && a.dir == sim::Dir::Write && a.address >= sim::kAuxMmioBase &&
                 a.address < sim::kAuxMmioBase + 0x1000;
        })
        .size();
  }

  McBoard board;
};

TEST_F(MemoryMapTest, StepTableEntrySevenIsTheMemoryMap) {
  // The table index is zero-based while StepId here is one higher, so entry 7 carries id 8.
  // Inserting or removing an entry ahead of it breaks this test.
  EXPECT_EQ(StepTable[7].Function, &StepComputeMemoryMap);
  EXPECT_EQ(StepTable[7].PostCode, 0xDD24);
  EXPECT_EQ(StepTable[7].StepId, 8);
}

// Calls SumChannelMemorySize directly, without the rest of the step, so the inputs are set by hand
// instead of through Apply.
TEST_F(MemoryMapTest, ChannelSizesCountPopulatedDimmsWithDensityAndLimit) {
  MemInitResults &r = board.results();
  r.ChannelStates[0].Status = SlotPresent;
  r.ChannelStates[0].Dimms[0] = {};
  r.ChannelStates[0].Dimms[0].Status = SlotPresent;
  r.ChannelStates[0].Dimms[0].SizeMb = 4096;
  r.ChannelStates[0].Dimms[1].Status = SlotDisabled;  // not counted
  r.ChannelStates[0].Dimms[1].SizeMb = 2048;
  r.ChannelStates[1].Status = SlotDisabled;  // channel not populated: its DIMM is not counted
  r.ChannelStates[1].Dimms[0].Status = SlotPresent;
  r.ChannelStates[1].Dimms[0].SizeMb = 8192;
  r.ChannelSizeLimitMb = 32768;
  SumChannelMemorySize(board.ctx());
  // The unary plus hands the macro a temporary value instead of a reference to the field. It also
  // promotes UINT8 fields to int, so a failure prints a number and not a character.
  EXPECT_EQ(+r.ChannelStates[0].SizeMb, 4096u);
  EXPECT_EQ(+r.ChannelStates[1].SizeMb, 0u);
  EXPECT_EQ(+r.MemoryMap.TotalMemoryMb, 4096u);

  // With the flag set a channel counts for three quarters of its DIMM size: 4096 * 3 / 4 = 3072.
  r.Lpddr3DensityFlag = 1;
  SumChannelMemorySize(board.ctx());
  EXPECT_EQ(+r.ChannelStates[0].SizeMb, 3072u);

  // The density flag is still set here. Expecting 2048 fixes the order: the limit applies after
  // the density reduction, because clamping first would give 2048 * 3 / 4 = 1536.
  r.ChannelSizeLimitMb = 2048;
  SumChannelMemorySize(board.ctx());
  EXPECT_EQ(+r.ChannelStates[0].SizeMb, 2048u);
  EXPECT_EQ(+r.MemoryMap.TotalMemoryMb, 2048u);
}

TEST_F(MemoryMapTest, LowMemoryLayoutAndRemap) {
  struct Case {
    const char *name;
    MapInputs in;
    // These are in MB except lowBytes, which is a byte address and therefore the MB value shifted
    // left by 20.
    UINT32 topOfMemory, topOfLow, graphicsBase, tableBase, smmBase, lowBytes, reservedConfigBase;
    UINT8 remap;
    // remapLimit is the last MB of the remapped range, inclusive, so topOfUpper is one more than
    // it whenever remapping is on.
    UINT32 remapBase, remapLimit, topOfUpper;
  };
  // Low memory is stacked downwards from 4096 - 1024 = 3072: graphics at 3072 - 64 = 3008, its
  // table at 3000 and SMM at 2992. The 1024 MB hidden by the window reappears above 8192, giving
  // limit 8192 + 1024 - 1 = 9215.
  MapInputs first;
  // The co-processor's 32 MB comes off the top of memory, 8192 - 32 = 8160. The reserved-config
  // base lands on a multiple of 128, at 2816, and the low stack sits 40 MB below its place in the
  // first case. The remap range grows to match: 8160 + (4096 - 3032) - 1 = 9223.
  MapInputs carved = first;
  carved.coprocessorMb = 32;
  carved.protectedMb = 4;
  carved.reservedConfigMb = 128;
  // A size of 1 needs no such rounding: 2992 - 4 - 1 = 2987.
  MapInputs rc1 = first;
  rc1.protectedMb = 4;
  rc1.reservedConfigMb = 1;
  // Plain subtraction would put SMM at 3072 - 60 - 2 - 8 = 3002. The base drops to 3000, a
  // multiple of its 8 MB size, and the 2 MB difference is taken off the top of low memory (3070),
  // so the regions stay adjacent.
  MapInputs gfx60 = first;
  gfx60.graphicsMb = 60;
  gfx60.tableMb = 2;
  // All 3072 MB fits under the window, so nothing is hidden, and the remap base and limit stay
  // zero although the option is on.
  MapInputs small{.totalMb = 3072, .graphicsMb = 0, .tableMb = 0};
  MapInputs four{.totalMb = 4096, .windowMb = 512, .graphicsMb = 0, .tableMb = 0};
  // The memory behind the window is not recovered, so the upper top stays at 8192 instead of 9216.
  MapInputs noRemap = first;
  noRemap.remap = false;
  MapInputs noSmm = first;
  noSmm.smmMb = 0;  // nothing to align to: the SMM base stays where the table starts
  const Case cases[] = {
      {"first", first, 8192, 3072, 3008, 3000, 2992, 0xBB000000, 0, 1, 8192, 9215, 9216},
      {"coprocessor, protected range, reserved-config 128", carved, 8160, 3032, 2968, 2960, 2952, 0xB0000000, 2816, 1,
       8160, 9223, 9224},
      {"reserved-config 1", rc1, 8192, 3072, 3008, 3000, 2992, 2987u << 20, 2987, 1, 8192, 9215, 9216},
      {"graphics 60, table 2: SMM base rounds down", gfx60, 8192, 3070, 3010, 3008, 3000, 3000u << 20, 0, 1, 8192,
       9217, 9218},
      {"3 GB below the window: no remap", small, 3072, 3072, 3072, 3072, 3064, 3064u << 20, 0, 0, 0, 0, 3072},
      {"4 GB with a 512 MB window", four, 4096, 3584, 3584, 3584, 3576, 3576u << 20, 0, 1, 4096, 4607, 4608},
      {"remap off", noRemap, 8192, 3072, 3008, 3000, 2992, 0xBB000000, 0, 0, 0, 0, 8192},
      {"no SMM region", noSmm, 8192, 3072, 3008, 3000, 3000, 3000u << 20, 0, 1, 8192, 9215, 9216},
  };
  for (const Case &c : cases) {
    // Must come before Run, because Apply stores the graphics sizes in this same structure.
    // Without the reset, a field the step failed to write could pass with the previous case's
    // value.
    board.results().MemoryMap = {};
    EXPECT_EQ(Run(c.in), StepOk) << c.name;
    EXPECT_EQ(+map().TotalMemoryMb, c.in.totalMb) << c.name;
    EXPECT_EQ(+map().TopOfMemoryMb, c.topOfMemory) << c.name;
    EXPECT_EQ(+map().TopOfLowUsableMb, c.topOfLow) << c.name;
    EXPECT_EQ(+map().GraphicsMemoryBaseMb, c.graphicsBase) << c.name;
    EXPECT_EQ(+map().GraphicsTableBaseMb, c.tableBase) << c.name;
    EXPECT_EQ(+map().SmmBaseMb, c.smmBase) << c.name;
    EXPECT_EQ(+map().LowMemoryTopBytes, c.lowBytes) << c.name;
    EXPECT_EQ(+map().ReservedConfigBaseMb, c.reservedConfigBase) << c.name;
    EXPECT_EQ(+map().RemapEnabled, c.remap) << c.name;
    EXPECT_EQ(+map().RemapBaseMb, c.remapBase) << c.name;
    EXPECT_EQ(+map().RemapLimitMb, c.remapLimit) << c.name;
    EXPECT_EQ(+map().TopOfUpperUsableMb, c.topOfUpper) << c.name;
    // The co-processor base equals the top of memory even when its size is zero.
    EXPECT_EQ(+map().CoprocessorBaseMb, c.topOfMemory) << c.name;
    EXPECT_EQ(+map().CoprocessorSizeMb, c.in.coprocessorMb) << c.name;
    EXPECT_EQ(+map().ProtectedRangeMb, c.in.protectedMb) << c.name;
    EXPECT_EQ(HostBridge(HbTopOfLowUsable), c.topOfLow << 20) << c.name;
    EXPECT_EQ(HostBridge(HbSmmBase), c.smmBase << 20) << c.name;
  }
}

// With the flag, low memory ends at 2048, half of the 4096 MB installed. Without it the 256 MB
// window alone decides: 4096 - 256 = 3840. The second run reuses the board, which also shows that
// the larger window does not stick.
TEST_F(MemoryMapTest, UpperHalfReservedGrowsTheWindow) {
  MapInputs in{.totalMb = 4096, .windowMb = 256, .graphicsMb = 0, .tableMb = 0, .upperHalfReserved = true};
  EXPECT_EQ(Run(in), StepOk);
  EXPECT_EQ(+map().TopOfLowUsableMb, 2048u);
  in.upperHalfReserved = false;
  EXPECT_EQ(Run(in), StepOk);
  EXPECT_EQ(+map().TopOfLowUsableMb, 3840u);
}

TEST_F(MemoryMapTest, FirstMapRegistersInOrder) {
  board.hw().hostBridge->Set(HbGraphicsControl, 4, 0xABCD0000);  // bits 8-31 are dropped
  ASSERT_EQ(Run(MapInputs{}), StepOk);
  // Comparing the whole sequence catches a missing, repeated or reordered write. The 64-bit
  // addresses go out as two 32-bit writes, low word first, so 8192 MB becomes 0 at 0xA0 and 2 at
  // 0xA4.
  EXPECT_EQ(HostBridgeWrites(), (std::vector<uint32_t>{0xA0, 0xA4, 0xBC, 0xA8, 0xAC, 0x90, 0x94, 0x98, 0x9C, 0xB8,
                                                       0xB0, 0xB4, 0x50}));
  EXPECT_EQ(HostBridge(0xA0), 0u);
  EXPECT_EQ(HostBridge(0xA4), 2u);  // 8192 MB
  EXPECT_EQ(HostBridge(0xBC), 0xC0000000u);
  EXPECT_EQ(HostBridge(0xA8), 0x40000000u);  // 9216 MB
  EXPECT_EQ(HostBridge(0xAC), 2u);
  EXPECT_EQ(HostBridge(0x90), 0u);
  EXPECT_EQ(HostBridge(0x94), 2u);
  EXPECT_EQ(HostBridge(0x98), 0x3FF00000u);  // 9215 MB
  EXPECT_EQ(HostBridge(0x9C), 2u);
  EXPECT_EQ(HostBridge(0xB8), 0xBB000000u);
  EXPECT_EQ(HostBridge(0xB0), 0xBC000000u);
  EXPECT_EQ(HostBridge(0xB4), 0xBB800000u);
  EXPECT_EQ(HostBridge(0x50), 0x2C0u);  // size code 2 (64 MB), table code 3 (8 MB)
  EXPECT_EQ(+map().GraphicsControlWord, 0x2C0u);
  EXPECT_EQ(AuxWrites(), 1u);
  EXPECT_EQ(Aux(AuxRegionAControl), 4u);
}

TEST_F(MemoryMapTest, ProtectedRangeAndCoprocessorRegisters) {
  board.hw().hostBridge->Set(HbProtectedRange, 4, 0x12345FF1);
  MapInputs in;
  in.coprocessorMb = 32;
  in.protectedMb = 4;
  in.reservedConfigMb = 128;
  ASSERT_EQ(Run(in), StepOk);
  // Compared with the default run, 0x5C is added between 0xB8 and 0xB0, and the co-processor's
  // pairs, 0x78/0x7C and then 0x70/0x74, come just before the graphics control word at 0x50.
  EXPECT_EQ(HostBridgeWrites(), (std::vector<uint32_t>{0xA0, 0xA4, 0xBC, 0xA8, 0xAC, 0x90, 0x94, 0x98, 0x9C, 0xB8,
                                                       0x5C, 0xB0, 0xB4, 0x78, 0x7C, 0x70, 0x74, 0x50}));
  EXPECT_EQ(HostBridge(0xA4), 2u);           // the whole 8192 MB, the co-processor's share included
  EXPECT_EQ(HostBridge(0x5C), 0x12345045u);  // size 4 in bits 4-11, enable bit 2, the rest kept
  // Together with 0x7C this is a 39-bit mask for 32 MB, 2^39 - 0x2000000 = 0x7FFE000000, with bit
  // 11 set as well.
  EXPECT_EQ(HostBridge(0x78), 0xFE000800u);
  EXPECT_EQ(HostBridge(0x7C), 0x7Fu);
  EXPECT_EQ(HostBridge(0x70), 0xFE000000u);  // 8160 MB
  EXPECT_EQ(HostBridge(0x74), 1u);
}

// Sizes 1 and 128 succeed in other tests; 2, 16 and 31 sample the rejected range. The status comes
// back before any register is touched, but the map is already partly filled, so a caller must not
// take its contents as a sign of success.
TEST_F(MemoryMapTest, ReservedConfigOfTwoToThirtyOneFailsBeforeAnyWrite) {
  for (UINT32 size : {2u, 16u, 31u}) {
    MapInputs in;
    in.reservedConfigMb = size;
    EXPECT_EQ(Run(in), StepFailed) << size;
    EXPECT_TRUE(HostBridgeWrites().empty()) << size;
    EXPECT_EQ(AuxWrites(), 0u) << size;
    EXPECT_EQ(+map().SmmBaseMb, 2992u) << size;  // the fields before the check are set
  }
}

TEST_F(MemoryMapTest, NoMemoryFailsBeforeAnyWrite) {
  MapInputs in;
  in.totalMb = 0;
  EXPECT_EQ(Run(in), StepFailed);
  EXPECT_TRUE(HostBridgeWrites().empty());
  EXPECT_EQ(AuxWrites(), 0u);
}

// Bits 8-15 hold the graphics size: multiples of 32 MB encode as size / 32, capped at 0xFF (8192
// MB), and the other sizes here as 0xF0 + size / 4 - 1, so 48 MB gives 0xFB. Bits 6-7 hold the
// table code, 0 to 3 for 1, 2, 4 and 8 MB, with 16 MB also giving 3. Bit 2 follows MapOption.
TEST_F(MemoryMapTest, GraphicsControlWord) {
  struct Case {
    UINT32 graphicsMb, tableMb;
    UINT8 mapOption;
    UINT32 expected;
  };
  const Case cases[] = {
      {0, 0, 0, 0x0000},    {32, 1, 0, 0x0100},   {48, 2, 0, 0xFB40},   {128, 4, 0, 0x0480},
      {8192, 16, 0, 0xFFC0}, {4, 0, 1, 0xF004},    {60, 2, 0, 0xFE40},   {8, 8, 1, 0xF1C4},
  };
  for (const Case &c : cases) {
    board.hw().hostBridge->Set(HbGraphicsControl, 4, 0xFFFFFF3B);  // other low bits are kept
    MapInputs in;
    in.graphicsMb = c.graphicsMb;
    in.tableMb = c.tableMb;
    Apply(in);
    // MapInputs has no field for this, so it is set between Apply and a direct call to the step.
    board.settings().MapOption = c.mapOption;
    ASSERT_EQ(StepComputeMemoryMap(board.ctx()), StepOk);
    EXPECT_EQ(+map().GraphicsControlWord, c.expected | 0x3B) << c.graphicsMb << " MB";
    EXPECT_EQ(HostBridge(HbGraphicsControl), c.expected | 0x3B) << c.graphicsMb << " MB";
  }
}

// Size codes count 8 MB units, so B is 32 MB and A is 16. B's base is 2992 - 32 = 2960 rounded
// down to a multiple of 64, 2944. A starts 64 MB plus its own size lower, 2944 - 64 - 16 = 2864,
// which becomes the new top of low memory.
TEST_F(MemoryMapTest, ExtraRegions) {
  MapInputs in;
  in.extraRegions = 1;
  in.regionSizeB = 4;
  in.regionSizeA = 2;
  ASSERT_EQ(Run(in), StepOk);
  EXPECT_EQ(+map().ExtraRegionB.BaseMb, 2944u);
  EXPECT_EQ(+map().ExtraRegionB.SizeMb, 32u);
  EXPECT_EQ(+map().ExtraRegionA.BaseMb, 2864u);
  EXPECT_EQ(+map().ExtraRegionA.SizeMb, 16u);
  EXPECT_EQ(+map().LowMemoryTopBytes, 0xB3000000u);
  // End and base in 8 MB units, end in the upper half: 2976 / 8 = 0x174 and 2944 / 8 = 0x170.
  EXPECT_EQ(Aux(0x18), 0x01740170u);
  // The base in bytes divided by 64, which is MB shifted left by 14: 2944 << 14 = 0x02E00000.
  EXPECT_EQ(Aux(0x10), 0x02E00000u);
  EXPECT_EQ(Aux(0x14), 0u);
  EXPECT_EQ(Aux(0x28), 0x01680166u);
  EXPECT_EQ(Aux(0x20), 0x02CC0000u);
  EXPECT_EQ(Aux(0x24), 4u);
  EXPECT_EQ(AuxWrites(), 6u);

  // At the top of memory when the upper half is reserved; low memory keeps its top.
  in.upperHalfReserved = true;
  ASSERT_EQ(Run(in), StepOk);
  EXPECT_EQ(+map().ExtraRegionB.BaseMb, 8128u);
  EXPECT_EQ(+map().ExtraRegionA.BaseMb, 8048u);
  EXPECT_EQ(+map().LowMemoryTopBytes, 0xBB000000u);
  EXPECT_EQ(Aux(0x14), 0u);
  EXPECT_EQ(Aux(0x10), 8128u << 14);

  // Empty regions still move low memory down to a 64 MB boundary, less 64.
  in.upperHalfReserved = false;
  in.regionSizeA = in.regionSizeB = 0;
  ASSERT_EQ(Run(in), StepOk);
  EXPECT_EQ(+map().LowMemoryTopBytes, (2944u - 64) << 20);
}

TEST_F(MemoryMapTest, RegionBitEighteenReachesTheHighAddressWord) {
  // An extra region based at or above 256 GB sets bit 18 of its base: the high word of
  // the byte address divided by 64.
  MapInputs in;
  in.totalMb = 0x80000;  // 512 GB
  in.upperHalfReserved = true;
  in.extraRegions = 1;
  in.regionSizeA = in.regionSizeB = 1;
  Apply(in);
  // Apply has just set the limit to 32768 MB, which would clamp each 256 GB channel, so it is
  // raised afterwards. Run would apply the inputs again and undo this.
  board.results().ChannelSizeLimitMb = 0xFFFFFFFF;
  ASSERT_EQ(StepComputeMemoryMap(board.ctx()), StepOk);
  ASSERT_EQ(+map().ExtraRegionB.BaseMb, 0x7FFC0u);
  EXPECT_EQ(Aux(0x14), 1u);
  // Bit 2 is set in region A's high word even for a low base, as the value 4 in ExtraRegions
  // shows; address bit 18 adds 1.
  EXPECT_EQ(Aux(0x24), 5u);
}

TEST_F(MemoryMapTest, AddressesOutsideDram) {
  ASSERT_EQ(Run(MapInputs{}), StepOk);
  struct Case {
    UINT64 address;
    UINT32 hole;
  };
  // With the default map, memory covers 0 to 3072 MB and 4096 to 9216 MB. The cases probe both
  // sides of each edge: 0xC0000000 is 3072 MB, the first address of the hole, and 9216 << 20 is
  // the first address past the remapped range.
  const Case cases[] = {
      {0, 0},
      {0xBB000000, 0},  // the SMM region counts as memory
      {0xBFF00000, 0},
      {0xC0000000, 1},
      {0xFFFFFFFF, 1},
      {0x100000000ull, 0},
      {(9216ull << 20) - 1, 0},
      {9216ull << 20, 1},
      {0xFFFFFFFFFFFFFFFFull, 1},  // beyond what 32 bits of MB describe
  };
  for (const Case &c : cases) EXPECT_EQ(IsAddressOutsideDram(board.ctx(), c.address), c.hole) << std::hex << c.address;
}

}  // namespace
