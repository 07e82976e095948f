// The frequency table and its two lookups.
#include "memory/config/frequency.h"

// Period = 2 x 10^9 / exact rate, rounded to the nearest femtosecond, except 2133 MT/s,
// which carries 938000 fs.
const FrequencyRow FrequencyTable[FrequencyTableRows] = {
    {0xFFFFFFFFu, 0x7FFFFFFFu, 0x0},  // 0: sentinel
    {2500000u, 800u, 0x3},            // 1
    {2000000u, 1000u, 0x2},           // 2
    {1875000u, 1067u, 0x1},           // 3
    {1818182u, 1100u, 0x8},           // 4
    {1666667u, 1200u, 0x6},           // 5
    {1538462u, 1300u, 0x8},           // 6
    {1500000u, 1333u, 0x1},           // 7
    {1428571u, 1400u, 0x2},           // 8
    {1363636u, 1467u, 0x4},           // 9
    {1333333u, 1500u, 0x8},           // 10
    {1250000u, 1600u, 0x3},           // 11
    {1176471u, 1700u, 0x8},           // 12
    {1153846u, 1733u, 0x4},           // 13
    {1111111u, 1800u, 0x2},           // 14
    {1071429u, 1867u, 0x1},           // 15
    {1052632u, 1900u, 0x8},           // 16
    {1000000u, 2000u, 0x6},           // 17
    {952381u, 2100u, 0x8},            // 18
    {938000u, 2133u, 0x1},            // 19
    {909091u, 2200u, 0x2},            // 20
    {882353u, 2267u, 0x4},            // 21
    {869565u, 2300u, 0x8},            // 22
    {833333u, 2400u, 0x3},            // 23
    {800000u, 2500u, 0x8},            // 24
    {789474u, 2533u, 0x4},            // 25
    {769231u, 2600u, 0x2},            // 26
    {750000u, 2667u, 0x1},            // 27
    {740741u, 2700u, 0x8},            // 28
    {714286u, 2800u, 0x6},            // 29
    {689655u, 2900u, 0x8},            // 30
    {681818u, 2933u, 0x1},            // 31
    {666667u, 3000u, 0x2},            // 32
    {652174u, 3067u, 0x4},            // 33
    {645161u, 3100u, 0x8},            // 34
    {625000u, 3200u, 0x3},            // 35
    {606061u, 3300u, 0x8},            // 36
    {600000u, 3333u, 0x4},            // 37
    {588235u, 3400u, 0x2},            // 38
    {576923u, 3467u, 0x1},            // 39
    {571429u, 3500u, 0x8},            // 40
    {555556u, 3600u, 0x6},            // 41
    {540541u, 3700u, 0x8},            // 42
    {535714u, 3733u, 0x1},            // 43
    {526316u, 3800u, 0x2},            // 44
    {517241u, 3867u, 0x4},            // 45
    {512821u, 3900u, 0x8},            // 46
    {500000u, 4000u, 0x3},            // 47
    {487805u, 4100u, 0x8},            // 48
    {483871u, 4133u, 0x4},            // 49
    {476190u, 4200u, 0x2},            // 50
    {468750u, 4267u, 0x1},            // 51
    {465116u, 4300u, 0x8},            // 52
    {454545u, 4400u, 0x6},            // 53
    {444444u, 4500u, 0x8},            // 54
    {441176u, 4533u, 0x1},            // 55
    {434783u, 4600u, 0x2},            // 56
    {428571u, 4667u, 0x4},            // 57
    {425532u, 4700u, 0x8},            // 58
    {416667u, 4800u, 0x3},            // 59
    {408163u, 4900u, 0x8},            // 60
    {405405u, 4933u, 0x4},            // 61
    {400000u, 5000u, 0x2},            // 62
    {394737u, 5067u, 0x1},            // 63
    {392157u, 5100u, 0x8},            // 64
    {384615u, 5200u, 0x6},            // 65
    {377358u, 5300u, 0x8},            // 66
    {375000u, 5333u, 0x1},            // 67
    {370370u, 5400u, 0x2},            // 68
    {365854u, 5467u, 0x4},            // 69
    {363636u, 5500u, 0x8},            // 70
    {357143u, 5600u, 0x3},            // 71
    {350877u, 5700u, 0x8},            // 72
    {348837u, 5733u, 0x4},            // 73
    {344828u, 5800u, 0x2},            // 74
    {340909u, 5867u, 0x1},            // 75
    {338983u, 5900u, 0x8},            // 76
    {333333u, 6000u, 0x6},            // 77
    {327869u, 6100u, 0x8},            // 78
    {326087u, 6133u, 0x1},            // 79
    {322581u, 6200u, 0x2},            // 80
    {319149u, 6267u, 0x4},            // 81
    {317460u, 6300u, 0x8},            // 82
    {312500u, 6400u, 0x1},            // 83
    {306122u, 6533u, 0x4},            // 84
    {300000u, 6667u, 0x1},            // 85
    {294118u, 6800u, 0x4},            // 86
    {288462u, 6933u, 0x1},            // 87
    {283019u, 7067u, 0x4},            // 88
    {277778u, 7200u, 0x1},            // 89
    {272727u, 7333u, 0x4},            // 90
    {267857u, 7467u, 0x1},            // 91
    {263158u, 7600u, 0x4},            // 92
    {258621u, 7733u, 0x1},            // 93
    {254237u, 7867u, 0x4},            // 94
    {250000u, 8000u, 0x1},            // 95
    {245902u, 8133u, 0x4},            // 96
    {241935u, 8267u, 0x1},            // 97
    {238095u, 8400u, 0x4},            // 98
    {0u, 0u, 0x0},                    // 99: end
};

// Only an exact rate matches, with no interpolation: 2133 gives 938000 fs, but 2134 falls through
// to the period of the first usable row, the slowest one. The scan also covers the end row, so a
// rate of 0 gives a period of 0.
UINT32 GetTckForDataRate(UINT32 DataRate) {
  for (UINT32 Row = 0; Row < FrequencyTableRows; Row++) {
    if (FrequencyTable[Row].DataRate == DataRate) {
      return FrequencyTable[Row].PeriodFs;
    }
  }
  return FrequencyTable[FrequencyFirstRow].PeriodFs;
}

// Femtoseconds rounded to the nearest picosecond, without overflow near 2^32.
static UINT32 RoundToPs(UINT32 PeriodFs) { return PeriodFs / 1000 + ((PeriodFs % 1000) >= 500 ? 1 : 0); }

// Turns a requested clock period into a data rate in two stages: a search for the nearest row that
// does not exceed the requested speed, then a walk towards slower rows until the reference clock
// can produce one. The result can therefore be slower than the searched row but not faster.
UINT32 FindFrequencyForTck(const MemInitContext *Context, UINT32 RefSelect, UINT32 PeriodFs, UINT32 *RowIndex,
                           UINT32 *RowPeriodFs, UINT8 *HalfRatio) {
  (void)Context;
  // Comparing in picoseconds absorbs rounding in the request. A period of 1364000 fs is slightly
  // longer than row 9's 1363636 fs and would drop to row 8 if compared in femtoseconds; here both
  // are 1364 ps and row 9 is kept.
  const UINT32 RequestPs = RoundToPs(PeriodFs);

  // Fastest row that is not faster than the request; only the usable rows count.
  UINT32 Row = FrequencyFirstRow;
  // A request slower than the first usable row skips the search and keeps that row, so the result
  // then runs faster than asked.
  if (RequestPs <= RoundToPs(FrequencyTable[FrequencyFirstRow].PeriodFs)) {
    // This stays in place when no pair below brackets the request, which happens when the request
    // is as fast as the last usable row or faster.
    Row = FrequencyLastRow;
    for (UINT32 Candidate = FrequencyFirstRow; Candidate < FrequencyLastRow; Candidate++) {
      // Periods fall as the row number rises, so at most one neighbouring pair can bracket the
      // request. For 1200 ps, row 11 has 1250 ps and row 12 has 1176 ps, so row 11 (1600 MT/s) is
      // chosen. The first comparison includes equality, so an exact period selects its own row.
      if (RoundToPs(FrequencyTable[Candidate].PeriodFs) >= RequestPs &&
          RoundToPs(FrequencyTable[Candidate + 1].PeriodFs) < RequestPs) {
        Row = Candidate;
        break;
      }
    }
  }

  // Walk down to a row the reference can make; row 1 suits both references.
  const UINT8 IntegerBit = (RefSelect == RefClock100) ? FrequencyIntegerRef100 : FrequencyIntegerRef133;
  // Any reference other than RefClock100 is treated as the 133 MHz one.
  const UINT8 HalfBit = (RefSelect == RefClock100) ? FrequencyHalfRef100 : FrequencyHalfRef133;
  UINT8 Half = 0;
  // The loop stops on reaching the first usable row without testing its flags, so the walk always
  // ends on a valid row and Half is still 0 there.
  for (; Row > FrequencyFirstRow; Row--) {
    // The integer ratio is tested first, so a row that offers both is reported without the half
    // ratio.
    if ((FrequencyTable[Row].Flags & IntegerBit) != 0) {
      break;
    }
    // Half ratios are accepted unconditionally here; only GetNextSlowerRow lets its caller exclude
    // them.
    if ((FrequencyTable[Row].Flags & HalfBit) != 0) {
      Half = 1;
      break;
    }
  }

  // Each output pointer may be null. All of them describe the row left after the walk, so index,
  // period and ratio agree with the returned rate.
  if (RowIndex != nullptr) {
    *RowIndex = Row;
  }
  if (RowPeriodFs != nullptr) {
    *RowPeriodFs = FrequencyTable[Row].PeriodFs;
  }
  if (HalfRatio != nullptr) {
    *HalfRatio = Half;
  }
  return FrequencyTable[Row].DataRate;
}

// Returns the closest row below Row that the reference can make, so feeding each result back in
// steps through the usable rates from fast to slow. The row passed in is not itself a candidate.
UINT32 GetNextSlowerRow(UINT32 RefSelect, UINT32 Row, UINT8 AllowHalf) {
  const UINT8 IntegerBit = (RefSelect == RefClock100) ? FrequencyIntegerRef100 : FrequencyIntegerRef133;
  const UINT8 HalfBit = (RefSelect == RefClock100) ? FrequencyHalfRef100 : FrequencyHalfRef133;
  // Clamping to one past the last usable row makes that last row the first candidate. A caller can
  // start from the top with any large number, and the table is not read beyond its usable part.
  if (Row > FrequencyLastRow + 1) {
    Row = FrequencyLastRow + 1;
  }
  while (Row > FrequencyFirstRow) {
    // Decrementing before the test excludes the starting row and still lets the first usable row
    // be examined, unlike the walk in FindFrequencyForTck. If Row starts at or below the first
    // usable row, the loop does not run.
    Row--;
    const UINT8 Flags = FrequencyTable[Row].Flags;
    // A row that only a half ratio can reach is passed over when AllowHalf is 0, and the search
    // continues with slower rows.
    if ((Flags & IntegerBit) != 0 || (AllowHalf != 0 && (Flags & HalfBit) != 0)) {
      return Row;
    }
  }
  // Index 0 is the sentinel row and can't be a real result, so it tells the caller that no slower
  // rate is left.
  return 0;
}
