// Records of the controller's traffic generator and checker: the address walk of a test,
// the pattern-buffer burst, the sub-sequence list of a test and the way a test is run.
#pragma once

#include <stddef.h>

#include "pi/types.h"

// Sub-sequence list that SetUpTest writes (stored as a byte).
enum TestKind : UINT8 {
  TestKindWriteRead = 0,         // T1 L, T0 L
  TestKindWriteReadRepeat = 2,   // T1 L, T0 L; only the read-back pass repeats
  TestKindDoubleOnly = 3,        // T3 D
  TestKindWriteSixDoubleRead = 4,  // T1 L, six times T2 D, T0 L
  TestKindMixed = 5,             // T1 L, T2 D, T0 L, T3 D
};

// How RunTestAndCollect runs a test (stored as a byte); any other value is one run.
enum TestRunMode : UINT8 {
  TestRunOnce = 0,
  TestRunVictimRotation = 2,     // seven runs rotating the victim pin of the command pattern
  TestRunTurnaroundTwo = 14,     // two runs stepping the first turnaround register
  TestRunTurnaroundEight = 15,   // eight runs stepping it further
};

// Indices of the four-value arrays of TestAddressDescriptor.
constexpr UINTN TestAxisRank = 0;
constexpr UINTN TestAxisBank = 1;
constexpr UINTN TestAxisRow = 2;
constexpr UINTN TestAxisColumn = 3;
constexpr UINTN TestAxisCount = 4;

#pragma pack(push, 1)

struct TestAddress {
  UINT16 Rank;    // logical test rank, resolved through the rank map
  UINT16 Bank;
  UINT16 Row;
  UINT16 Column;
};

struct TestAddressDescriptor {
  TestAddress Start;
  TestAddress End;
  UINT8 Order[TestAxisCount];
  UINT32 Interval[TestAxisCount];    // rank, bank, row, column
  UINT16 Increment[TestAxisCount];   // rank, bank, row, column
};

struct TestBurstSpec {
  UINT16 AdvanceInterval;  // replaced by its code by SetUpTest
  UINT32 FirstEntry;
  UINT32 LastEntry;
  UINT8 Variant;
};

#pragma pack(pop)

static_assert(sizeof(TestAddress) == 8);
static_assert(offsetof(TestAddress, Row) == 4);
static_assert(offsetof(TestAddress, Column) == 6);
static_assert(sizeof(TestAddressDescriptor) == 44);
static_assert(offsetof(TestAddressDescriptor, End) == 8);
static_assert(offsetof(TestAddressDescriptor, Order) == 16);
static_assert(offsetof(TestAddressDescriptor, Interval) == 20);
static_assert(offsetof(TestAddressDescriptor, Increment) == 36);
static_assert(sizeof(TestBurstSpec) == 11);
static_assert(offsetof(TestBurstSpec, FirstEntry) == 2);
static_assert(offsetof(TestBurstSpec, LastEntry) == 6);
static_assert(offsetof(TestBurstSpec, Variant) == 10);
static_assert(sizeof(TestKind) == 1 && sizeof(TestRunMode) == 1);
