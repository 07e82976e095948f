// The data rates the memory clock generator can make, and the lookups over them.
#pragma once

#include <stddef.h>

#include "pi/types.h"

struct MemInitContext;

// Ratio flags of a FrequencyTable row.
enum FrequencyRatioFlags : UINT8 {
  FrequencyIntegerRef133 = 0x01,  // even multiple of 133 1/3 MT/s: integer ratio on 133 1/3 MHz
  FrequencyIntegerRef100 = 0x02,  // even multiple of 100 MT/s: integer ratio on 100 MHz
  FrequencyHalfRef133 = 0x04,     // odd multiple of 133 1/3 MT/s: half ratio on 133 1/3 MHz
  FrequencyHalfRef100 = 0x08,     // odd multiple of 100 MT/s: half ratio on 100 MHz
};

// Reference-clock selector (RefClock of the results).
constexpr UINT32 RefClock133 = 0;
constexpr UINT32 RefClock100 = 1;

#pragma pack(push, 1)
struct FrequencyRow {
  UINT32 PeriodFs;  // clock period in femtoseconds
  UINT32 DataRate;  // MT/s
  UINT8 Flags;      // FrequencyRatioFlags
};
#pragma pack(pop)
static_assert(sizeof(FrequencyRow) == 9);
static_assert(offsetof(FrequencyRow, PeriodFs) == 0);
static_assert(offsetof(FrequencyRow, DataRate) == 4);
static_assert(offsetof(FrequencyRow, Flags) == 8);

// Row 0 is a sentinel, rows 1 to 98 the usable rates in ascending order (row 1 is
// 800 MT/s), row 99 all zero.
constexpr UINT32 FrequencyTableRows = 100;
constexpr UINT32 FrequencyFirstRow = 1;
constexpr UINT32 FrequencyLastRow = 98;
extern const FrequencyRow FrequencyTable[FrequencyTableRows];

// Period in fs of the row whose rate is exactly DataRate; 2500000 (800 MT/s) when no
// row matches.
UINT32 GetTckForDataRate(UINT32 DataRate);

// Fastest data rate that reference RefSelect (RefClock133 or RefClock100) can make
// without a period shorter than PeriodFs (compared in whole picoseconds). A period
// longer than the slowest row's gives row 1 (800 MT/s); a period shorter than the
// fastest row's gives the fastest row the reference can make. The half-ratio flag is 1
// on a half-ratio row and 0 on an integer row. Each out pointer may be null.
UINT32 FindFrequencyForTck(const MemInitContext *Context, UINT32 RefSelect, UINT32 PeriodFs, UINT32 *RowIndex,
                           UINT32 *RowPeriodFs, UINT8 *HalfRatio);

// The next row below Row (slower) that reference RefSelect can make: an integer-ratio
// row always, a half-ratio row only when AllowHalf is set. 0 when there is none (Row 1,
// 800 MT/s, is the slowest).
UINT32 GetNextSlowerRow(UINT32 RefSelect, UINT32 Row, UINT8 AllowHalf);
