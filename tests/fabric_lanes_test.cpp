// The chipset fabric and its high-speed lanes on the three kinds of chipset: lane
// locations and owners, the lanes of SATA and root ports, the lane table's write rule,
// the stepping check with the co-processor, the electrical settings with the link wait,
// grant counts, destination ids and the function disables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chipset/coprocessor.h"
#include "chipset/fabric.h"
#include "chipset/lane_tables.h"
#include "chipset/lanes.h"
#include "guids.h"
#include "support/chipset_board.h"

namespace {

using sim::ChipsetBoard;
using sim::ChipsetOptions;

// Ownership takes four bits per lane, eight lanes to a word: lane n is nibble n % 8 of word n / 8.
// In these tests 2 means SATA and 0 PCI Express, so 0x02000000 in word 2 gives lane 22 to SATA.
// The options come by value, so a ready-made set can be changed in passing.
ChipsetOptions WithOwners(ChipsetOptions o, std::array<uint32_t, 4> owners) {
  o.fabric.laneOwners = owners;
  return o;
}

// ---- lanes ----------------------------------------------------------------------------------------

TEST(LaneMap, PhyLocationsPerSeries) {
  struct Case {
    const char *chipset;
    ChipsetOptions options;
    UINT32 lane;
    UINT8 port;  // 0: unmapped
    UINT16 offset;
  };
  // Lanes lie 0x200 apart within a port, counted from the port's first lane. Desktop lane 13 is
  // the eighth of the group that starts at lane 6 on 0xE9, so its offset is 7 x 0x200 = 0xE00. The
  // rows sit at both sides of the group borders and just past the last lane.
  const Case cases[] = {
      {"low power", sim::LowPowerChipset(), 0, 0xEA, 0},       {"low power", sim::LowPowerChipset(), 5, 0xEA, 0xA00},
      {"low power", sim::LowPowerChipset(), 9, 0xE9, 0x600},   {"low power", sim::LowPowerChipset(), 10, 0xA9, 0},
      {"low power", sim::LowPowerChipset(), 15, 0xA9, 0xA00},  {"low power", sim::LowPowerChipset(), 16, 0, 0},
      {"desktop", sim::DesktopChipset(), 13, 0xE9, 0xE00},     {"desktop", sim::DesktopChipset(), 14, 0xA9, 0},
      {"desktop", sim::DesktopChipset(), 29, 0xA8, 0xE00},     {"desktop", sim::DesktopChipset(), 30, 0, 0},
      {"second generation", sim::SecondGenerationChipset(), 30, 0xB0, 0},
      {"second generation", sim::SecondGenerationChipset(), 33, 0xB0, 0x600},
      {"second generation", sim::SecondGenerationChipset(), 34, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.chipset) + " lane " + std::to_string(c.lane));
    ChipsetBoard board(c.options);
    // Filled with values that no row expects, so that an unmapped lane can be seen to leave the
    // structure alone.
    LanePhyLocation location{0x55, 0x66, 0x7777};
    GetLanePhyLocation(c.lane, &location);
    if (c.port == 0) {
      EXPECT_EQ(location.Lane, 0x55);  // unchanged
      EXPECT_EQ(location.Port, 0x66);
      EXPECT_EQ(location.LaneOffset, 0x7777);
    } else {
      EXPECT_EQ(location.Lane, c.lane);
      EXPECT_EQ(location.Port, c.port);
      EXPECT_EQ(location.LaneOffset, c.offset);
    }
  }
}

TEST(LaneMap, OwnersComeFromTheStrapsAndLanesBeyondThemAreUnknown) {
  ChipsetBoard board(WithOwners(sim::SecondGenerationChipset(), {0, 0, 0, 0x20000000}));  // lane 31: SATA
  // Neither value is a right answer for lane 31, so both outputs must really be written.
  UINT8 port = 0, owner = 9;
  ASSERT_EQ(GetLaneOwner(31, &port, &owner), EFI_SUCCESS);
  EXPECT_EQ(port, 0xB0);
  EXPECT_EQ(owner, 2);
  ASSERT_EQ(GetLaneOwner(30, &port, &owner), EFI_SUCCESS);
  EXPECT_EQ(owner, 0);
  // Lanes 32 and 33 would need a fifth ownership word.
  for (UINT32 lane : {32u, 33u, 34u}) EXPECT_EQ(GetLaneOwner(lane, &port, &owner), EFI_INVALID_PARAMETER) << lane;

  // The lane functions take no board argument. From here on they work on this board, the one built
  // last, although the first is still alive.
  ChipsetBoard lowPower;
  EXPECT_EQ(GetLaneOwner(16, &port, &owner), EFI_INVALID_PARAMETER);
  ASSERT_EQ(GetLaneOwner(14, &port, &owner), EFI_SUCCESS);  // the board straps lanes 10 and 14 to SATA
  EXPECT_EQ(owner, 2);
  EXPECT_EQ(port, 0xA9);
}

TEST(LaneMap, RootPortAndSataPortLanes) {
  struct Case {
    const char *name;
    ChipsetOptions options;
    bool sata;
    UINT32 port;
    EFI_STATUS status;
    UINT8 lane;
  };
  // The lane is the root port plus 4 on the low-power series and plus 10 on the other two: port 3
  // gives lane 7, port 9 lane 19. Port 6 there lands on lane 10, which the board straps to SATA,
  // and is refused. Root port 20 of the second generation is answered with lane 30 whatever the
  // strap says.
  const Case cases[] = {
      {"low power root port 3", sim::LowPowerChipset(), false, 3, EFI_SUCCESS, 7},
      {"low power root port 6 on a SATA lane", sim::LowPowerChipset(), false, 6, EFI_UNSUPPORTED, 0},
      {"low power root port 12", sim::LowPowerChipset(), false, 12, EFI_UNSUPPORTED, 0},
      {"desktop root port 9", sim::DesktopChipset(), false, 9, EFI_SUCCESS, 19},
      {"desktop root port 8 on a SATA lane", sim::DesktopChipset(), false, 8, EFI_UNSUPPORTED, 0},
      {"desktop root port 20", sim::DesktopChipset(), false, 20, EFI_UNSUPPORTED, 0},
      {"second generation root port 20", sim::SecondGenerationChipset(), false, 20, EFI_SUCCESS, 30},
      {"second generation root port 20, lane strapped to SATA",
       WithOwners(sim::SecondGenerationChipset(), {0, 0, 0, 0x02000000}), false, 20, EFI_SUCCESS, 30},
      {"second generation root port 23", sim::SecondGenerationChipset(), false, 23, EFI_SUCCESS, 33},
      {"desktop SATA port 0: first candidate", sim::DesktopChipset(), true, 0, EFI_SUCCESS, 18},
      {"desktop SATA port 0: second candidate", WithOwners(sim::DesktopChipset(), {0, 0, 0x02000000, 0}), true, 0,
       EFI_SUCCESS, 22},
      {"desktop SATA port 1: neither candidate", sim::DesktopChipset(), true, 1, EFI_UNSUPPORTED, 0},
      {"desktop SATA port 2", sim::DesktopChipset(), true, 2, EFI_SUCCESS, 24},
      {"low power SATA port 1", sim::LowPowerChipset(), true, 1, EFI_SUCCESS, 14},
      {"low power SATA port 2", sim::LowPowerChipset(), true, 2, EFI_UNSUPPORTED, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChipsetBoard board(c.options);
    // The cases that fail expect this 0 back, so a refused port must not leave a lane number in
    // the output.
    UINT8 lane = 0;
    EXPECT_EQ(c.sata ? GetSataPortLane(c.port, &lane) : GetRootPortLane(c.port, &lane), c.status);
    EXPECT_EQ(lane, c.lane);
  }
}

// ---- the lane table -----------------------------------------------------------------------------------

struct RowCheck {
  UINT8 port;
  UINT16 offset;
  // Whether the ownership rule lets this row reach the register on the case's board.
  bool written;
};

// Gives the first row for a register, as a pointer into the table itself, or null when the table
// has none.
const LaneTableRow *FindRow(const LaneTable &table, UINT8 port, UINT16 offset) {
  for (UINT32 i = 0; i < table.RowCount; ++i)
    if (table.Rows[i].Port == port && table.Rows[i].Offset == offset) return &table.Rows[i];
  return nullptr;
}

TEST(LaneTable, RowsMeantForAFunctionAreWrittenOnlyWhereItOwnsALane) {
  struct Case {
    const char *name;
    ChipsetOptions options;
    std::vector<RowCheck> rows;
  };
  const std::vector<Case> cases = {
      // Owner-2 row of a lane other than the group's first on 0xE9, while lanes 6..13 are
      // all PCI Express: skipped. The common-bank row with owner 2 is written.
      {"desktop, no SATA lane in 6..13", WithOwners(sim::DesktopChipset(), {0, 0, 0, 0}),
       {{0xE9, 0x8200, false}, {0xE9, 0x8064, true}, {0xA8, 0x8000, true}, {0xE9, 0x8364, true}}},
      {"desktop, lane 7 SATA", WithOwners(sim::DesktopChipset(), {0x20000000, 0, 0, 0}), {{0xE9, 0x8200, true}}},
      // On the low-power series rows for 0xA8 apply whatever the owners.
      {"low power, no SATA lane", WithOwners(sim::LowPowerChipset(), {0, 0, 0, 0}),
       {{0xA8, 0x8240, true}, {0xA8, 0x8410, true}}},
      // Rows for 0xB0 apply with owner code 0 only.
      {"second generation", sim::SecondGenerationChipset(), {{0xB0, 0x8220, true}, {0xB0, 0x8420, false}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChipsetBoard board(c.options);
    // The same table that ProgramSidebandTable should choose for the board, picked here by
    // stepping: 0x26 for the low-power id, 0x01 for the desktop id, 0x40 otherwise. It supplies
    // the expected values, so a new chipset among the cases needs its stepping here as well.
    const LaneTable *table = GetLaneTable(c.options.lpcDeviceId == 0x9D4E ? 0x26 : c.options.lpcDeviceId == 0xA143 ? 0x01 : 0x40);
    ASSERT_NE(table, nullptr);
    board.Run([] { ProgramSidebandTable(); });
    for (const RowCheck &r : c.rows) {
      // A row missing from the table is caught here. Without this, a misspelt offset would pass as
      // a row that was skipped.
      const LaneTableRow *row = FindRow(*table, r.port, r.offset);
      ASSERT_NE(row, nullptr) << std::hex << int(r.port) << ":" << r.offset;
      const auto writes = board.PrivateWrites(r.port, r.offset);
      if (r.written) {
        // One write exactly: the row may not be applied once per lane of its group.
        ASSERT_EQ(writes.size(), 1u) << std::hex << int(r.port) << ":" << r.offset;
        EXPECT_EQ(writes[0], row->Value);
      } else {
        EXPECT_TRUE(writes.empty()) << std::hex << int(r.port) << ":" << r.offset;
      }
    }
    // The message is evaluated only when the check fails, and then the list has a first element.
    EXPECT_TRUE(board.hw().fabric->violations.empty()) << board.hw().fabric->violations.front();
  }
}

TEST(LaneTable, TablesBySteppingWithTheRowsTheChipsetGives) {
  struct Case {
    UINT8 stepping;
    UINT32 rows;
  };
  for (const Case &c : {Case{1, 136}, Case{2, 136}, Case{3, 157}, Case{4, 157}, Case{0x23, 109}, Case{0x24, 109},
                        Case{0x25, 120}, Case{0x26, 120}, Case{0x40, 182}}) {
    const LaneTable *table = GetLaneTable(c.stepping);
    ASSERT_NE(table, nullptr) << int(c.stepping);
    EXPECT_EQ(table->RowCount, c.rows) << int(c.stepping);
  }
  // The neighbours of the known steppings: below and above 1 to 4, on both sides of 0x23 to 0x26,
  // and just after 0x40.
  for (UINT8 none : {0x00, 0x05, 0x22, 0x27, 0x41}) EXPECT_EQ(GetLaneTable(none), nullptr) << int(none);
  const LaneTable &first = *GetLaneTable(1);
  const LaneTableRow expected[] = {{0xA8, {}, 0x0013003E, 0x8000, 16, 0},
                                   {0xA8, {}, 0x200000E0, 0x8004, 16, 0},
                                   {0xA8, {}, 0x00000006, 0x803C, 16, 0}};
  // The rows are compared as raw bytes, so the second member, set to zeros in the expected rows,
  // counts as well.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&first.Rows[i], &expected[i], sizeof(LaneTableRow)), 0) << i;
  const LaneTableRow last = {0xE9, {}, 0x0008A008, 0x8364, 0, 0};
  EXPECT_EQ(std::memcmp(&first.Rows[first.RowCount - 1], &last, sizeof last), 0);

  // An unknown stepping writes no row; the second generation adds its 0xA8 write.
  ChipsetOptions unknown;
  unknown.lpcRevision = 0x30;
  ChipsetBoard board(unknown);
  board.Run([] { ProgramSidebandTable(); });
  // The low-power table writes this register whatever the lane owners are, so its silence comes
  // from the missing table and not from the ownership rule.
  EXPECT_TRUE(board.PrivateWrites(0xA8, 0x8240).empty());
  ChipsetBoard second(sim::SecondGenerationChipset());
  second.Run([] { ProgramSidebandTable(); });
  EXPECT_EQ(second.PrivateWrites(0xA8, 0x8238), (std::vector<uint64_t>{0x7A}));
}

TEST(LaneTable, PowerBitsOnPciExpressLanesAndTheFeatureBitOnTheDesktop) {
  // The low-power board's id is listed: PCI Express lanes get the bits, SATA lane 10 not.
  ChipsetBoard lowPower;
  SetPortPowerBits();
  // Lane 4 starts at 4 x 0x200 = 0x800 on 0xEA. The power bits are bits 15:14 of its register 0x04
  // and bit 25 of its register 0xDC.
  EXPECT_EQ(lowPower.Private(0xEA, 0x800 + 0x04) & 0xC000, 0xC000u);  // lane 4
  EXPECT_NE(lowPower.Private(0xEA, 0x800 + 0xDC) & (1u << 25), 0u);
  EXPECT_EQ(lowPower.Private(0xA9, 0x000 + 0x04), 0u);  // lane 10: SATA
  SetPortFeatureBit();  // desktop only
  EXPECT_TRUE(lowPower.PrivateWrites(0xA9, 0x13C).empty());

  // A first-generation desktop id that is not listed gets no power bits.
  ChipsetBoard desktop(sim::DesktopChipset());
  SetPortPowerBits();
  EXPECT_TRUE(desktop.PrivateWrites(0xEA, 0x04).empty());
  // Bit 31 of a lane's first register decides bit 29 of its register 0x13C. Lane 14 has to gain
  // the bit and lane 15 has to lose it, with bit 0 of lane 15 kept: 0x20000001 becomes 1.
  desktop.SetPrivate(0xA9, 0x000, 0x80000000);  // lane 14: bit 31 set
  desktop.SetPrivate(0xA9, 0x200 + 0x13C, 0x20000001);  // lane 15: bit 31 clear, bit 29 set
  SetPortFeatureBit();
  EXPECT_EQ(desktop.Private(0xA9, 0x13C), 0x20000000u);
  EXPECT_EQ(desktop.Private(0xA9, 0x200 + 0x13C), 0x00000001u);

  // The second generation: lanes 30 and 31 (owners known) get them, 32 and 33 not.
  ChipsetBoard second(sim::SecondGenerationChipset());
  SetPortPowerBits();
  // Offset 0x200 on 0xB0 is lane 31; 0x400 and 0x600 are lanes 32 and 33, which the ownership
  // words do not reach.
  EXPECT_EQ(second.Private(0xB0, 0x200 + 0x04), 0xC000u);
  EXPECT_EQ(second.Private(0xB0, 0x400 + 0x04), 0u);
  EXPECT_EQ(second.Private(0xB0, 0x600 + 0xDC), 0u);
  EXPECT_TRUE(second.hw().fabric->violations.empty());
}

// ---- stepping check ------------------------------------------------------------------------------------

struct SteppingRun {
  // Stays at EFI_NOT_STARTED if the check is not reached, so a run that broke off cannot pass for
  // a success.
  EFI_STATUS status = EFI_NOT_STARTED;
  // Empty when no HOB was made, which is what the cases without an answer from the co-processor
  // look for.
  std::vector<UINT8> hob;  // data of the revision HOB
  size_t revisionQueries = 0;
  UINT32 linkFlags = 0;
};

SteppingRun CheckStepping(ChipsetBoard &board, int calls = 1) {
  // Starts bits 3:2 at 10b with bits 7:4 set, so that both a change to 01b and damage to the
  // neighbouring bits can be seen.
  board.policy().SetU32(PcieLinkConfigGuid, 28, 0xF8);
  SteppingRun run;
  board.Run([&] {
    // The check asks the co-processor through the messaging PPI, so the functions are set up and
    // the PPI installed before the first call.
    SetUpCoprocessorFunctions();
    InstallCoprocessorMessagingPpi();
    // Only the last status is kept; with two calls it is the one from the check that finds the HOB
    // already there.
    for (int i = 0; i < calls; ++i) run.status = CheckSouthBridgeStepping();
  });
  const auto hobs = board.foundation().GuidHobs(ChipsetRevisionHobGuid);
  if (!hobs.empty()) {
    // The data starts right behind the GUID HOB header, hence the step of one whole header. Eight
    // bytes are copied.
    const UINT8 *data = reinterpret_cast<const UINT8 *>(hobs[0] + 1);
    run.hob.assign(data, data + 8);
  }
  // Each comparison adds 0 or 1, so this counts the revision requests among the messages the
  // co-processor received.
  for (const auto &m : board.coprocessor().messages) run.revisionQueries += m.command == 0x1F2;
  run.linkFlags = board.policy().GetU32(PcieLinkConfigGuid, 28);
  return run;
}

TEST(SteppingCheck, TheCoprocessorsRevisionDecidesAndLandsInAHob) {
  ChipsetBoard match;  // the low-power board's co-processor reports 0x2526, the table's word
  SteppingRun m = CheckStepping(match, 2);
  EXPECT_EQ(m.status, EFI_SUCCESS);
  // A 1 in four bytes, then two little-endian words: the revision the co-processor reported and
  // the one the table expects. Here both are 0x2526, stored as 0x26, 0x25.
  EXPECT_EQ(m.hob, (std::vector<UINT8>{1, 0, 0, 0, 0x26, 0x25, 0x26, 0x25}));
  EXPECT_EQ(m.revisionQueries, 1u);  // the second check reads the HOB
  EXPECT_EQ(m.linkFlags, 0xF8u);

  ChipsetOptions other;
  other.coprocessor.revisionWord = 0x1111;
  ChipsetBoard mismatch(other);
  SteppingRun x = CheckStepping(mismatch);
  EXPECT_EQ(x.status, EFI_UNSUPPORTED);
  // The HOB is made for a mismatch too, with the reported 0x1111 ahead of the expected 0x2526.
  EXPECT_EQ(x.hob, (std::vector<UINT8>{1, 0, 0, 0, 0x11, 0x11, 0x26, 0x25}));
  EXPECT_EQ(x.linkFlags, 0xF4u);  // bits 3:2 := 01b, the rest kept
}

TEST(SteppingCheck, CasesThatAskNothingOrUseTheTable) {
  struct Case {
    const char *name;
    ChipsetOptions options;
    EFI_BOOT_MODE mode;
    UINT32 checkFlags;
    EFI_STATUS status;
    bool asks;
  };
  ChipsetOptions refusing;
  refusing.coprocessor.answers[0x1F2].resultCode = 1;
  ChipsetOptions unknown;
  unknown.lpcRevision = 0x30;
  // A refusal counts as success, so a co-processor that does not answer cannot stop the boot. A
  // stepping without a table is unsupported before anything is asked, and unlike a mismatch it
  // leaves the link flags as they were.
  const Case cases[] = {
      {"S3 resume", {}, BOOT_ON_S3_RESUME, 1, EFI_SUCCESS, false},
      {"check off in the policy", {}, BOOT_WITH_FULL_CONFIGURATION, 0, EFI_SUCCESS, false},
      {"co-processor refuses", refusing, BOOT_WITH_FULL_CONFIGURATION, 1, EFI_SUCCESS, true},
      {"stepping without a table", unknown, BOOT_WITH_FULL_CONFIGURATION, 1, EFI_UNSUPPORTED, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChipsetBoard board(c.options, c.mode);
    // Set after the board is built, so that it replaces the board's own policy value before the
    // check reads it.
    board.policy().SetU32(SteppingCheckConfigGuid, 28, c.checkFlags);
    SteppingRun r = CheckStepping(board);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.revisionQueries, c.asks ? 1u : 0u);
    EXPECT_TRUE(r.hob.empty());
    EXPECT_EQ(r.linkFlags, 0xF8u);
  }
}

// ---- electrical settings ----------------------------------------------------------------------------------

constexpr UINT32 Field(UINT32 value, UINT32 lowBit) { return value << lowBit; }

TEST(RootPortLanes, SettingsLandInTheirFieldsAndKeepTheRest) {
  ChipsetBoard board;
  // SATA port 0 is lane 10 (0xA9, lane offset 0); root port 0 is lane 4 (0xEA, 0x800).
  const UINT32 s0 = 1 | Field(0x15, 1) | 1u << 7 | Field(0x2A, 8) | 1u << 14 | Field(0x33, 15) | 1u << 21 | Field(0x0C, 22);
  const UINT32 s1 = 1 | Field(0x11, 1) | 1u << 7 | Field(0x22, 8) | 1u << 14 | Field(0x05, 15) | 1u << 21 | Field(0x3E, 22);
  const UINT32 s2 = 1 | Field(0x19, 1);
  // A settings word holds four pairs of an enable bit and a six-bit value: enables at bits 0, 7,
  // 14 and 21, values starting one bit above each. SATA port 0 has three such words here, at 28,
  // 32 and 36.
  board.policy().SetU32(LanePhyConfigGuid, 28, s0);
  board.policy().SetU32(LanePhyConfigGuid, 32, s1);
  board.policy().SetU32(LanePhyConfigGuid, 36, s2);
  const UINT32 r0 = 1 | Field(0x05, 1) | 1u << 7 | Field(0x12, 8) | 1u << 14 | Field(0x23, 15) | 1u << 21 | Field(0x34, 22);
  const UINT32 r1 = 1 | Field(0x05, 1) | 1u << 7 | Field(0x06, 8) | 1u << 14 | Field(0x07, 15);
  // Root ports have two words each, so the words of port n are at 28 + 8 x n and 32 + 8 x n.
  board.policy().SetU32(PortPhyConfigGuid, 28, r0);
  board.policy().SetU32(PortPhyConfigGuid, 32, r1);
  // Sets the top two bits of each byte and clears the six below, so a lost neighbour or a value
  // that spills over its field shows in the result.
  for (UINT16 reg : {0x154, 0x150, 0xA0, 0x98}) board.SetPrivate(0xA9, reg, 0xC0C0C0C0);
  for (UINT16 reg : {0xA0, 0x94, 0x98}) board.SetPrivate(0xEA, 0x800 + reg, 0xC0C0C0C0);
  board.SetPrivate(0xEA, 0x800 + 0x164, 0x80200000);  // an old bit 21 in the field

  board.Run([&] { ConfigureRootPortLanes(static_cast<const SiliconPolicy *>(board.policy().Interface())); });

  // The value 0x15 lands in bits 13:8 and 0x2A in bits 5:0. With the 0xC0 kept in both bytes they
  // read 0xD5 and 0xEA, and the upper half is unchanged.
  EXPECT_EQ(board.Private(0xA9, 0x154), 0xC0C0D5EAu);
  EXPECT_EQ(board.Private(0xA9, 0x168), 0x00010000u);
  EXPECT_EQ(board.Private(0xA9, 0x150), 0xF3C0C0C0u);
  // Three values in one register, again above the kept bits: 0x22 gives 0xE2, 0x11 gives 0xD1 and
  // 0x0C gives 0xCC, while the lowest byte stays 0xC0.
  EXPECT_EQ(board.Private(0xA9, 0xA0), 0xE2D1CCC0u);
  EXPECT_EQ(board.Private(0xA9, 0x98), 0xC0D9FEC5u);
  EXPECT_EQ(board.Private(0xEA, 0x800 + 0x164), 0x80050000u);  // bits 21:16 = 5: the old bit 21 is gone
  // The second to fourth values of the first word, 0x12, 0x23 and 0x34, rise from byte 1 to byte
  // 3; the first one went to 0x164.
  EXPECT_EQ(board.Private(0xEA, 0x800 + 0xA0), 0xF4E3D2C0u);
  EXPECT_EQ(board.Private(0xEA, 0x800 + 0x94), 0xC0C6C5C0u);
  EXPECT_EQ(board.Private(0xEA, 0x800 + 0x98), 0xC0C0C7C0u);
  // The link went down for the receiver settings and came back.
  EXPECT_EQ(board.hw().rootPorts->LinkDisables(0), 1u);
  EXPECT_TRUE(board.hw().rootPorts->LinkActive(0));
  EXPECT_TRUE(board.hw().fabric->violations.empty());
}

TEST(RootPortLanes, TheLinkWaitEndsEarlyOrAfter100Ms) {
  struct Case {
    const char *name;
    sim::RootPortOptions port;
    double minMs, maxMs;
  };
  sim::RootPortOptions never;
  // Without a return time the link stays down, and the wait has to end by its own limit.
  never.linkReturnUs.reset();
  sim::RootPortOptions empty;
  // With nothing behind the port there is no link to wait for, so at most half a millisecond may
  // pass.
  empty.device = false;
  for (const Case &c : {Case{"link back after 3 ms", {}, 3, 5}, Case{"link never back", never, 100, 110},
                        Case{"no device behind the port", empty, 0, 0.5}}) {
    SCOPED_TRACE(c.name);
    ChipsetOptions options;
    options.rootPorts[0] = c.port;
    ChipsetBoard board(options);
    // Simulated time is in picoseconds. The large step keeps the loop short: the full 100 ms take
    // about 1000 spins, and the upper limits leave room for a few spins too many.
    board.machine().SetPauseCost(100'000'000);  // 100 us per spin
    // Bit 7 enables the second field, with value 0. That one receiver setting is enough to bring
    // the link down and start the wait.
    board.policy().SetU32(PortPhyConfigGuid, 28, 1u << 7);  // root port 0 only
    uint64_t start = 0, end = 0;
    board.Run([&] {
      // Read inside the run, so that the time the board's set-up takes is not counted.
      start = board.machine().NowPs();
      ConfigureRootPortLanes(static_cast<const SiliconPolicy *>(board.policy().Interface()));
      end = board.machine().NowPs();
    });
    const double ms = double(end - start) / 1e9;
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
  }
}

TEST(RootPortLanes, LanesWithoutAKnownOwnerGetNothing) {
  ChipsetBoard board(sim::SecondGenerationChipset());
  // Port 20 sits on lane 30, ports 22 and 23 on lanes 32 and 33. The three get the same setting,
  // so a difference in the result comes from the lane alone.
  for (UINT32 port : {20u, 22u, 23u}) board.policy().SetU32(PortPhyConfigGuid, 28 + 8 * port, 1 | Field(0x05, 1));
  board.Run([&] { ConfigureRootPortLanes(static_cast<const SiliconPolicy *>(board.policy().Interface())); });
  EXPECT_EQ(board.Private(0xB0, 0x164), 0x00050000u);  // root port 20: lane 30
  EXPECT_TRUE(board.PrivateWrites(0xB0, 0x400 + 0x164).empty());  // lanes 32 and 33
  EXPECT_TRUE(board.PrivateWrites(0xB0, 0x600 + 0x164).empty());
}

TEST(RootPortLanes, LaneParameterFromTheScale) {
  struct Case {
    UINT8 index;
    UINT32 value;
  };
  // The index selects the value: 3 gives 0x14 and 0 gives 0. Indexes 20 and 25 both give 0x85.
  for (const Case &c : {Case{25, 0x85}, Case{20, 0x85}, Case{3, 0x14}, Case{0, 0x00}}) {
    ChipsetBoard board;
    // Starts with bit 10 set, an old value 0xAA in bits 23:16 and bit 0 as a bystander that has to
    // survive.
    board.SetPrivate(0xE9, 0x8108, 0x00AA0401);
    board.policy().SetU8(PortPhyConfigGuid, 220, c.index);
    board.Run([&] { ConfigureLaneParameter(static_cast<const SiliconPolicy *>(board.policy().Interface())); });
    const auto writes = board.PrivateWrites(0xE9, 0x8108);
    ASSERT_EQ(writes.size(), 3u) << int(c.index);
    EXPECT_EQ(writes[0], 0x00AA0001u);  // bit 10 off while the value changes
    // The new value replaces 0xAA and bit 10 is on again: index 3 ends at 0x00140401.
    EXPECT_EQ(board.Private(0xE9, 0x8108), 0x00000401u | c.value << 16) << int(c.index);
    EXPECT_EQ(board.Private(0xE9, 0x810C), 1u);
  }
  ChipsetBoard none;  // the board's index 0xFF: nothing
  none.Run([&] { ConfigureLaneParameter(static_cast<const SiliconPolicy *>(none.policy().Interface())); });
  EXPECT_TRUE(none.PrivateWrites(0xE9, 0x8108).empty());
}

// ---- fabric ----------------------------------------------------------------------------------------------

TEST(Fabric, GrantCountsPerConfiguration) {
  struct Grant {
    // The register on port 0xBA and the count expected in its low bits.
    UINT16 offset;
    UINT32 value;
  };
  struct Case {
    const char *name;
    ChipsetOptions options;
    UINT32 controller, configuration;
    EFI_STATUS status;
    std::vector<Grant> grants;
  };
  // The cases cover a register block for each series, then the two ways to be refused: a
  // configuration above 3, and a fourth controller on the low-power series, which has three.
  const std::vector<Case> cases = {
      {"low power, controller 0, configuration 1", sim::LowPowerChipset(), 0, 1, EFI_SUCCESS,
       {{0x41E0, 2}, {0x41E4, 2}, {0x45E0, 2}, {0x41EC, 4}, {0x41F0, 4}, {0x45E4, 4}, {0x41F8, 1}, {0x45EC, 1}}},
      {"low power, controller 2, configuration 3", sim::LowPowerChipset(), 2, 3, EFI_SUCCESS,
       {{0x41CC + 4 * 0x21, 4}, {0x41CC + 4 * 0x2B, 4}, {0x45D0 + 4 * 0x14, 4}, {0x45D0 + 4 * 0x17, 4}}},
      {"desktop, controller 1, configuration 2, port 3", sim::DesktopChipset(), 1, 2, EFI_SUCCESS,
       {{0x4298, 4}, {0x429C, 4}, {0x46F8, 4}}},
      {"second generation, controller 5", sim::SecondGenerationChipset(), 5, 0, EFI_SUCCESS, {{0x42D8 + 4 * 0xC0, 1}}},
      {"configuration 4", sim::LowPowerChipset(), 0, 4, EFI_INVALID_PARAMETER, {}},
      {"low power controller 3", sim::LowPowerChipset(), 3, 0, EFI_INVALID_PARAMETER, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChipsetBoard board(c.options);
    // Clears the low five bits and sets the rest, so the later comparison shows the count in its
    // field and the upper 27 bits kept.
    for (const Grant &g : c.grants) board.SetPrivate(0xBA, g.offset, 0xFFFFFFE0);
    EXPECT_EQ(SetRootPortGrantCounts(c.controller, c.configuration), c.status);
    for (const Grant &g : c.grants) EXPECT_EQ(board.Private(0xBA, g.offset), 0xFFFFFFE0u | g.value) << std::hex << g.offset;
    if (c.status != EFI_SUCCESS) {
      // A refused request must not have touched any register, so the search goes over the whole
      // machine and not just the grant registers.
      EXPECT_TRUE(board.machine().Find([](const sim::Access &a) { return a.dir == sim::Dir::Write; }).empty());
    }
  }
}

TEST(Fabric, DestinationIdsByRootPort) {
  struct Case {
    const char *name;
    ChipsetOptions options;
    UINT16 base;
    // A chipset with fewer root ports than eight, or an unknown one, still gets eight ids.
    UINT32 ports;  // written: max(8, root ports)
  };
  ChipsetOptions unknown;
  unknown.lpcDeviceId = 0x1234;
  for (const Case &c : {Case{"low power", {}, 0x4198, 12}, Case{"desktop", sim::DesktopChipset(), 0x41C0, 20},
                        Case{"second generation", sim::SecondGenerationChipset(), 0x4274, 24},
                        Case{"unknown chipset", unknown, 0x41C0, 8}}) {
    SCOPED_TRACE(c.name);
    ChipsetBoard board(c.options);
    SetRootPortDestinationIds();
    // Goes to 26, two past the largest port count, so writes beyond the last port are noticed on
    // each series.
    for (UINT32 i = 0; i < 26; ++i) {
      const auto writes = board.PrivateWrites(0xBA, static_cast<UINT16>(c.base + 4 * i));
      if (i >= c.ports) {
        EXPECT_TRUE(writes.empty()) << i;
        continue;
      }
      // The ids rise by 2 within a group of eight ports, and each group has its own base, the
      // third one lower than the first. Port 23 gets 0x1B0 + 2 x 7 = 0x1BE.
      const UINT32 expected = (i < 8 ? 0x1C0 : i < 16 ? 0x1D0 : 0x1B0) + 2 * (i % 8);
      EXPECT_EQ(writes, (std::vector<uint64_t>{expected})) << i;
    }
  }
  ChipsetBoard desktop(sim::DesktopChipset());
  SetRootPortDestinationIds();
  EXPECT_EQ(desktop.Private(0xBA, 0x41C0 + 4 * 9), 0x1D2u);
  EXPECT_EQ(desktop.Private(0xBA, 0x41C0 + 4 * 17), 0x1B2u);
}

TEST(Fabric, DisableBitsHideFunctions) {
  ChipsetBoard board;
  // Reads the vendor id of a function on bus 0. 0xFFFF is what PCI configuration space gives for a
  // function that is not there, so it stands for "hidden" below.
  auto vendor = [&](UINT32 dev, UINT32 fn) { return board.machine().Peek(sim::Space::Pci, sim::PciConfigAddress(0, dev, fn, 0), 2); };
  ASSERT_EQ(vendor(0x1C, 3), 0x8086u);
  DisableRootPortFunction(3);
  EXPECT_EQ(vendor(0x1C, 3), 0xFFFFu);
  EXPECT_EQ(vendor(0x1C, 2), 0x8086u);
  // The registers run downwards, 0x100 per root port, from 0x2B3C for port 0: port 3 is at 0x283C.
  // The disable bit is bit 8.
  EXPECT_EQ(board.Private(0xBA, 0x2B3C - 0x300), 0x100u);
  DisableRootPortFunction(12);  // no such port here
  // This is where the register of port 12 would be if the same step were carried on past the last
  // port.
  EXPECT_TRUE(board.PrivateWrites(0xBA, 0x2B3C - 0xC00).empty());

  DisableCoprocessorFunction(2);  // function 1
  EXPECT_EQ(vendor(22, 1), 0xFFFFu);
  // The disable has to be reversible: the same argument brings the function back.
  EnableCoprocessorFunction(2);
  EXPECT_EQ(vendor(22, 1), 0x8086u);

  struct Case {
    ChipsetOptions options;
    // A plain function pointer will do, as the lambdas below capture nothing.
    void (*disable)();
    UINT8 port;
    UINT16 offset;
  };
  const Case cases[] = {
      {{}, [] { DisableFabricFunctionA(4); }, 0xBC, 0x091C},
      {sim::DesktopChipset(), [] { DisableFabricFunctionA(0); }, 0xBC, 0x111C},
      {{}, [] { DisableFabricFunctionB(); }, 0xBA, 0x101C},
      {sim::DesktopChipset(), [] { DisableFabricFunctionB(); }, 0xBA, 0x0C1C},
      {{}, [] { DisableFabricFunctionC(2); }, 0xBB, 0x031C},
      {sim::SecondGenerationChipset(), [] { DisableRootPortFunction(0); }, 0xBA, 0x373C},
  };
  for (const Case &c : cases) {
    // A new board for each case, so a bit set by an earlier disable cannot satisfy a later check.
    // It also becomes the board that the disable call works on.
    ChipsetBoard b(c.options);
    c.disable();
    EXPECT_EQ(b.Private(c.port, c.offset), 0x100u) << std::hex << int(c.port) << ":" << c.offset;
  }
  ChipsetBoard desktop(sim::DesktopChipset());
  // Index 4 works on the low-power board above, so the range of valid indexes depends on the
  // series. An index without a function must write nothing at all.
  DisableFabricFunctionA(4);  // no function at that index on the desktop series
  DisableFabricFunctionA(11);
  EXPECT_TRUE(desktop.machine().Find([](const sim::Access &a) { return a.dir == sim::Dir::Write; }).empty());
}

TEST(Fabric, ControllersTheirPortsAndLaneConfigurations) {
  ChipsetOptions options;
  // Each nibble names the function of one of the controller's four root ports. Root port 5 is the
  // second port of controller 1, so nibble 1 gives function 5 where the port's position alone
  // would suggest 1.
  options.fabric.controllerStraps[1] = 0x0456;
  options.fabric.laneConfiguration = {1, 2, 3, 0, 0, 0};
  // Makes the configuration read of controller 1 fail, although the model holds a value of 2 for
  // it.
  options.fabric.laneConfigurationFailures[1] = 1;
  ChipsetBoard board(options);
  UINT32 device = 0, function = 0;
  ASSERT_EQ(GetRootPortDeviceFunction(5, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(device, 0x1Cu);
  EXPECT_EQ(function, 5u);  // nibble 1 of controller 1's straps
  // The usual memory-mapped layout, device at bit 15 and function at bit 12: 0xE0000 + 0x5000 on
  // top of the base gives 0xF00E5000.
  EXPECT_EQ(GetRootPortConfigAddress(5), 0xF0000000u + (0x1Cu << 15) + (5u << 12));
  EXPECT_EQ(GetRootPortDeviceFunction(12, &device, &function), EFI_INVALID_PARAMETER);
  // There is no status to return here, so an address of 0 tells the caller that the port does not
  // exist.
  EXPECT_EQ(GetRootPortConfigAddress(12), 0u);

  EXPECT_EQ(GetRootPortControllerCount(), 3u);
  EXPECT_EQ(GetPcieControllerConfig(0), 1u);
  EXPECT_EQ(GetPcieControllerConfig(1), LANE_CONFIG_UNKNOWN);  // the read failed
  EXPECT_EQ(GetPcieControllerConfig(2), 3u);
  // The marker for a failed read is no valid configuration, so it can be passed on unchecked and
  // the grant counts are refused. The call reads controller 1 once more.
  EXPECT_EQ(SetRootPortGrantCounts(1, GetPcieControllerConfig(1)), EFI_INVALID_PARAMETER);
  // Configuration reads of 0xFC of each controller's first port, with its function id.
  const auto &messages = board.hw().sidebandModel->messages;
  // Three reads from the checks above and the repeated one for the grant counts; the results are
  // not cached.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].port, 0xE0);
  // Device number in bits 7:3 and function in bits 2:0, so function 0 of device 0x1C is 0xE0.
  EXPECT_EQ(messages[0].functionId, 0x1C << 3);
  EXPECT_EQ(messages[2].port, 0xE2);
  // Controller 2 starts at root port 8, which is on the next device, 0x1D.
  EXPECT_EQ(messages[2].functionId, 0x1D << 3);
  EXPECT_EQ(messages[2].opcode, 4);
  EXPECT_EQ(messages[2].offset, 0xFCu);

  ChipsetBoard desktop(sim::DesktopChipset());
  // With four root ports to a controller this agrees with the port counts in the destination id
  // test: 3, 5 and 6 controllers for 12, 20 and 24 ports.
  EXPECT_EQ(GetRootPortControllerCount(), 5u);
  ChipsetBoard second(sim::SecondGenerationChipset());
  EXPECT_EQ(GetRootPortControllerCount(), 6u);
}

}  // namespace
