// The test engine on the simulated board: the real front end reads real SPD images, the
// real decode step fills the context, then the engine's functions run on the live
// context; the checks read the controller accesses from the machine's access log and
// the simulated engine completes the tests (with errors only where a test injects them).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "mc_board.h"
#include "memory/config/spd_decode_step.h"
#include "memory/config/test_engine.h"
#include "memory/context.h"
#include "memory/step_result.h"
#include "support/spd_builder.h"

namespace {

using mctest::McBoard;
using sim::Access;
using sim::Dir;
using sim::Space;

constexpr UINT32 Ch1 = 0x400;

constexpr const char *Ddr4Single = "ddr4-sodimm-8g-1rx8-2400.bin";                // 65536 rows, 1024 columns
constexpr const char *Ddr4Dual = "ddr4-sodimm-16g-2rx8-3200-datasheet.bin";      // two ranks
constexpr const char *Ddr3Single = "ddr3l-sodimm-2g-1rx16-1600.bin";
constexpr const char *Lpddr3Dual = "lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";

using mctest::Seat;

// The default board with the given modules seated; Run decodes them with the real decode
// step and hands the live context to the test with the access log cleared.
class Rig : public mctest::SeatedRig {
 public:
  // The engine's own mechanics: no eye judges the runs, only injected faults fail.
  explicit Rig(const std::vector<mctest::Seat> &seats) : SeatedRig(seats) { mc().eye = nullptr; }

  // Controller writes to one register, oldest first.
  std::vector<Access> WritesTo(UINT32 offset) const { return mctest::McWritesTo(Log(), offset); }
  std::vector<uint64_t> Values(UINT32 offset) const { return mctest::McWriteValues(Log(), offset); }
  std::optional<uint64_t> First(UINT32 offset) const {
    auto w = WritesTo(offset);
    return w.empty() ? std::nullopt : std::optional<uint64_t>(w.front().value);
  }
  std::optional<uint64_t> Last(UINT32 offset) const { return mctest::McLastWrite(Log(), offset); }
  size_t McWritesBetween(UINT32 lo, UINT32 hi) const { return mctest::CountMc(Log(), Dir::Write, lo, hi); }
  size_t McWrites() const { return McWritesBetween(0, 0x8000); }
};

uint64_t Word64(uint32_t high, uint32_t low) { return uint64_t(high) << 32 | low; }

// ---- SetUpTest --------------------------------------------------------------------------------

TEST(TestEngineSetUp, LoopCountLineCodesAndSubSequencesByKind) {
  struct Case {
    UINT8 kind;
    UINT32 lines;
    UINT8 exponent;
    UINT32 loops;
    std::vector<uint32_t> words;  // without the wait value and bit 27
    uint32_t sequenceLow;
    uint32_t channelControl;
  };
  constexpr uint32_t T1 = 1u << 22, T2 = 2u << 22, T3 = 3u << 22;
  const std::vector<Case> cases = {
      // 128 lines: exponent form 7; twice that (256) is 8.
      {0, 128, 10, 8, {T1 | 7, 7}, 0x1800 | 1u << 28, 0x8692},
      // 127 lines: linear form 0xFF; BitLength (126) = 7 still.
      {0, 127, 10, 8, {T1 | 0xFF, 0xFF}, 0x1800 | 1u << 28, 0x8692},
      // An exponent below BitLength (lines - 1) runs once, not zero times.
      {0, 128, 5, 1, {T1 | 7, 7}, 0x1800 | 1u << 28, 0x8692},
      {2, 128, 7, 1, {T1 | 7, 7}, 0x1800 | 1u << 28 | 1u << 24, 0x8692},
      {3, 100, 12, 32, {T3 | 8}, 0x1800, 0x8692},  // D = code of 200
      // Kinds 4 and 5 always loop once and carry the pass count in the channel control.
      {4, 64, 12, 1, {T1 | 0xC0, T2 | 7, T2 | 7, T2 | 7, T2 | 7, T2 | 7, T2 | 7, 0xC0}, 0x1800 | 7u << 28,
       0x8692 | 1u << 16 | 7u << 24},
      {5, 8, 12, 1, {T1 | 0x88, T2 | 0x90, 0x88, T3 | 0x90}, 0x1800 | 3u << 28, 0x8692 | 1u << 16 | 4u << 24},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << +k.kind << " lines " << k.lines << " exponent " << +k.exponent);
    Rig rig({{0, 0, Ddr4Single}, {1, 0, Ddr4Single}});
    rig.Run([&](MemInitContext *c) {
      TestAddressDescriptor d{};
      TestBurstSpec burst{4, 0, 7, 0};
      EXPECT_EQ(SetUpTest(c, 3, k.kind, k.lines, k.exponent, &d, 0, &burst, 0, 300), StepOk);
    });
    for (UINT32 ch : {0u, 1u}) {
      EXPECT_EQ(rig.Last(0x49A0 + 4 * ch), k.loops);
      EXPECT_EQ(rig.First(0x48A8 + 8 * ch), Word64(2, k.sequenceLow));
      EXPECT_EQ(rig.Last(0x48B8 + 4 * ch), 4u);
      EXPECT_EQ(rig.Last(0x4100 + Ch1 * ch), k.channelControl);
      for (size_t j = 0; j < k.words.size(); j++) {
        // The wait value is limited to 255.
        EXPECT_EQ(rig.Last(0x4808 + 40 * ch + 4 * static_cast<UINT32>(j)), k.words[j] | 255u << 8 | 1u << 27) << j;
      }
      EXPECT_TRUE(rig.WritesTo(0x4808 + 40 * ch + 4 * static_cast<UINT32>(k.words.size())).empty() ||
                  k.words.size() == 8);
    }
  }
}

TEST(TestEngineSetUp, ChannelOneAloneSwitchesChannelZeroOffWithA32BitZero) {
  Rig rig({{0, 0, Ddr4Single}, {1, 0, Ddr4Single}});
  rig.Run([](MemInitContext *c) {
    TestAddressDescriptor d{};
    TestBurstSpec burst{4, 0, 7, 0};
    SetUpTest(c, 2, 0, 128, 10, &d, 0, &burst, 0, 0);
  });
  const auto ch0 = rig.WritesTo(0x48A8);
  ASSERT_EQ(ch0.size(), 1u);
  EXPECT_EQ(ch0[0].width, 4);
  EXPECT_EQ(ch0[0].value, 0u);
  EXPECT_EQ(rig.First(0x48B0), Word64(2, 0x1800 | 1u << 28));
  // Nothing else of channel 0's test set-up is written.
  EXPECT_TRUE(rig.WritesTo(0x4808).empty());
  EXPECT_TRUE(rig.WritesTo(0x4100).empty());
  EXPECT_TRUE(rig.WritesTo(0x4330).empty());
  EXPECT_EQ(rig.Last(0x4330 + Ch1), 0xFFFF0001u);
}

TEST(TestEngineSetUp, BurstAdvanceIntervalIsCodedInPlaceAndInThePatternControl) {
  struct Case {
    UINT16 interval;
    UINT16 code;
  };
  for (const Case &k : {Case{64, 6}, Case{63, 0x7F}, Case{1, 0x41}, Case{0, 0x40}, Case{65, 7}, Case{1000, 10}}) {
    SCOPED_TRACE(k.interval);
    Rig rig({{0, 0, Ddr4Single}});
    TestBurstSpec burst{k.interval, 0x41, 0x49, 0};
    rig.Run([&](MemInitContext *c) {
      TestAddressDescriptor d{};
      SetUpTest(c, 1, 0, 128, 10, &d, 3, &burst, 0, 0);
    });
    EXPECT_EQ(burst.AdvanceInterval, k.code);
    // Entries are kept to six bits; error mode 3 lands in bits 12-13.
    EXPECT_EQ(rig.Last(0x4200), (0x09u << 16) | (0x01u << 8) | (k.code & 0x7Fu));
    EXPECT_EQ(rig.Last(0x4330), 0xFFFF3001u);
  }
}

TEST(TestEngineSetUp, DescriptorAddressesOrderAndUpdateWords) {
  Rig rig({{0, 0, Ddr4Single}});
  rig.Run([](MemInitContext *c) {
    const TestAddressDescriptor d = {
        {2, 3, 0x1234, 0x0457}, {0, 15, 16383, 1023}, {1, 2, 3, 1}, {32, 3, 16, 40}, {1, 1, 73, 53}};
    TestBurstSpec burst{4, 0, 9, 2};
    SetUpTest(c, 1, 0, 128, 10, &d, 0, &burst, 0, 0);
  });
  // Column AND 0xFF8 in bits 0-11, row from bit 24, bank bits 48-55, rank bits 56-63.
  EXPECT_EQ(rig.Last(0x48D8), Word64(0x02030012, 0x34000450));
  EXPECT_EQ(rig.Last(0x48E8), Word64(0x000F003F, 0xFF0003F8));
  // Three all-zero tables are given with the order bytes: the word is built on 0.
  EXPECT_EQ(rig.Last(0x4908), (1u << 6) | (2u << 4) | (3u << 2) | 1u);
  // Intervals: rank 32 -> exponent 5, bank 3 linear, row 16 -> exponent 4, column 40 -> 6.
  const uint32_t high = 5u << 24 | 1u << 20 | (3u << 12 | 1u << 19) | 1u << 6 | 4u;
  const uint32_t low = 73u << 20 | 6u << 12 | 53u << 3;
  EXPECT_EQ(rig.Last(0x4910), Word64(high, low));
  // Burst variant 2: no single-burst bits in the channel control.
  EXPECT_EQ(rig.Last(0x4100), 0x8690u);
  EXPECT_EQ(rig.Last(0x4144), 0u);
  EXPECT_EQ(rig.Last(0x4338), 0u);
  EXPECT_EQ(rig.Last(0x4334), 0u);
}

TEST(TestEngineSetUp, PartialAddressingMergesIntoTheRegisters) {
  Rig rig({{0, 0, Ddr4Single}});
  rig.Run([&](MemInitContext *c) {
    rig.mc().Set(0x4910 + 8, 8, ~uint64_t(0));
    rig.mc().Set(0x4908 + 4, 4, 0xFFFFFFFF);
    const UINT32 intervals[4] = {0, 0, 15, 31};
    const UINT8 table[4] = {1, 0, 0, 1};
    ProgramTestAddressing(c, 1, nullptr, nullptr, nullptr, intervals, nullptr, table, nullptr, nullptr);
  });
  // Only the interval fields (and their linear flags) change; increments stay.
  const uint64_t update = *rig.Last(0x4910 + 8);
  const uint32_t high = static_cast<uint32_t>(update >> 32), low = static_cast<uint32_t>(update);
  EXPECT_EQ(high & 0x9F09F02F, (1u << 31) | (1u << 19) | 15u | (1u << 5));
  EXPECT_EQ(high & 0x007003C0, 0x007003C0u);
  EXPECT_EQ(low & 0x0009F000, (31u << 12) | (1u << 19));
  EXPECT_EQ(low & 0xFFF007F8, 0xFFF007F8u);
  // The first table: entry 0 in bit 23, entry 3 in bit 20; bits 13-15 cleared.
  EXPECT_EQ(rig.Last(0x4908 + 4), (0xFFFFFFFFu & ~(0xFu << 20) & ~(0x7u << 13)) | (0x9u << 20));
  EXPECT_TRUE(rig.WritesTo(0x48D8 + 8).empty());
  EXPECT_TRUE(rig.WritesTo(0x48E8 + 8).empty());
}

TEST(TestEngineSetUp, UnknownKindWritesNothing) {
  Rig rig({{0, 0, Ddr4Single}});
  rig.Run([&](MemInitContext *c) {
    TestAddressDescriptor d{};
    TestBurstSpec burst{64, 0, 7, 0};
    for (UINT8 kind : {1, 6, 255}) EXPECT_EQ(SetUpTest(c, 1, kind, 128, 10, &d, 0, &burst, 0, 0), StepBadParameter);
    EXPECT_EQ(burst.AdvanceInterval, 64);
  });
  EXPECT_EQ(rig.McWrites(), 0u);
}

TEST(TestEngineSetUp, FixedSetUpsPickTheDescriptorOfTheMemoryTypeAndLeaveTheirRunMode) {
  struct Case {
    const char *file;
    int which;  // 0 command, 1 data, 2 sweep
    uint64_t start;
    uint64_t end;
    uint32_t sequenceLow;
    uint32_t loops;
    uint32_t pattern;  // 0x4200
    UINT8 runMode;
  };
  const uint64_t zero = 0;
  const uint64_t dataEnd = Word64(0, 0x3F8);
  for (const Case &k : {
           Case{Ddr4Single, 0, zero, Word64(0x000F003F, 0xFF0003F8), 0x1800 | 1u << 28, 8, 9u << 16 | 0x44, 2},
           Case{Ddr3Single, 0, zero, Word64(0x00070007, 0xFF0003F8), 0x1800 | 1u << 28, 8, 9u << 16 | 0x44, 2},
           Case{Lpddr3Dual, 0, zero, Word64(0x00070007, 0xFF0003F8), 0x1800 | 1u << 28, 8, 9u << 16 | 0x44, 2},
           Case{Ddr4Single, 1, zero, dataEnd, 0x1800 | 1u << 28, 8, 7u << 16 | 0x44, 0},
           Case{Ddr4Single, 2, zero, Word64(0x00010000, 0), 0x1800 | 1u << 28 | 1u << 24, 8, 3u << 16 | 0x41, 0},
           Case{Ddr3Single, 2, zero, dataEnd, 0x1800 | 1u << 28 | 1u << 24, 8, 3u << 16 | 0x41, 0},
           Case{Lpddr3Dual, 2, Word64(0x00040000, 0), Word64(0x00040000, 0), 0x1800 | 1u << 28 | 1u << 24, 8,
                3u << 16 | 0x41, 0},
       }) {
    SCOPED_TRACE(testing::Message() << k.file << " set-up " << k.which);
    Rig rig({{0, 0, k.file}});
    rig.Run([&](MemInitContext *c) {
      c->Results.TestRunMode = 99;
      if (k.which == 0) SetUpCommandPatternTest(c, 1, 10, 1);
      if (k.which == 1) SetUpDataPatternTest(c, 1, 10, 1);
      if (k.which == 2) SetUpSweepTest(c, 1);
      EXPECT_EQ(c->Results.TestRunMode, k.runMode);
    });
    EXPECT_EQ(rig.Last(0x48D8), k.start);
    EXPECT_EQ(rig.Last(0x48E8), k.end);
    EXPECT_EQ(rig.First(0x48A8), Word64(2, k.sequenceLow));
    EXPECT_EQ(rig.Last(0x49A0), k.loops);
    EXPECT_EQ(rig.Last(0x4200), k.pattern);
    EXPECT_EQ(rig.Last(0x4198), k.which == 0 ? 1u : 0u);
    // The command test programs the pattern once; the others leave it.
    EXPECT_EQ(rig.WritesTo(0x41A0).size(), k.which == 0 ? 1u : 0u);
    EXPECT_EQ(rig.Last(0x4330), k.which == 2 ? 0xFFFF0001u : 0xFFFF1001u);
  }
}

// ---- Pattern stores ---------------------------------------------------------------------------

TEST(TestEnginePatterns, InitLoadsSixtyTwoEntriesAndTheSeedsOfPopulatedChannelsOnly) {
  Rig rig({{0, 0, Ddr4Single}});
  rig.Run([](MemInitContext *c) { InitTestPatterns(c); });
  const auto index = rig.Values(0x4290);
  ASSERT_EQ(index.size(), 62u * 8);
  for (size_t k = 0; k < index.size(); k++) EXPECT_EQ(index[k], 0x8000000u + k / 8) << k;
  // Entry 0 from A = 0, B = 0x01010101: bytes 0, 8, 16, 24 are 0xAA, the others 0xF0.
  const auto data = rig.Values(0x429C);
  EXPECT_EQ(data[0], 0u);
  EXPECT_EQ(data[1], 0x01010101u);
  EXPECT_EQ(data[4], 0xFEFEFEFEu);
  EXPECT_EQ(data[7], 0xFFFFFFFFu);
  EXPECT_EQ(rig.Values(0x42A0), data);
  // Entry 8: A = 0x86186186 (bit 1 set, bit 0 clear), B = 0x41041041 (bit 0 set):
  // byte 0 = 0xAA, byte 1 = 0xCC, byte 6 = 0xC0. Plane 1 is bit 1 of each byte.
  const uint32_t a = 0x86186186, b = 0x41041041;
  uint32_t plane1 = 0;
  for (int j = 0; j < 32; j++) {
    const bool ba = (a >> j) & 1, bb = (b >> j) & 1;
    const uint8_t byte = bb ? (ba ? 0xC0 : 0xAA) : (ba ? 0xCC : 0xF0);
    plane1 |= uint32_t((byte >> 1) & 1) << j;
  }
  EXPECT_EQ(data[8 * 8 + 1], plane1);
  // Plane selects with the enable bit, and a closing 0 after every load (ten loads).
  const auto planes = rig.Values(0x4294);
  EXPECT_EQ(planes.size(), 62u * 8 + 10);
  EXPECT_EQ(planes.back(), 0u);
  EXPECT_EQ(planes[3], 0x10003u);
  EXPECT_EQ(rig.Last(0x4114), 0x00A10CA1u);
  EXPECT_EQ(rig.Last(0x4118), 0x00EF0D08u);
  EXPECT_EQ(rig.Last(0x411C), 0x00AD0A1Eu);
  EXPECT_EQ(rig.Last(0x4108), 0x00A10CA1u);
  EXPECT_EQ(rig.Last(0x4110), 0x00AD0A1Eu);
  EXPECT_EQ(rig.Last(0x4138), 0x0A010102u);
  EXPECT_EQ(rig.McWritesBetween(0x4100 + Ch1, 0x4400 + Ch1), 0u);  // channel 1 is empty
}

TEST(TestEnginePatterns, BufferFromIndexListAndItsEdges) {
  Rig rig({{0, 0, Ddr4Single}, {1, 0, Ddr4Single}});
  rig.Run([](MemInitContext *c) {
    const UINT8 pattern[2] = {0x01, 0x80};
    const UINT8 index[3] = {0, 1, 1};  // bit j of a word follows index[(32w + j) mod 3]
    LoadPatternBuffer(c, pattern, index, 3, 5000);
    LoadPatternBuffer(c, pattern, index, 0, 1);  // no list: nothing
  });
  uint32_t plane0[2] = {0, 0}, plane7[2] = {0, 0};
  for (int w = 0; w < 2; w++)
    for (int j = 0; j < 32; j++) {
      const bool first = (32 * w + j) % 3 == 0;
      plane0[w] |= uint32_t(first) << j;
      plane7[w] |= uint32_t(!first) << j;
    }
  for (UINT32 ch : {0u, 1u}) {
    const auto w0 = rig.Values(0x429C + Ch1 * ch), w1 = rig.Values(0x42A0 + Ch1 * ch);
    ASSERT_EQ(w0.size(), 8u);
    EXPECT_EQ(w0[0], plane0[0]);
    EXPECT_EQ(w1[0], plane0[1]);
    EXPECT_EQ(w0[7], plane7[0]);
    EXPECT_EQ(w1[7], plane7[1]);
    EXPECT_EQ(w0[3], 0u);
    // Every plane goes to the same entry, limited to 4095.
    for (uint64_t v : rig.Values(0x4290 + Ch1 * ch)) EXPECT_EQ(v, 0x8000000u + 4095);
    EXPECT_EQ(rig.Last(0x4294 + Ch1 * ch), 0u);
  }
}

TEST(TestEnginePatterns, CommandPatternVictimPinsByMemoryType) {
  struct Case {
    const char *file;
    UINT8 period, phase;
    UINT32 entry;
    uint64_t word;
  };
  for (const Case &k : {
           // No victim: every pin carries bit 1 of the entry number.
           Case{Ddr4Single, 7, 8, 2, Word64(0xF00, 0x0F01FFFF)},
           Case{Ddr4Single, 7, 8, 1, 0},
           Case{Ddr3Single, 7, 8, 3, Word64(0x700, 0x0700FFFF)},
           // Victims 0, 7, 14, 21 carry bit 0: DDR4 position 21 is bit 40.
           Case{Ddr4Single, 7, 0, 1, Word64(0x100, 0x4081)},
           Case{Ddr4Single, 7, 0, 2, Word64(0xE00, 0x0F01BF7E)},
           // Other types: position 21 is bit 42, 16 is bit 24.
           Case{Ddr3Single, 7, 0, 1, Word64(0x400, 0x4081)},
           Case{Ddr3Single, 8, 0, 1, Word64(0, 0x01000101)},
       }) {
    SCOPED_TRACE(testing::Message() << k.file << " period " << +k.period << " phase " << +k.phase << " entry "
                                    << k.entry);
    Rig rig({{0, 0, k.file}, {1, 0, k.file}});
    rig.Run([&](MemInitContext *c) { ProgramCommandPattern(c, 1, k.period, k.phase); });
    const auto entries = rig.Values(0x41C8 + Ch1);
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[k.entry], k.word);
    EXPECT_EQ(rig.Last(0x41C0 + Ch1), 16u);
    EXPECT_EQ(rig.Last(0x41A0 + Ch1), 0x30000222u);
    EXPECT_EQ(rig.Last(0x41BC + Ch1), 0x06010102u);
    EXPECT_EQ(rig.Last(0x41A4 + Ch1), 0x00096EA1u);
    EXPECT_EQ(rig.Last(0x41A8 + Ch1), 0x00CABEEFu);
    EXPECT_EQ(rig.Last(0x41AC + Ch1), 0x0053DEADu);
    EXPECT_TRUE(rig.WritesTo(0x41C8).empty());
  }
}

// ---- Rank map and reset -----------------------------------------------------------------------

TEST(TestEngineRanks, MapKeepsTheChannelsRanksLowestFirst) {
  struct Case {
    UINT8 request;
    UINT8 result;
    uint32_t map;
    std::optional<uint32_t> endRank;  // bits 56-58 of the end address
  };
  for (const Case &k : {
           Case{0x0A, 1, 0x31, 1},  // ranks 1 and 3
           Case{0x0F, 1, 0x3210, 3},
           Case{0x04, 1, 0x2, 0},
           Case{0xF0, 0, 0, std::nullopt},  // none of the channel's ranks
       }) {
    SCOPED_TRACE(+k.request);
    Rig rig({{0, 0, Ddr4Dual}, {0, 1, Ddr4Dual}});
    rig.Run([&](MemInitContext *c) {
      ASSERT_EQ(c->Results.ChannelStates[0].RankMask, 0xF);
      rig.mc().Set(0x48E8, 8, Word64(0xFFFFFFFF, 0x12345678));
      rig.mc().Set(0x48A8, 4, k.result ? 0x1000 : 0x1800);
      EXPECT_EQ(MapRanksForTest(c, 0, k.request), k.result);
    });
    EXPECT_EQ(rig.Last(0x4930), k.map);
    if (k.endRank) {
      EXPECT_EQ(rig.Last(0x48E8), Word64(0xF8FFFFFF | *k.endRank << 24, 0x12345678));
      EXPECT_EQ(rig.Last(0x48A8), 0x1800u);
    } else {
      EXPECT_TRUE(rig.WritesTo(0x48E8).empty());
      EXPECT_EQ(rig.Last(0x48A8), 0x1000u);
    }
  }
}

TEST(TestEngineRanks, MapOnAnEmptyOrUnknownChannel) {
  Rig rig({{0, 0, Ddr4Single}});
  rig.Run([](MemInitContext *c) {
    EXPECT_EQ(MapRanksForTest(c, 1, 0xF), 0);  // channel 1 has no ranks
    EXPECT_EQ(MapRanksForTest(c, 2, 0xF), 0);
  });
  EXPECT_EQ(rig.Last(0x4930 + 4), 0u);
  EXPECT_EQ(rig.McWritesBetween(0x4938, 0x4940), 0u);
}

TEST(TestEngineRanks, ResetStopsTheEngineAndResetsTheMaskedSequences) {
  Rig rig({{0, 0, Ddr4Single}, {1, 0, Ddr4Single}});
  unsigned startedBefore = 0;
  rig.Run([&](MemInitContext *c) {
    rig.mc().Set(0x48A8, 8, Word64(2, 0x2800));
    rig.mc().Set(0x48B0, 8, Word64(2, 0x3800));
    startedBefore = rig.mc().testsStarted;
    ResetTestEngine(c, 1);
  });
  EXPECT_EQ(rig.Values(0x48A8), (std::vector<uint64_t>{Word64(2, 0x1800), 0x1000}));
  EXPECT_EQ(rig.Values(0x48B0), (std::vector<uint64_t>{Word64(2, 0x3000)}));
  EXPECT_EQ(rig.Values(0x4D98), (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(rig.Values(0x4800), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(rig.mc().testsStarted, startedBefore);  // the start pulse under 0x4D98 runs no test
}

TEST(TestEngineRanks, RankGeometryWalkFollowsTheDimm) {
  Rig rig({{0, 0, Ddr4Single}, {1, 0, Ddr4Single}});
  TestAddressDescriptor d{};
  UINT8 first = 1;
  std::vector<uint64_t> afterFirst;
  rig.Run([&](MemInitContext *c) {
    c->Results.RankMaskAll = 1;
    rig.mc().Set(0x48B0, 4, 0x800);
    SetUpTestForRankGeometry(c, &d, 0, &first);
    EXPECT_EQ(first, 0);
    const size_t loopWrites = rig.board().McWrites(0x49A0);
    SetUpTestForRankGeometry(c, &d, 0, &first);  // not the first call: geometry only
    SetUpTestForRankGeometry(c, &d, 1, &first);  // rank 1 is absent: nothing
    EXPECT_EQ(rig.board().McWrites(0x49A0), loopWrites);
  });
  // 65536 rows, 1024 columns: N = 1024 / 256 = 4.
  EXPECT_EQ(d.End.Row, 65535);
  EXPECT_EQ(d.End.Column, 768);
  EXPECT_EQ(d.Interval[TestAxisRow], 3u);
  EXPECT_EQ(d.Increment[TestAxisColumn], 32);
  EXPECT_EQ(d.Increment[TestAxisRow], 1024);
  EXPECT_EQ(d.Start.Bank, 1);
  for (UINT32 ch : {0u, 1u}) {
    SCOPED_TRACE(ch);
    EXPECT_EQ(rig.First(0x48D8 + 8 * ch), Word64(0x00010000, 0));
    EXPECT_EQ(rig.Last(0x48E8 + 8 * ch), Word64(0x000100FF, 0xFF000300));
    // Old bit 11 is kept (set on channel 1 only).
    EXPECT_EQ(rig.First(0x48A8 + 8 * ch), Word64(2, 0x10001000u | (ch ? 0x800u : 0u)));
    EXPECT_EQ(rig.Values(0x49A0 + 4 * ch), (std::vector<uint64_t>{1}));
    EXPECT_EQ(rig.Last(0x4200 + Ch1 * ch), 0x40u);
    EXPECT_EQ(rig.Last(0x4100 + Ch1 * ch), 0x8392u);
    // c = BitLength (64 * 4 - 1) = 8.
    EXPECT_EQ(rig.Last(0x4808 + 40 * ch), 8u | 0x400000u);
    EXPECT_EQ(rig.Last(0x480C + 40 * ch), 8u | 0x8000000u);
    // Row interval 3 (linear) and column increment 32, row increment 1024 (12 bits: 0x400).
    const uint64_t update = *rig.Last(0x4910 + 8 * ch);
    EXPECT_EQ(uint32_t(update >> 32) & 0x2F, 3u | 1u << 5);
    EXPECT_EQ(uint32_t(update) & 0xFFF007F8, 0x400u << 20 | 32u << 3);
  }
}

// ---- Running ----------------------------------------------------------------------------------

TEST(TestEngineRun, CleanRunsAndInjectedLaneErrors) {
  struct Case {
    UINT8 mask;
    uint16_t lanes0, lanes1;
    UINT8 expected;
  };
  for (const Case &k : {
           Case{3, 0, 0, 0},
           Case{3, 0, 0x008, 2},
           Case{1, 0, 0x1FF, 0},  // errors outside the mask are not reported
           Case{3, 0x100, 0x001, 3},
       }) {
    SCOPED_TRACE(testing::Message() << "mask " << +k.mask << " lanes " << k.lanes0 << "/" << k.lanes1);
    Rig rig({{0, 0, Ddr4Single}, {1, 0, Ddr4Single}});
    rig.mc().testEngine.errorLanes[0] = k.lanes0;
    rig.mc().testEngine.errorLanes[1] = k.lanes1;
    rig.Run([&](MemInitContext *c) {
      ASSERT_EQ(SetUpDataPatternTest(c, 3, 10, 0), StepOk);
      EXPECT_EQ(MapRanksForTest(c, 0, 0xF), 1);
      EXPECT_EQ(MapRanksForTest(c, 1, 0xF), 2);
      EXPECT_EQ(RunTestAndCollect(c, k.mask, c->Results.TestRunMode, 1, 0), k.expected);
    });
    EXPECT_EQ(rig.Values(0x4800), (std::vector<uint64_t>{5}));
    if (k.lanes1 == 0x008) {
      EXPECT_EQ(rig.mc().Get(0x434C + Ch1, 4), 0x008u);
      EXPECT_EQ(rig.mc().Get(0x430C + Ch1, 4), 1u);
      EXPECT_EQ(rig.mc().Get(0x4340 + Ch1, 8), 0xFF000000u);
    }
    if (k.lanes0 & 0x100) {
      EXPECT_EQ(rig.mc().Get(0x4348, 4), 0xFFu);
    }
    // What the trace's test_engine key reports: one run on both channels, failing where
    // the model failed a lane (whatever the mask lets the module see).
    const auto &counts = rig.mc().testCounts;
    EXPECT_EQ(counts.runs, 1u);
    EXPECT_EQ(counts.failingRuns, (k.lanes0 | k.lanes1) != 0 ? 1u : 0u);
    EXPECT_EQ(counts.channelRuns[0] + counts.channelRuns[1], 2u);
    EXPECT_EQ(counts.channelFailingRuns[0], k.lanes0 != 0 ? 1u : 0u);
    EXPECT_EQ(counts.channelFailingRuns[1], k.lanes1 != 0 ? 1u : 0u);
  }
}

TEST(TestEngineRun, VictimRotationRunsSevenTimesWithEachPhase) {
  Rig rig({{0, 0, Ddr4Single}});
  unsigned resets = 0;
  rig.Run([&](MemInitContext *c) {
    SetUpCommandPatternTest(c, 1, 10, 0);
    resets = rig.mc().ddrIoResets;
    EXPECT_EQ(RunTestAndCollect(c, 1, c->Results.TestRunMode, 0, 0), 0);
    resets = rig.mc().ddrIoResets - resets;
  });
  EXPECT_EQ(rig.Values(0x4800), std::vector<uint64_t>(7, 1));
  // One pattern per run after the set-up's; in run s the victim is position s (entry 1
  // has bit 0 set: only the victims).
  EXPECT_EQ(rig.WritesTo(0x41A0).size(), 1u + 7);
  const auto all = rig.Values(0x41C8);
  ASSERT_GE(all.size(), 7u * 8);
  const std::vector<uint64_t> entries(all.end() - 7 * 8, all.end());
  for (int s = 0; s < 7; s++) {
    const uint64_t entry1 = entries[8 * s + 1];
    EXPECT_NE(entry1 & (uint64_t(1) << s), 0u) << s;
    EXPECT_EQ(entry1 & ((uint64_t(1) << s) - 1), 0u) << s;
  }
  EXPECT_EQ(resets, 7u);  // the DDR I/O is reset before every run
}

TEST(TestEngineRun, TurnaroundModesStepTheCachedRegisterAndRestoreIt) {
  struct Case {
    UINT8 mode;
    UINT8 errorMode;
    int failingRun;  // -1: none
    size_t runs;
    UINT8 expected;
  };
  for (const Case &k : {
           Case{15, 1, 2, 3, 1},   // stop rule: finishes in run 2, still restores
           Case{15, 0, 2, 8, 1},   // no stop rule: all eight runs
           Case{15, 3, -1, 8, 0},
           Case{14, 0, -1, 2, 0},
           Case{14, 1, 0, 1, 1},
       }) {
    SCOPED_TRACE(testing::Message() << "mode " << +k.mode << " error mode " << +k.errorMode << " failing run "
                                    << k.failingRun);
    Rig rig({{0, 0, Ddr4Single}});
    const uint32_t cached = 0xA03E3F05;  // F0 5, F1 63, F2 62
    rig.Run([&](MemInitContext *c) {
      c->Shadow->ChannelRegs[0].Turnaround[0] = cached;
      TestAddressDescriptor d{};
      TestBurstSpec burst{4, 0, 7, 0};
      SetUpTest(c, 1, 0, 128, 10, &d, k.errorMode, &burst, 0, 0);
      const unsigned base = rig.mc().testsStarted;
      rig.mc().testEngine.laneErrors = [&, base](unsigned ch, unsigned run) -> uint16_t {
        return (ch == 0 && k.failingRun >= 0 && run - base == unsigned(k.failingRun)) ? 0x1 : 0;
      };
      EXPECT_EQ(RunTestAndCollect(c, 1, k.mode, 1, 0), k.expected);
    });
    const auto writes = rig.Values(0x400C);
    ASSERT_EQ(writes.size(), k.runs + 1);
    for (size_t s = 0; s < k.runs; s++) {
      const uint32_t t = k.mode == 15 ? uint32_t(s % 4) : uint32_t(s);
      const uint32_t f2 = k.mode == 15 ? ((62 + t) & 63) : 62;
      EXPECT_EQ(writes[s], (cached & 0xFFC0C0C0) | ((5 + t) & 63) | ((63 + t) & 63) << 8 | f2 << 16) << s;
    }
    EXPECT_EQ(writes.back(), cached);
    EXPECT_EQ(rig.Values(0x4800).size(), k.runs);
    if (k.mode == 15) {
      const auto updates = rig.Values(0x4910);
      ASSERT_EQ(updates.size(), 1 + k.runs);  // set-up, then one per run
      for (size_t s = 0; s < k.runs; s++) {
        const uint32_t high = uint32_t(updates[1 + s] >> 32);
        EXPECT_EQ(high & 0x9F000000, (s <= 3 ? 31u << 24 : 0u) | 1u << 31) << s;
      }
    } else {
      EXPECT_EQ(rig.Values(0x4910).size(), 1u);
    }
  }
}

TEST(TestEngineRun, ATestThatNeverFinishesFailsItsChannelsWithoutHanging) {
  Rig rig({{0, 0, Ddr4Single}, {1, 0, Ddr4Single}});
  rig.mc().testEngine.stuck = true;
  rig.Run([&](MemInitContext *c) {
    c->Shadow->ChannelRegs[1].Turnaround[0] = 0x1234;
    SetUpDataPatternTest(c, 3, 10, 0);
    EXPECT_EQ(RunTestAndCollect(c, 2, 15, 1, 0), 2);
  });
  EXPECT_EQ(rig.Values(0x4800).size(), 1u);  // no further run after the time-out
  EXPECT_EQ(rig.Last(0x400C + Ch1), 0x1234u);
}

// ---- Helper -----------------------------------------------------------------------------------

TEST(TestEngineHelpers, SplitCommandDescriptor) {
  struct Case {
    UINT16 descriptor, address;
    UINT16 addressOut;
    UINT8 bank, command;
  };
  for (const Case &k : {
           Case{0, 0xFFFF, 0x3FF, 0, 0},
           Case{0x0001, 0, 0, 0, 4},   // command bit 0 becomes bit 2
           Case{0x0006, 0, 0, 0, 3},   // bits 1 and 2 -> 1 and 0
           Case{0x0040, 0x155, 0x555, 0, 0},  // A10
           Case{0x0038, 0, 0x3800, 0, 0},     // A11-A13
           Case{0x0380, 0, 0, 7, 0},
           Case{0x03FF, 0x3FF, 0x3FFF, 7, 7},
       }) {
    UINT16 address = 0xDEAD;
    UINT8 bank = 0xEE, command = 0xEE;
    SplitCommandDescriptor(k.descriptor, k.address, &address, &bank, &command);
    EXPECT_EQ(address, k.addressOut) << k.descriptor;
    EXPECT_EQ(bank, k.bank) << k.descriptor;
    EXPECT_EQ(command, k.command) << k.descriptor;
  }
}

}  // namespace
