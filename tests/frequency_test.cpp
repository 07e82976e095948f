// Frequency table contents and the two lookups.
#include "memory/config/frequency.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Packed fields are read by value (gtest binds references).
UINT32 Period(UINT32 row) { return FrequencyTable[row].PeriodFs; }
UINT32 Rate(UINT32 row) { return FrequencyTable[row].DataRate; }
UINT32 Flags(UINT32 row) { return FrequencyTable[row].Flags; }

TEST(FrequencyTable, LayoutAndTellingRows) {
  EXPECT_EQ(Period(0), 0xFFFFFFFFu);
  EXPECT_EQ(Rate(0), 0x7FFFFFFFu);
  EXPECT_EQ(Flags(0), 0u);
  EXPECT_EQ(Period(99), 0u);
  EXPECT_EQ(Rate(99), 0u);
  EXPECT_EQ(Flags(99), 0u);
  for (UINT32 row = 2; row <= 98; row++) {
    EXPECT_GT(Rate(row), Rate(row - 1)) << row;
    EXPECT_LT(Period(row), Period(row - 1)) << row;
    EXPECT_NE(Flags(row), 0u) << row;
  }

  struct Row {
    UINT32 rate, period;
    UINT32 flags;
  };
  const Row rows[] = {
      {800, 2500000, 0x3},  {1067, 1875000, 0x1}, {1100, 1818182, 0x8}, {1200, 1666667, 0x6},
      {1333, 1500000, 0x1}, {1467, 1363636, 0x4}, {1500, 1333333, 0x8}, {1600, 1250000, 0x3},
      {1867, 1071429, 0x1}, {2000, 1000000, 0x6}, {2133, 938000, 0x1},  {2400, 833333, 0x3},
      {3200, 625000, 0x3},  {6300, 317460, 0x8},  {6400, 312500, 0x1},  {8400, 238095, 0x4},
  };
  for (const Row &r : rows) {
    bool found = false;
    for (UINT32 i = 1; i <= 98; i++) {
      if (Rate(i) == r.rate) {
        found = true;
        EXPECT_EQ(Period(i), r.period) << r.rate;
        EXPECT_EQ(Flags(i), r.flags) << r.rate;
      }
    }
    EXPECT_TRUE(found) << r.rate;
  }
  // From 6400 MT/s on only the 133 MHz reference can make a rate.
  for (UINT32 i = 1; i <= 98; i++) {
    if (Rate(i) >= 6400) {
      EXPECT_EQ(Flags(i) & 0xA, 0u) << Rate(i);
    }
  }
}

// Every usable row against the rule that defines the table: 800, the multiples of 100
// MT/s from 1000 to 6300 and of 133 1/3 MT/s from 1066 2/3 to 8400, ascending, rates
// rounded to whole MT/s, periods 2 x 10^9 / exact rate rounded (2133 carries 938000),
// flags by even or odd multiple of each reference.
TEST(FrequencyTable, UsableRowsFollowTheirDefinition) {
  struct Expected {
    UINT32 num, den;  // exact rate num / den MT/s
    UINT32 flags;
  };
  std::map<UINT64, Expected> rows;  // keyed by 3 x the exact rate
  auto add = [&](UINT32 num, UINT32 den, UINT32 flag) {
    Expected &e = rows[UINT64(num) * 3 / den];
    e.num = num;
    e.den = den;
    e.flags |= flag;
  };
  add(800, 1, 0x3);
  for (UINT32 m = 10; m <= 63; m++) add(100 * m, 1, (m % 2) == 0 ? 0x2 : 0x8);
  for (UINT32 k = 8; k <= 63; k++) add(400 * k, 3, (k % 2) == 0 ? 0x1 : 0x4);
  ASSERT_EQ(rows.size(), 98u);

  UINT32 row = 1;
  for (const auto &[key, e] : rows) {
    const UINT32 rate = (2 * e.num + e.den) / (2 * e.den);
    // 2e9 / (num / den) rounded = (2e9 x den + num / 2) / num.
    const UINT32 period = rate == 2133 ? 938000u : static_cast<UINT32>((2000000000ull * e.den + e.num / 2) / e.num);
    EXPECT_EQ(Rate(row), rate) << "row " << row;
    EXPECT_EQ(Period(row), period) << "row " << row << " rate " << rate;
    EXPECT_EQ(Flags(row), e.flags) << "row " << row << " rate " << rate;
    row++;
  }
}

TEST(FrequencyTable, GetTckForDataRate) {
  EXPECT_EQ(GetTckForDataRate(1600), 1250000u);
  EXPECT_EQ(GetTckForDataRate(2133), 938000u);
  EXPECT_EQ(GetTckForDataRate(8400), 238095u);
  EXPECT_EQ(GetTckForDataRate(1866), 2500000u);  // not a table rate
  EXPECT_EQ(GetTckForDataRate(12345), 2500000u);
}

struct Lookup {
  UINT32 ref;
  UINT32 periodFs;
  UINT32 rate;
  UINT8 half;
};

TEST(FrequencyTable, FindFrequencyForTck) {
  const Lookup cases[] = {
      {0, 1250000, 1600, 0},  // exact row, integer on both references
      {1, 1250000, 1600, 0},
      {0, 1251000, 1467, 1},  // 1500 not on 133 MHz: walks to 1467 (half ratio)
      {1, 1251000, 1500, 1},  // 1500 is a half ratio on 100 MHz
      {0, 937500, 2133, 0},   // rounds to 938 ps
      {0, 938000, 2133, 0},
      {1, 312500, 6300, 1},  // 6400 is 133 MHz only
      {0, 312500, 6400, 0},
      {0, 1500000, 1333, 0},
      {1, 1500000, 1300, 1},  // 1333 not on 100 MHz: walks to 1300, a half step
      {0, 2500000, 800, 0},
      {1, 2500000, 800, 0},
      // Longer than the slowest row: clamped to 800 MT/s, never the sentinel.
      {0, 2500499, 800, 0},
      {0, 2600000, 800, 0},
      {1, 0xFFFFFFFFu, 800, 0},
      // Shorter than the fastest row: the fastest row the reference makes.
      {0, 200000, 8400, 1},
      {1, 200000, 6300, 1},
      {0, 0, 8400, 1},
  };
  for (const Lookup &c : cases) {
    UINT32 row = 0xDEAD, period = 0;
    UINT8 half = 0xEE;
    const UINT32 rate = FindFrequencyForTck(nullptr, c.ref, c.periodFs, &row, &period, &half);
    EXPECT_EQ(rate, c.rate) << "ref " << c.ref << " period " << c.periodFs;
    EXPECT_EQ(half, c.half) << "ref " << c.ref << " period " << c.periodFs;
    ASSERT_GE(row, 1u);
    ASSERT_LE(row, 98u);
    EXPECT_EQ(Rate(row), rate);
    EXPECT_EQ(period, Period(row));
  }
}

TEST(FrequencyTable, HalfFlagClearedOnIntegerRows) {
  // The flag reports the chosen row only; it is not carried over from earlier state.
  UINT8 half = 1;
  FindFrequencyForTck(nullptr, 0, 1250000, nullptr, nullptr, &half);
  EXPECT_EQ(half, 0);
  FindFrequencyForTck(nullptr, 0, 1363636, nullptr, nullptr, &half);
  EXPECT_EQ(half, 1);
}

TEST(FrequencyTable, NullOutputsAndEveryRowMapsToItself) {
  EXPECT_EQ(FindFrequencyForTck(nullptr, 0, 1071429, nullptr, nullptr, nullptr), 1867u);
  for (UINT32 i = 1; i <= 98; i++) {
    const UINT32 flags = Flags(i);
    for (UINT32 ref = 0; ref < 2; ref++) {
      UINT32 row = 0;
      UINT8 half = 0;
      FindFrequencyForTck(nullptr, ref, Period(i), &row, nullptr, &half);
      const bool makes = (flags & ((1u << ref) | (4u << ref))) != 0;
      if (makes) {
        EXPECT_EQ(row, i) << Rate(i) << " ref " << ref;
        EXPECT_EQ(half, (flags & (4u << ref)) ? 1 : 0) << Rate(i);
      } else {
        EXPECT_LT(row, i);
      }
    }
  }
}

}  // namespace

namespace {

TEST(FrequencyTable, NextSlowerRow) {
  auto rateOf = [](UINT32 row) { return row == 0 ? 0u : Rate(row); };
  // 1600 on 133 MHz: integer rows only -> 1333; with half steps -> 1467.
  UINT32 row1600 = 0;
  FindFrequencyForTck(nullptr, 0, 1250000, &row1600, nullptr, nullptr);
  EXPECT_EQ(rateOf(GetNextSlowerRow(0, row1600, 0)), 1333u);
  EXPECT_EQ(rateOf(GetNextSlowerRow(0, row1600, 1)), 1467u);
  EXPECT_EQ(rateOf(GetNextSlowerRow(1, row1600, 0)), 1400u);
  EXPECT_EQ(rateOf(GetNextSlowerRow(1, row1600, 1)), 1500u);
  // Nothing below 800 MT/s; an index past the table starts from the fastest row.
  EXPECT_EQ(GetNextSlowerRow(0, 1, 1), 0u);
  EXPECT_EQ(GetNextSlowerRow(1, 0, 1), 0u);
  EXPECT_EQ(rateOf(GetNextSlowerRow(0, 500, 1)), 8400u);
  EXPECT_EQ(rateOf(GetNextSlowerRow(1, 500, 0)), 6200u);
}

}  // namespace
