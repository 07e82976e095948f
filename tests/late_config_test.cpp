// The late configuration steps on contexts decoded from real SPD images on the simulated
// board: the real front end reads the modules, the real decode (and, where a test needs
// the memory map, the early configuration and map steps) run first, then the late steps
// run on the live context and the controller, host-bridge and mailbox traffic is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "mc_board.h"
#include "support/spd_builder.h"
#include "memory/config/dram_commands.h"
#include "memory/config/memory_map.h"
#include "memory/config/spd_decode_step.h"
#include "memory/context.h"
#include "memory/core/early_config.h"
#include "memory/core/late_config.h"
#include "memory/core/step_skip.h"
#include "memory/memory_config.h"
#include "memory/step.h"
#include "memory/step_result.h"

namespace {

using mctest::McBoard;

constexpr const char *kDdr4 = "ddr4-sodimm-8g-1rx8-2400.bin";
constexpr const char *kDdr3 = "ddr3l-sodimm-2g-1rx16-1600.bin";
constexpr const char *kLpddr3F1 = "lpddr3-memdown-typef1-8gbit-x32-2r-1866.bin";

using mctest::Seat;

// Slot-44 calls seen by the recorder below.
struct ReservedRangeCall {
  UINT32 base;
  UINT32 size;
};
// The service is a plain function pointer with no context argument, so the recorder has to store
// its calls in a global. The fixture's constructor clears it, which keeps calls of one test out of
// the next.
std::vector<ReservedRangeCall> gReservedRangeCalls;
void EFIAPI RecordReservedRange(UINT32 Base, UINT32 Size) { gReservedRangeCalls.push_back({Base, Size}); }

// A test seats modules with Put, then calls Run with a body that sets configuration bytes and
// result fields directly, calls one late step, and inspects the traffic. The body runs while the
// context is alive, so checks on context fields belong inside it.
class LateConfig : public ::testing::Test {
 protected:
  LateConfig() {
    board_.EmptySlots();  // the board's slot codes stay
    gReservedRangeCalls.clear();
  }

  void Put(const std::vector<Seat> &seats) { board_.Put(seats); }

  // Decodes the seated modules (with `map`, also the early configuration and the memory
  // map), then runs `body` on the live context with an empty access log.
  void Run(const std::function<void(MemInitContext *)> &body, bool map = false) {
    board_.RunDecoded(body, [&](MemInitContext *c) {
      // This second callback prepares the context before the body sees it. Anything the body is to
      // find in place, such as the memory map or the recorder, has to be set up here.
      if (map) {
        EXPECT_EQ(LoadRuntimeOptions(c), StepOk);
        EXPECT_EQ(ApplyControllerCapabilities(c), StepOk);
        EXPECT_EQ(StepComputeMemoryMap(c), StepOk);
      }
      c->Settings.Services->ProgramReservedRangeRegisters = RecordReservedRange;
      // Mailbox records left by the steps that ran so far are dropped, so a test can count records
      // from zero.
      board_.platform().mailbox.clear();
    });
  }

  static void SetU8(MemInitContext *c, UINTN offset, UINT8 v) { ConfigSetU8(c->Settings.Config, offset, v); }
  static void SetU16(MemInitContext *c, UINTN offset, UINT16 v) { ConfigSetU16(c->Settings.Config, offset, v); }
  static void SetU32(MemInitContext *c, UINTN offset, UINT32 v) { ConfigSetU32(c->Settings.Config, offset, v); }
  // Straight board maps: controller byte i carries DRAM byte i, bit b DRAM bit b.
  static void StraightMaps(MemInitContext *c) {
    for (auto &input : c->Settings.ChannelInputs)
      for (int l = 0; l < 8; l++) {
        // The map stores twice the lane number and the bit map 16 times the lane plus the bit:
        // lane 3 gets 6, and its bits get 48 to 55.
        input.ByteLaneMap[l] = static_cast<UINT8>(2 * l);
        for (int b = 0; b < 8; b++) input.BitMap[l][b] = static_cast<UINT8>(16 * l + b);
      }
  }
  // The mode is a configuration byte while the current pass lives in the shadow state. The steps
  // look at both, so they are set together.
  static void SetPassMode(MemInitContext *c, UINT8 mode, INT32 pass) {
    SetU8(c, MC_OFFSET_PASS_MODE, mode);
    c->Shadow->Pass = pass;
  }

  // Controller writes, in order, as {offset, value}.
  struct McWrite {
    // Offsets are relative to the controller's register base. The access width is not kept, so
    // tests that care about it query the machine's log directly.
    uint32_t offset;
    uint64_t value;
    bool operator==(const McWrite &) const = default;
  };
  std::vector<McWrite> McWrites() {
    std::vector<McWrite> out;
    for (const sim::Access &a : board_.machine().LogEntries())
      if (a.dir == sim::Dir::Write && mctest::IsMcAccess(a)) out.push_back({a.address - sim::kMcRegisterBase, a.value});
    return out;
  }
  // Values appear in the order they were written, so the vector checks the number of writes as
  // well as their content; an empty vector means the register was not written.
  std::vector<uint64_t> Written(uint32_t offset) {
    return mctest::McWriteValues(board_.machine().LogEntries(), offset);
  }
  // Index of the first write of `offset` in the controller write order, or -1.
  static int IndexOf(const std::vector<McWrite> &writes, uint32_t offset) {
    for (size_t i = 0; i < writes.size(); i++)
      if (writes[i].offset == offset) return static_cast<int>(i);
    // The value -1 sorts before every real index. A "less than" check on two offsets therefore
    // proves the order only together with a check that the first register was written at all.
    return -1;
  }
  std::vector<uint32_t> PciWrites() {
    std::vector<uint32_t> regs;
    // Addresses below 0x1000 are compared by the tests with host-bridge register offsets; other
    // PCI traffic is left out.
    for (const sim::Access &a : board_.machine().Find([](const sim::Access &a) {
           return a.space == sim::Space::Pci && a.dir == sim::Dir::Write && a.address < 0x1000;
         }))
      regs.push_back(a.address);
    return regs;
  }
  uint32_t HostBridge(uint32_t reg) { return static_cast<uint32_t>(board_.hw().hostBridge->Get(reg, 4)); }

  McBoard board_;
};

// ---- FinishMemoryInit and the handshakes -----------------------------------------------------

TEST_F(LateConfig, SinglePassModeZeroFinishesWithTheMarkerLast) {
  Put({{0, 0, kDdr4}, {1, 0, kDdr4}});
  Run([&](MemInitContext *c) {
    SetPassMode(c, PassModeSingle, 1);
    // A nonzero result means the step is to be skipped.
    EXPECT_NE(ShouldSkipStep(c, 64), 0u) << "the mode handshake runs only in PassMode 3";
    ASSERT_EQ(FinishMemoryInit(c), StepOk);
    const auto writes = McWrites();
    // The next check indexes the second-last element, so the length has to be established first.
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[writes.size() - 2], (McWrite{0x5F08, 20}));
    EXPECT_EQ(writes.back(), (McWrite{0x5D10, 1}));
    // The log holds the access width in bytes: the marker goes out as one 64-bit write, not as two
    // halves.
    EXPECT_EQ(board_.machine().Writes(sim::Space::Mmio, McBoard::McAddr(0x5D10)).at(0).width, 8);
    const auto handshake = Written(0x5030);
    ASSERT_EQ(handshake.size(), 1u);
    // The mask 0x89 covers bits 0, 3 and 7, which must all be set in the single write of this
    // register.
    EXPECT_EQ(handshake[0] & 0x89, 0x89u);
    EXPECT_EQ(handshake[0] & 0x1800, 0u) << "no bit-11/12 handshake in PassMode 0";
    // The handshake register has to be written before 0x50FC, the lock register that
    // LockMemoryMapRegisters programs.
    EXPECT_LT(IndexOf(writes, 0x5030), IndexOf(writes, 0x50FC));
    EXPECT_TRUE(board_.platform().mailbox.empty());
  });
}

TEST_F(LateConfig, FinishMemoryInitTimeoutLeavesTheMarkerUnwritten) {
  Put({{0, 0, kDdr4}});
  // The stuck model keeps the wait for normal mode from succeeding. 0x5F08 and the marker 0x5D10
  // come after that wait, so their absence tells a failed run from a finished one.
  board_.mc().normalMode.stuck = true;
  Run([&](MemInitContext *c) {
    SetPassMode(c, PassModeSingle, 1);
    EXPECT_EQ(FinishMemoryInit(c), StepFailed);
    EXPECT_TRUE(Written(0x5D10).empty());
    EXPECT_TRUE(Written(0x5F08).empty());
    EXPECT_EQ(Written(0x50FC), std::vector<uint64_t>{0x8F}) << "registers already written stay written";
  });
}

TEST_F(LateConfig, PassZeroOfTwoPassRunDoesNothing) {
  Put({{0, 0, kDdr4}});
  Run([&](MemInitContext *c) {
    SetPassMode(c, PassModeBoth, 0);
    // The power report is switched on with a nonzero factor, so that the pass number is the only
    // reason left for the mailbox to stay empty.
    SetU8(c, MC_OFFSET_REPORT_DIMM_POWER, 1);
    SetU16(c, MC_OFFSET_POWER_FACTOR_A, 2000);
    EXPECT_EQ(FinishMemoryInit(c), StepOk);
    EXPECT_EQ(ReportDimmPowerToMailbox(c), StepOk);
    EXPECT_TRUE(McWrites().empty());
    EXPECT_TRUE(board_.platform().mailbox.empty());
  });
}

TEST_F(LateConfig, PassModeOneRunsBothHandshakesAndReportsBeforeTheRanges) {
  Put({{0, 0, kDdr4}, {1, 0, kDdr4}});
  Run([&](MemInitContext *c) {
    SetPassMode(c, PassModePass0Only, 0);
    // A single preset range makes FinishMemoryInit write 0x50B0, which the order check at the end
    // needs. SelectAddressRanges is not called here.
    c->Results.AddressRangeCount = 1;
    c->Results.AddressRanges[0] = {0x1000, 0};
    ASSERT_EQ(FinishMemoryInit(c), StepOk);
    const auto handshake = Written(0x5030);
    // Two of the writes come from the bit 11 and bit 12 handshakes, and the third is the final one
    // that sets bits 0, 3 and 7.
    ASSERT_EQ(handshake.size(), 3u);
    EXPECT_EQ(handshake[0] & 0x1800, 0x800u);
    EXPECT_EQ(handshake[1] & 0x1800, 0x1000u) << "bit 12 is written on the value read after bit 11 cleared";
    EXPECT_EQ(handshake[2] & 0x89, 0x89u);
    ASSERT_EQ(board_.platform().mailbox.size(), 1u);
    const sim::MailboxRecord &m = board_.platform().mailbox[0];
    EXPECT_TRUE(m.write);
    // The handshakes are reported with one mailbox write, command 0x122 with data 0.
    EXPECT_EQ(m.command, 0x122u);
    EXPECT_EQ(m.data, 0u);
    const auto writes = McWrites();
    EXPECT_LT(IndexOf(writes, 0x5030), IndexOf(writes, 0x50B0));
    EXPECT_EQ(writes.back(), (McWrite{0x5D10, 1}));
  });
}

struct HandshakeCase {
  const char *name;
  UINT8 passMode;
  INT32 pass;
  // When set, the model does not complete the handshake, so the step has to run into its timeout.
  bool stuck;
  StepResult expected;
  // The mask used for the comparison is 0x1808: 0x808 means bits 11 and 3, 0x800 bit 11 alone and
  // 0x1000 bit 12 alone.
  std::vector<uint32_t> bits;  // bits 3, 11 and 12 of each 0x5030 write
};

class LateConfigHandshake : public LateConfig, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(LateConfigHandshake, BitsWrittenAndResult) {
  const HandshakeCase &p = GetParam();
  Put({{0, 0, kDdr4}});
  board_.mc().modeHandshake.stuck = p.stuck;
  Run([&](MemInitContext *c) {
    SetPassMode(c, p.passMode, p.pass);
    // The value 6 serves as a mark: the step may change this byte while it runs, and the check
    // below finds it if the old value is not restored, in the timeout cases too.
    SetU8(c, MC_OFFSET_POWER_DOWN_MODE, 6);
    // With PassModePass0Only one call performs both handshakes; in the two-pass mode each pass
    // performs its own.
    const StepResult result = p.passMode == PassModePass0Only ? RunSinglePassHandshakes(c) : PerformModeHandshake(c);
    EXPECT_EQ(result, p.expected);
    std::vector<uint32_t> bits;
    for (uint64_t v : Written(0x5030)) bits.push_back(static_cast<uint32_t>(v) & 0x1808);
    EXPECT_EQ(bits, p.bits);
    EXPECT_EQ(c->Settings.Config[MC_OFFSET_POWER_DOWN_MODE], 6) << "the power-down mode byte is put back";
    // The mailbox report follows only when both handshakes succeeded; after a timeout nothing is
    // sent.
    if (p.passMode == PassModePass0Only) {
      EXPECT_EQ(board_.platform().mailbox.size(), p.expected == StepOk ? 1u : 0u);
    }
  });
}

// In the two-pass mode pass 0 raises bits 11 and 3 and pass 1 raises bit 12. The single-pass run
// does bit 11 and then bit 12, and a timeout on the first keeps the second from being tried, hence
// the lone 0x800 in the last case.
INSTANTIATE_TEST_SUITE_P(
    Cases, LateConfigHandshake,
    ::testing::Values(HandshakeCase{"TwoPassPass0", PassModeBoth, 0, false, StepOk, {0x808}},
                      HandshakeCase{"TwoPassPass1", PassModeBoth, 1, false, StepOk, {0x1000}},
                      HandshakeCase{"TwoPassPass0Stuck", PassModeBoth, 0, true, StepHandshakeTimeout, {0x808}},
                      HandshakeCase{"TwoPassPass1Stuck", PassModeBoth, 1, true, StepHandshakeTimeout, {0x1000}},
                      HandshakeCase{"SinglePass", PassModePass0Only, 0, false, StepOk, {0x800, 0x1000}},
                      HandshakeCase{"SinglePassStuck", PassModePass0Only, 0, true, StepHandshakeTimeout, {0x800}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LateConfig, PassZeroHandshakeWaitsForTheSequenceBitButNotForever) {
  Put({{0, 0, kDdr4}});
  board_.mc().sequenceBusy.stuck = true;  // once raised it stays: the pass-0 wait sees it
  Run([&](MemInitContext *c) {
    SetPassMode(c, PassModeBoth, 0);
    EXPECT_EQ(PerformModeHandshake(c), StepOk);
    // Success is returned while bit 8 of 0x5074 still reads 1: the wait ends once the bit is seen
    // set and does not require it to clear.
    EXPECT_NE(board_.mc().Get(0x5074, 4) & 0x100, 0u);
  });
}

TEST_F(LateConfig, PassZeroHandshakeWithoutTheSequenceBitTimesOut) {
  Put({{0, 0, kDdr4}});
  Run([&](MemInitContext *c) {
    SetPassMode(c, PassModeBoth, 0);
    // The model drops the raised bit on the very read that would see it: never set.
    board_.mc().sequenceBusy.reads = 1;
    EXPECT_EQ(PerformModeHandshake(c), StepHandshakeTimeout);
    // The timeout comes after the handshake write, and that write is not repeated.
    EXPECT_EQ(Written(0x5030).size(), 1u);
  });
}

// ---- Address ranges ------------------------------------------------------------------------

struct RangeCase {
  const char *name;
  // Written to the configuration block as they stand, including bits that the selection masks off.
  std::vector<AddressPair> configured;
  std::vector<AddressPair> expected;  // AddressRanges[0 .. count - 1]
};

class LateConfigRanges : public LateConfig, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(LateConfigRanges, SelectedAndProgrammed) {
  const RangeCase &p = GetParam();
  Put({{0, 0, kDdr4}, {1, 0, kDdr4}});
  // The remap option has to be in the policy before Run, because the memory map is computed there;
  // setting it in the body would come too late.
  board_.policy().SetU32(MemoryConfigGuid, MC_OFFSET_OPTIONS, MC_OPTION_FAST_BOOT | MC_OPTION_REMAP);
  Run(
      [&](MemInitContext *c) {
        ASSERT_TRUE(c->Results.MemoryMap.RemapEnabled);
        SetU8(c, MC_OFFSET_ADDRESS_COUNT, static_cast<UINT8>(p.configured.size()));
        for (size_t i = 0; i < p.configured.size(); i++) {
          // Each configured address takes 8 bytes, the low word first: pair 2 has its low word at
          // offset 16 and its high word at offset 20.
          SetU32(c, MC_OFFSET_ADDRESSES + 8 * i, p.configured[i].Low);
          SetU32(c, MC_OFFSET_ADDRESSES + 8 * i + 4, p.configured[i].High);
        }
        SelectAddressRanges(c);
        // The count must match before the loop indexes the expected entries.
        ASSERT_EQ(c->Results.AddressRangeCount, p.expected.size());
        for (size_t i = 0; i < p.expected.size(); i++) {
          // The unary plus makes a temporary copy, so the macro does not bind a reference to the
          // structure field itself.
          EXPECT_EQ(+c->Results.AddressRanges[i].Low, p.expected[i].Low) << i;
          EXPECT_EQ(+c->Results.AddressRanges[i].High, p.expected[i].High) << i;
        }
        board_.machine().ClearLog();
        // The return value is the number of ranges programmed, which is 0 for an empty list.
        EXPECT_EQ(ProgramAddressRanges(c), p.expected.size());
        const MemoryMap &map = c->Results.MemoryMap;
        for (size_t i = 0; i < p.expected.size(); i++) {
          const uint64_t address = (uint64_t(p.expected[i].High) << 32) | p.expected[i].Low;
          // The remap window is half open: its base belongs to it and the top of memory does not.
          // Both limits are held in MB and are shifted by 20 to get bytes.
          const bool remapped = map.RemapEnabled && address >= (uint64_t(map.RemapBaseMb) << 20) &&
                                address < (uint64_t(map.TopOfMemoryMb) << 20);
          const uint64_t high = p.expected[i].High | (1u << 31) | (remapped ? 1u << 30 : 0);
          // Range registers are 8 bytes apart. The high word carries bit 31 in each programmed
          // range and bit 30 for a remapped one; {0x2000, 1} outside the window is written as
          // 0x8000000100002000.
          EXPECT_EQ(Written(0x50B0 + 8 * i), std::vector<uint64_t>{(high << 32) | p.expected[i].Low}) << i;
        }
        // The register after the last range must stay untouched; with four ranges that is 0x50D0.
        EXPECT_TRUE(Written(0x50B0 + 8 * p.expected.size()).empty());
      },
      true);
}

// In MaskedBeforeCompare 0x103F loses its low six bits and becomes 0x1000, and the high word 0x80
// becomes 0, so both pairs are equal and one is left. In AllOutside the high word 0x7F places the
// address at 508 GB, above the installed memory.
INSTANTIATE_TEST_SUITE_P(
    Cases, LateConfigRanges,
    ::testing::Values(
        RangeCase{"None", {}, {}},
        // Of equal pairs the last stays; the survivors move down in order.
        RangeCase{"FirstEqualsThird", {{0x1000, 0}, {0x2000, 0}, {0x1000, 0}}, {{0x2000, 0}, {0x1000, 0}}},
        // Low bits 0-5 and high bits above 6 are dropped before the comparison.
        RangeCase{"MaskedBeforeCompare", {{0x103F, 0x80}, {0x1000, 0}}, {{0x1000, 0}}},
        // The hole below 4 GB is not DRAM.
        RangeCase{"HoleDropped", {{0xF0000000, 0}, {0x2000, 1}, {0x3000, 0}}, {{0x2000, 1}, {0x3000, 0}}},
        RangeCase{"AllOutside", {{0xF0000000, 0}, {0, 0x7F}}, {}},
        RangeCase{"FourKept", {{0x40, 0}, {0x80, 0}, {0xC0, 0}, {0x100, 0}}, {{0x40, 0}, {0x80, 0}, {0xC0, 0}, {0x100, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

struct RandomRangeCase {
  UINT8 count;
  UINT8 expected;
};

class LateConfigRandomRanges : public LateConfig, public ::testing::WithParamInterface<RandomRangeCase> {};

// The chosen addresses are not known in advance, so the test checks properties instead of values:
// 64-byte alignment, below the usable top, and not in a hole.
TEST_P(LateConfigRandomRanges, AlignedBelowTheTopAndInsideDram) {
  Put({{0, 0, kDdr4}, {1, 0, kDdr4}});
  Run(
      [&](MemInitContext *c) {
        SetU8(c, MC_OFFSET_ADDRESS_COUNT, GetParam().count);
        SelectAddressRanges(c);
        ASSERT_EQ(c->Results.AddressRangeCount, GetParam().expected);
        const uint64_t top = uint64_t(c->Results.MemoryMap.TopOfUpperUsableMb) << 20;
        for (UINT8 k = 0; k < GetParam().expected; k++) {
          const AddressPair &r = c->Results.AddressRanges[k];
          const uint64_t address = (uint64_t(r.High) << 32) | r.Low;
          EXPECT_EQ(address & 0x3F, 0u) << k;
          EXPECT_LT(address, top) << k;
          // The function returns 0 for an address that DRAM does back.
          EXPECT_EQ(IsAddressOutsideDram(c, address), 0u) << k;
        }
      },
      true);
}

// Counts above 4 are not a number of configured pairs but ask for count minus 4 generated
// addresses, limited to four: 5 gives 1, 8 gives 4, and 9 and 255 still give 4.
INSTANTIATE_TEST_SUITE_P(Counts, LateConfigRandomRanges,
                         ::testing::Values(RandomRangeCase{5, 1}, RandomRangeCase{6, 2}, RandomRangeCase{8, 4},
                                           RandomRangeCase{9, 4}, RandomRangeCase{255, 4}));

TEST_F(LateConfig, RandomRangesGiveUpWhenNoAddressIsDram) {
  Put({{0, 0, kDdr4}});
  Run(
      [&](MemInitContext *c) {
        // A count of 6 asks for two generated addresses.
        SetU8(c, MC_OFFSET_ADDRESS_COUNT, 6);
        std::memset(&c->Results.MemoryMap, 0, sizeof(MemoryMap));  // nothing decoded: every address is a hole
        SelectAddressRanges(c);
        // Reaching this line shows that the search is bounded: it ends with no range instead of
        // trying forever.
        EXPECT_EQ(c->Results.AddressRangeCount, 0u);
      },
      true);
}

// ---- Mailbox report ------------------------------------------------------------------------

TEST_F(LateConfig, DimmPowerReportedWithBothCommands) {
  Put({{0, 0, kDdr4}, {1, 0, kDdr4}});
  Run([&](MemInitContext *c) {
    SetPassMode(c, PassModeSingle, 1);
    // The DIMM total over both channels and the voltage in millivolts go into the expected values
    // below, so they are pinned down first.
    ASSERT_EQ(c->Results.ChannelStates[0].DimmCount + c->Results.ChannelStates[1].DimmCount, 2u);
    ASSERT_EQ(+c->Results.ProfileVdd[c->Settings.Config[MC_OFFSET_TIMING_PROFILE]], 1200u);
    SetU8(c, MC_OFFSET_REPORT_DIMM_POWER, 1);
    SetU16(c, MC_OFFSET_POWER_FACTOR_A, 2000);
    SetU16(c, MC_OFFSET_POWER_FACTOR_B, 500);
    EXPECT_EQ(ReportDimmPowerToMailbox(c), StepOk);
    const auto &mb = board_.platform().mailbox;
    ASSERT_EQ(mb.size(), 2u);
    EXPECT_EQ(mb[0].command, 0x20u);
    // The division truncates: 4800 x 256 / 1000 is 1228.8 and is sent as 1228. The second value,
    // 307.2, becomes 307.
    EXPECT_EQ(mb[0].data, 1228u);  // (2 x 1200 x 2000 / 1000) x 256 / 1000
    EXPECT_EQ(mb[1].command, 0x120u);
    EXPECT_EQ(mb[1].data, 307u);   // (2 x 1200 x 500 / 1000) x 256 / 1000

    board_.platform().mailbox.clear();
    // A missing mailbox service is not an error: the step returns StepOk and sends nothing.
    c->Settings.Services->CpuMailboxWrite = nullptr;
    EXPECT_EQ(ReportDimmPowerToMailbox(c), StepOk);
    SetU8(c, MC_OFFSET_REPORT_DIMM_POWER, 2);
    // The service is put back so that the option value 2 alone must suppress the report. With the
    // null pointer still in place the check would pass whatever the option said.
    c->Settings.Services->CpuMailboxWrite = sim::PlatformHostServices().CpuMailboxWrite;
    EXPECT_EQ(ReportDimmPowerToMailbox(c), StepOk);
    EXPECT_TRUE(board_.platform().mailbox.empty());
  });
}

// ---- Mode-register shadows -----------------------------------------------------------------

TEST_F(LateConfig, Ddr4ModeRegisterCopiesAndControlWord) {
  Put({{0, 0, kDdr4}, {1, 0, kDdr4}});
  Run([&](MemInitContext *c) {
    SetPassMode(c, PassModeBoth, 1);
    c->Results.UiPs = 468;
    RankState &rank = c->Results.ChannelStates[1].Dimms[0].Ranks[0];
    RankState &rank1 = c->Results.ChannelStates[1].Dimms[0].Ranks[1];
    // The entries run from 0xC111 to 0xC777. The top two bits are set to show where they survive:
    // the 0x43A0 group drops them, while the lane registers keep them.
    for (int k = 0; k < 7; k++) rank.ModeRegister[k] = static_cast<UINT16>(0xC000 | (0x111 * (k + 1)));
    for (int k = 0; k < 7; k++) rank1.ModeRegister[k] = static_cast<UINT16>(0x0A00 | k);
    // The entries are 0x90 to 0x98. Bit 7 is dropped in the register, so the first eight appear as
    // 0x10 to 0x17, lowest byte first.
    for (int k = 0; k < 9; k++) rank.DeviceMr6[k] = static_cast<UINT8>(0x80 | (k + 0x10));
    // Only rank 0 is present, although rank 1 was given mode-register values above. The per-rank
    // 0x43B8 copies follow the mask, while the lane registers take rank 1's values all the same.
    ASSERT_EQ(+c->Results.ChannelStates[1].RankMask, 1);
    EXPECT_EQ(ProgramModeRegisterShadows(c), StepOk);
    // Control word: ceil (150000 / 936) = 161 in bits 24-31; the same value on both channels.
    const uint32_t d = 0xA150047F;
    EXPECT_EQ(Written(0x43CC), std::vector<uint64_t>{d});
    EXPECT_EQ(Written(0x43CC + 0x400), std::vector<uint64_t>{d});
    // Two mode registers share each word, the even one in the low half: MR0 gives 0x0111 and MR1
    // gives 0x0222.
    EXPECT_EQ(Written(0x43A0 + 0x400), std::vector<uint64_t>{0x02220111});
    EXPECT_EQ(Written(0x43A4 + 0x400), std::vector<uint64_t>{0x04440333});
    EXPECT_EQ(Written(0x43A8 + 0x400), std::vector<uint64_t>{0x06660555});
    EXPECT_EQ(Written(0x43AC + 0x400), std::vector<uint64_t>{0x777});
    EXPECT_EQ(Written(0x43B8 + 0x400), std::vector<uint64_t>{0x1716151413121110ull});
    EXPECT_TRUE(Written(0x43B8 + 0x400 + 8).empty()) << "rank 1 is not in the rank mask";
    // Lane register 0x60 of channel 1: lane r at ((1 + 2 r) << 8) | 0x60.
    EXPECT_EQ(Written(0x160), std::vector<uint64_t>{0xC222C111u});
    EXPECT_EQ(Written(0x360), std::vector<uint64_t>{0x0A010A00u});  // rank 1: MR0 | MR1 << 16
    // The formula puts lane 4 at ((1 + 8) << 8) | 0x60 = 0x960. Rank 0's value sits in the low
    // half and rank 1's in the high half.
    EXPECT_EQ(Written(0x960), std::vector<uint64_t>{0x0A02C333u});  // lane 4: MR2 of ranks 0 and 1
    EXPECT_EQ(Written(0xD60), std::vector<uint64_t>{0x0A05C666u});  // lane 6: MR5 of ranks 0 and 1
    EXPECT_EQ(Written(0xB60).size(), 1u) << "lane 5: ranks 2 and 3";
    EXPECT_EQ(Written(0xF60).size(), 1u) << "lane 7: ranks 2 and 3";
  });
}

TEST_F(LateConfig, Ddr4ControlWordClockFieldIsClampedAt255) {
  struct Case {
    UINT16 uiPs;
    uint32_t clocks;
  };
  // tCK 588 ps gives 256 clocks, which the 8-bit field cannot hold; 590 ps gives 255.
  for (const Case &k : {Case{294, 255}, Case{295, 255}, Case{250, 255}, Case{300, 250}}) {
    // The clock period is twice the unit interval. 250 ps gives 500 ps and 300 clocks, clamped to
    // 255, while 300 ps gives 600 ps and exactly 250, which fits as it is.
    SCOPED_TRACE(k.uiPs);
    Put({{0, 0, kDdr4}});
    Run([&](MemInitContext *c) {
      SetPassMode(c, PassModeBoth, 1);
      c->Results.UiPs = k.uiPs;
      EXPECT_EQ(ProgramModeRegisterShadows(c), StepOk);
      ASSERT_EQ(Written(0x43CC).size(), 1u);
      EXPECT_EQ(Written(0x43CC)[0] >> 24, k.clocks);
      // The lower 24 bits do not depend on the clock, so a count that spilled out of its field, or
      // a wrong clamp, would be seen here or in the field above.
      EXPECT_EQ(Written(0x43CC)[0] & 0x00FFFFFFu, 0x50047Fu);
    });
  }
}

TEST_F(LateConfig, Ddr3ControlWordWithoutTheClockField) {
  Put({{0, 0, kDdr3}});
  Run([&](MemInitContext *c) {
    SetPassMode(c, PassModeBoth, 1);
    c->Results.UiPs = 625;
    EXPECT_EQ(ProgramModeRegisterShadows(c), StepOk);
    EXPECT_EQ(Written(0x43CC), std::vector<uint64_t>{0x10000F});
    // Only channel 0 has a module, yet the control word is written on both channels.
    EXPECT_EQ(Written(0x43CC + 0x400), std::vector<uint64_t>{0x10000F}) << "D is not reset between channels";
    // The registers for the higher mode registers and the per-device MR6 values are written in the
    // DDR4 test but stay untouched on DDR3.
    EXPECT_TRUE(Written(0x43A8).empty());
    EXPECT_TRUE(Written(0x43B8).empty());
    SetPassMode(c, PassModeSingle, 1);
    // The log still holds the writes of the first call, which would hide whether the second call
    // wrote anything.
    board_.machine().ClearLog();
    EXPECT_EQ(ProgramModeRegisterShadows(c), StepOk);
    EXPECT_TRUE(Written(0x43CC).empty());
  });
}

// ---- LPDDR3 manufacturer codes -------------------------------------------------------------

TEST_F(LateConfig, Lpddr3VendorCodeFillsTheSpdManufacturerFields) {
  Put({{0, 0, kLpddr3F1}, {1, 0, kLpddr3F1}});
  Run([&](MemInitContext *c) {
    ASSERT_EQ(+c->Results.DramType, DramTypeLpddr3);
    // With straight maps the bytes in the simulated read data reach the decoder in DRAM order, so
    // the test value can be written down directly.
    StraightMaps(c);
    // x32: the fourth byte repeats the third, which carries the Elpida code 0x03.
    board_.mc().mrReadData[0] = board_.mc().mrReadData[1] = 0x00030000;
    UINT8 bytes[4];
    // Reading mode register 5 first proves that the simulated data arrives as intended, so a later
    // mismatch points to the vendor lookup and not to the read path.
    ASSERT_EQ(LpddrModeRegisterRead(c, 0, 0, 5, bytes), StepOk);
    ASSERT_EQ(bytes[3], 0x03);
    SetPassMode(c, PassModeSingle, 1);
    FillLpddr3ManufacturerIds(c);
    for (int ch = 0; ch < 2; ch++) {
      const UINT8 *image = c->Settings.ChannelInputs[ch].Dimms[0].SpdImage;
      // In the DDR3 SPD layout bytes 117 and 118 hold the module manufacturer's ID and bytes 148
      // and 149 the DRAM manufacturer's. Device code 0x03 is turned into the two-byte ID 0x02,
      // 0xFE and stored in both places.
      EXPECT_EQ(image[117], 0x02) << ch;
      EXPECT_EQ(image[118], 0xFE) << ch;
      EXPECT_EQ(image[148], 0x02) << ch;
      EXPECT_EQ(image[149], 0xFE) << ch;
    }
  }, true);
}

TEST_F(LateConfig, Lpddr3UnknownVendorOrPassZeroLeavesTheImage) {
  Put({{0, 0, kLpddr3F1}});
  Run([&](MemInitContext *c) {
    // The whole image is saved, so a stray write outside the manufacturer fields is caught as
    // well.
    UINT8 before[SpdImageSize];
    std::memcpy(before, c->Settings.ChannelInputs[0].Dimms[0].SpdImage, SpdImageSize);
    StraightMaps(c);
    board_.mc().mrReadData[0] = 0x02020202;  // no such vendor code
    SetPassMode(c, PassModeSingle, 1);
    FillLpddr3ManufacturerIds(c);
    EXPECT_EQ(std::memcmp(before, c->Settings.ChannelInputs[0].Dimms[0].SpdImage, SpdImageSize), 0);
    board_.mc().mrReadData[0] = 0x00030000;  // Elpida, but in pass 0
    // The code is now a known one, so only the pass number can keep the image unchanged.
    SetPassMode(c, PassModeBoth, 0);
    FillLpddr3ManufacturerIds(c);
    EXPECT_EQ(std::memcmp(before, c->Settings.ChannelInputs[0].Dimms[0].SpdImage, SpdImageSize), 0);
  }, true);
}

// ---- Lock ----------------------------------------------------------------------------------

TEST_F(LateConfig, LockByteZeroProgramsOnlyTheLockRegisterAndTheReservedRange) {
  Put({{0, 0, kDdr4}});
  Run(
      [&](MemInitContext *c) {
        // The base is in MB: 0x7F0 shifted left by 20 is the byte address 0x7F000000 that the
        // service receives. The size is converted in the same way.
        c->Results.MemoryMap.ReservedConfigBaseMb = 0x7F0;
        c->Settings.ReservedConfigMb = 16;
        LockMemoryMapRegisters(c);
        // The lock register is written even with the lock byte at 0; this must be the only
        // controller write.
        EXPECT_EQ(McWrites(), (std::vector<McWrite>{{0x50FC, 0x8F}}));
        ASSERT_EQ(gReservedRangeCalls.size(), 1u);
        EXPECT_EQ(gReservedRangeCalls[0].base, 0x7F000000u);
        EXPECT_EQ(gReservedRangeCalls[0].size, 16u << 20);
        EXPECT_TRUE(PciWrites().empty());
      },
      true);
}

TEST_F(LateConfig, LockByteSetLocksTheHostBridgeInOrder) {
  Put({{0, 0, kDdr4}});
  Run(
      [&](MemInitContext *c) {
        SetU8(c, MC_OFFSET_LOCK_OPTION, 1);
        SetU32(c, MC_OFFSET_OPTIONS, ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS) | (1u << 19));
        // The old value has a filled upper half and bit 0 clear, so the result 0x0003 shows both
        // that bit 0 was added and that the upper half was not carried over.
        board_.hw().hostBridge->Set(0x50, 4, 0xABCD0002);
        // The expected 0x31 is this 0x11 with bit 5 added, so the other bits are seen to be
        // preserved.
        board_.mc().Set(0x5880, 4, 0x11);
        board_.machine().ClearLog();
        LockMemoryMapRegisters(c);
        // The comparison fixes the order as well as the set of registers; 0x78 and 0x50 come last.
        EXPECT_EQ(PciWrites(), (std::vector<uint32_t>{0xA0, 0xBC, 0xA8, 0x90, 0x98, 0x5C, 0xB0, 0xB4, 0x78, 0x50}));
        for (uint32_t reg : {0xA0u, 0xBCu, 0xA8u, 0x90u, 0x98u, 0x5Cu, 0xB0u, 0xB4u})
          EXPECT_EQ(HostBridge(reg) & 1, 1u) << std::hex << reg;
        // This register takes its lock in bit 10, not in bit 0 like the eight checked in the loop.
        EXPECT_NE(HostBridge(0x78) & (1u << 10), 0u);
        EXPECT_EQ(HostBridge(0x50), 0x0003u) << "the upper half is written as 0";
        EXPECT_EQ(Written(0x5880), std::vector<uint64_t>{0x31});
        // Option bit 19 clear clears bit 5.
        SetU32(c, MC_OFFSET_OPTIONS, ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS) & ~(1u << 19));
        // The register still holds 0x31 from the first call, so getting 0x11 shows that bit 5 is
        // actively cleared and not merely left alone.
        board_.machine().ClearLog();
        LockMemoryMapRegisters(c);
        EXPECT_EQ(Written(0x5880), std::vector<uint64_t>{0x11});
      },
      true);
}

// ---- Activate-limit control ------------------------------------------------------------------

TEST_F(LateConfig, ActivateLimitOnDdr3AndSkippedOnDdr4) {
  Put({{0, 0, kDdr3}, {1, 0, kDdr3}});
  Run([&](MemInitContext *c) {
    EXPECT_EQ(ProgramActivateLimitControl(c), StepOk);
    EXPECT_TRUE(McWrites().empty()) << "second option word bit 0 clear";
    // Bit 0 of the second option word switches the whole step on; without it the call above
    // returned StepOk and wrote nothing.
    SetU32(c, MC_OFFSET_OPTIONS2, ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS2) | 1);
    // Only the low part of this byte is used: 0x35 appears as 5 at bit 6 in the values below.
    SetU8(c, MC_OFFSET_ACT_LIMIT_FIELD, 0x35);
    // Channel 0's module claims Elpida, channel 1's Samsung; channel 1 is fully tested.
    UINT8 *image0 = c->Settings.ChannelInputs[0].Dimms[0].SpdImage;
    UINT8 *image1 = c->Settings.ChannelInputs[1].Dimms[0].SpdImage;
    image0[117] = 0x02, image0[118] = 0xFE;
    image1[117] = 0x00, image1[118] = 0xCE;
    // A count of 0 stands for a DIMM that was not tested and 8 for a fully tested one. The two
    // channels differ here so that one call covers both outcomes.
    c->Results.ChannelStates[0].Dimms[0].MaxActivateCount = 0;
    c->Results.ChannelStates[1].Dimms[0].MaxActivateCount = 8;
    EXPECT_EQ(ProgramActivateLimitControl(c), StepOk);
    // This is 0x804142, and channel 1's value is 0x4142: the two channels differ only in bit 23.
    EXPECT_EQ(Written(0x42C0), std::vector<uint64_t>{(5u << 6) | (1u << 14) | (1u << 23) | 2u});
    EXPECT_EQ(Written(0x42C0 + 0x400), std::vector<uint64_t>{(5u << 6) | (1u << 14) | 2u});
    EXPECT_EQ(Written(0x42B8).size(), 1u);
    EXPECT_EQ(board_.machine().Writes(sim::Space::Mmio, McBoard::McAddr(0x42B8)).at(0).width, 8);
    EXPECT_EQ(Written(0x4C28).size(), 2u);
    EXPECT_NE(Written(0x4C28).at(0) & (1ull << 31), 0u);
    EXPECT_EQ(Written(0x43FC).size(), 1u) << "an untested DIMM sets the enable bit";
    EXPECT_TRUE(Written(0x43FC + 0x400).empty());
    // The force byte makes the fully tested channel 1 get bit 8 of 0x43FC as well, which it did
    // not get in the first run.
    SetU8(c, MC_OFFSET_ACT_LIMIT_FORCE, 1);
    board_.machine().ClearLog();
    EXPECT_EQ(ProgramActivateLimitControl(c), StepOk);
    EXPECT_EQ(Written(0x43FC + 0x400).size(), 1u);
    EXPECT_NE(board_.mc().Get(0x43FC + 0x400, 4) & 0x100, 0u);
    // A DDR4 DIMM skips its channel.
    c->Results.DramType = DramTypeDdr4;
    // Only the DRAM type in the results was changed. The option bit and the force byte are still
    // set, so the type alone must stop the writes.
    board_.machine().ClearLog();
    EXPECT_EQ(ProgramActivateLimitControl(c), StepOk);
    EXPECT_TRUE(McWrites().empty());
  });
}

// ---- FinishControllerSetup -------------------------------------------------------------------

TEST_F(LateConfig, FinishControllerSetupSeedsLaneEndFieldAndReadLatency) {
  Put({{0, 0, kDdr4}, {1, 0, kDdr4}});
  Run(
      [&](MemInitContext *c) {
        SetPassMode(c, PassModeSingle, 1);
        // Bit 3 is what enables the seed writes to 0x2000 and 0x2004; the next test leaves it out
        // and expects none.
        SetU32(c, MC_OFFSET_OPTIONS, ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS) | (1u << 3) | (1u << 12));
        c->Results.Ecc = 1;
        // Bit 23 is set in the shadow so that the check can see it cleared in the value written to
        // the register, 0x1.
        c->Shadow->Reg2008 = 0x00800001;
        board_.mc().Set(0x401C, 4, 0x00800000 | (1u << 2) | (1u << 29));  // g = 1, d = 1
        board_.mc().Set(0x401C + 0x400, 4, 0x00800000);
        // This value and the fields set in the next lines are the inputs of the read latency
        // worked out near the end; changing one of them changes the expected 24.
        board_.mc().Set(0x4020, 4, 40);             // rank 0 roundtrip
        board_.mc().Set(0x4278, 4, 1);              // rank 0 write-latency field 1, s = 0
        board_.mc().Set(0x4030, 4, (2u << 24) | (3u << 26));  // N = 3
        c->Shadow->ChannelRegs[0].Reg4070 = (16u << 16) | (12u << 21);  // tCL 16
        // Lane 0x6C of channel 0 lane 0: start -2 (0xE), width 3 -> m = 15 -> F = 17; lane 1
        // start 7, width 7 -> m = 28.
        c->Shadow->ChannelRegs[0].Lane6C[0] = (0xEu << 14) | (3u << 18);
        // The start is a signed four-bit field at bit 14, so 7 is its largest value and 0xE in
        // lane 0 means -2. The width sits above it at bit 18.
        c->Shadow->ChannelRegs[0].Lane6C[1] = (7u << 14) | (7u << 18);
        EXPECT_EQ(FinishControllerSetup(c), StepOk);
        EXPECT_EQ(Written(0x2008), std::vector<uint64_t>{0x1});
        for (int ch = 0; ch < 2; ch++) {
          ASSERT_EQ(Written(0x2000 + 4 * ch).size(), 1u);
          EXPECT_EQ(Written(0x2000 + 4 * ch)[0] & 0x3E0001, 0x3E0001u);
          // Shifting by 17 leaves exactly 0x1F, so bits 17 to 21 are set and nothing above them
          // is.
          EXPECT_EQ(Written(0x2000 + 4 * ch)[0] >> 17, 0x1Fu);
          // Bit 23 was set in both channels beforehand and is cleared here; the next test shows
          // that option bit 11 keeps it.
          EXPECT_EQ(Written(0x401C + 0x400 * ch).at(0) & (1u << 23), 0u);
          EXPECT_EQ(board_.mc().Get(0x5004 + 4 * ch, 4) & 0x3000, 0x3000u);
        }
        EXPECT_EQ(Written(0x48A8), std::vector<uint64_t>{0x3000});
        EXPECT_EQ(Written(0x48B0), std::vector<uint64_t>{0x3000});
        // The field is five bits wide at bit 13, with the lanes 0x200 apart. Lane 0 gets 17 and
        // lane 1 gets its 28 unchanged.
        EXPECT_EQ((Written(0x0070).at(0) >> 13) & 0x1F, 17u);
        EXPECT_EQ((Written(0x0270).at(0) >> 13) & 0x1F, 28u);
        // The DDR command 0x10200, then the configured power word (0 here).
        EXPECT_EQ(Written(0x5060), (std::vector<uint64_t>{0x10200, 0}));
        // Read latency, rank 0: 2 x (12 - 4 - 0 - 0 - 1 - 16 + 0) + 4 + 40 - 1 - 1 = 24.
        const auto aux = board_.machine().Writes(sim::Space::Mmio, sim::kAuxMmioBase + 0xC94);
        ASSERT_EQ(aux.size(), 1u);
        // The bracket sums to -9, so the first term is -18; adding 4 and 40 and taking off 1 twice
        // gives 24.
        EXPECT_EQ(aux[0].value, 24u);
        EXPECT_TRUE(board_.machine().Writes(sim::Space::Mmio, sim::kAuxMmioBase + 0xC04).empty());
      },
      true);
}

TEST_F(LateConfig, ChannelConfigBit23KeptWithOptionBit11) {
  Put({{0, 0, kDdr4}});
  Run([&](MemInitContext *c) {
    SetU32(c, MC_OFFSET_OPTIONS, ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS) | (1u << 11) | (1u << 10));
    board_.mc().Set(0x401C, 4, 0x00800000);
    c->Shadow->ChannelRegs[0].Lane6C[3] = 0x5;
    EXPECT_EQ(FinishControllerSetup(c), StepOk);
    // The register is still written, with the value it had, so the bit is kept by the calculation
    // and not by leaving out the write.
    EXPECT_EQ(Written(0x401C), std::vector<uint64_t>{0x00800000});
    EXPECT_TRUE(Written(0x2000).empty()) << "no seeds without option bit 3";
    // Lane 3 of channel 0 is at (6 << 8) | 0x6C. The shadow value 0x5 with bit 6 added gives 0x45.
    EXPECT_EQ(Written(0x066C).at(0) & 0x7F, 0x45u) << "feature bit 6 on lane 3";
    EXPECT_NE(board_.mc().Get(0x320C, 4) & (1u << 28), 0u);
    EXPECT_NE(board_.mc().Get(0x1C1C, 4) & (1u << 28), 0u);
    EXPECT_NE(board_.mc().Get(0x121C, 4) & (1u << 28), 0u);
    EXPECT_TRUE(Written(0x1810).empty()) << "the command group word only on LPDDR3";
  }, true);
}

// The DIMM power table, then the configured power management, whose manual values (option
// bit 20, which also leaves the table out) win.
class LateConfigPower : public LateConfig, public ::testing::WithParamInterface<bool> {};

TEST_P(LateConfigPower, ConfiguredPowerManagementFollowsTheTable) {
  const bool manual = GetParam();
  Put({{0, 0, kDdr4}});
  Run(
      [&](MemInitContext *c) {
        UINT32 options = ConfigU32(c->Settings.Config, MC_OFFSET_OPTIONS) | (1u << 23) | (1u << 24);
        // Bit 20 selects the manual values; the rest of the setup is the same in both runs, so
        // differences come from this bit alone.
        if (manual) options |= 1u << 20;
        SetU32(c, MC_OFFSET_OPTIONS, options);
        // Distinct values are used for the configuration fields so that each can be recognised in
        // the register it ends up in.
        SetU8(c, 91, 0x15);
        SetU8(c, 90, 2);
        SetU16(c, 94, 0x1234);
        SetU16(c, 96, 0x0111);
        SetU16(c, 110, 0x0888);
        SetU16(c, 132, 0x0ABC);
        SetU8(c, 135, 0x5A);
        SetU8(c, 137, 3);
        EXPECT_EQ(FinishControllerSetup(c), StepOk);
        const std::vector<McWrite> writes = McWrites();
        // The word packs byte 91 at bit 17, byte 90 at bit 22 and the word at offset 94 in the low
        // bits, with bit 15 set in addition.
        EXPECT_EQ(Written(0x58E0), std::vector<uint64_t>{(0x15u << 17) | (2u << 22) | 0x1234u | (1u << 15)});
        EXPECT_EQ(Written(0x5890), std::vector<uint64_t>{0x0111});
        EXPECT_EQ(Written(0x58DC), std::vector<uint64_t>{0x0888});
        // The configured 0x0ABC is stored with bit 16 set.
        EXPECT_EQ(board_.mc().Get(0x5060, 4), 0x10ABCu);
        EXPECT_EQ((board_.mc().Get(0x4040, 4) >> 16) & 0x1FF, 0x5Au);
        // DDR4 default table entry: weight class 5; manual: the configured class 3 alone.
        EXPECT_EQ(Written(0x5884), manual ? std::vector<uint64_t>{3} : std::vector<uint64_t>{5});
        if (!manual) {
          // The table has to be written first, since the configured values that follow are meant
          // to be the last word.
          EXPECT_LT(IndexOf(writes, 0x5884), IndexOf(writes, 0x58E0));
        }
      },
      true);
}

INSTANTIATE_TEST_SUITE_P(LateConfig, LateConfigPower, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "ManualValues" : "TableValues"); });

struct SequenceCase {
  const char *name;
  UINT32 bootPath;
  UINT8 passMode;
  bool busyStuck;
  StepResult expected;
  bool overridden;  // 0x4C2C and 0x4210 overridden around the wait
};

class LateConfigSequence : public LateConfig, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(LateConfigSequence, OverridesAroundTheWait) {
  const SequenceCase &p = GetParam();
  Put({{0, 0, kDdr4}, {1, 0, kDdr4}});
  Run([&](MemInitContext *c) {
    c->Settings.BootPath = p.bootPath;
    SetPassMode(c, p.passMode, 1);
    // The step takes the old sequence value from channel 0's register 0x402C but writes the
    // override and the restored value through 0x4C2C.
    board_.mc().Set(0x402C, 4, 0x1000);
    // The two channels start from different values, so restoring one channel's value into the
    // other would be noticed.
    board_.mc().Set(0x4210, 4, 0x12345678);
    board_.mc().Set(0x4610, 4, 0x9ABCDEF0);
    if (p.busyStuck) {
      // Bit 8 of 0x5074 is raised and then held by the model, so the wait cannot finish and the
      // step returns StepFailed.
      board_.mc().Set(0x5074, 4, 0x100);
      board_.mc().sequenceBusy.stuck = true;
    }
    EXPECT_EQ(RestoreSequenceControlAndWait(c), p.expected);
    std::vector<uint64_t> seq = Written(0x4C2C), q0 = Written(0x4210), q1 = Written(0x4610);
    if (!p.overridden) {
      EXPECT_TRUE(seq.empty() && q0.empty() && q1.empty());
    } else if (p.expected != StepOk) {
      EXPECT_EQ(seq, std::vector<uint64_t>{0x1081}) << "the overrides stay in force";
      EXPECT_EQ(q0, std::vector<uint64_t>{0x12000078});
      EXPECT_EQ(q1, (std::vector<uint64_t>{0x9A0000F0}));
    } else {
      // The override sets bits 0 and 7 in the sequence value, 0x1000 to 0x1081, and clears bits 8
      // to 23 in the per-channel one, 0x12345678 to 0x12000078. The second write in each list puts
      // the old value back.
      EXPECT_EQ(seq, (std::vector<uint64_t>{0x1081, 0x1000}));
      EXPECT_EQ(q0, (std::vector<uint64_t>{0x12000078, 0x12345678}));
      EXPECT_EQ(q1, (std::vector<uint64_t>{0x9A0000F0, 0x9ABCDEF0}));
    }
    // This write is expected in each case, including those where the wait fails or no override is
    // applied.
    EXPECT_EQ(Written(0x48A8), std::vector<uint64_t>{0x3000});
  });
}

// The overrides need both a warm or S3 boot path and the two-pass mode. FastBusy shows that the
// wait, and its failure, do not depend on them.
INSTANTIATE_TEST_SUITE_P(
    Cases, LateConfigSequence,
    ::testing::Values(SequenceCase{"FullPath", BootPathFull, PassModeBoth, false, StepOk, false},
                      SequenceCase{"WarmTwoPass", BootPathWarm, PassModeBoth, false, StepOk, true},
                      SequenceCase{"S3TwoPass", BootPathS3, PassModeBoth, false, StepOk, true},
                      SequenceCase{"WarmSinglePass", BootPathWarm, PassModeSingle, false, StepOk, false},
                      SequenceCase{"WarmTwoPassBusy", BootPathWarm, PassModeBoth, true, StepFailed, true},
                      SequenceCase{"FastBusy", BootPathFast, PassModeSingle, true, StepFailed, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
