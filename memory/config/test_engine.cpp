/*
 * Drives the memory controller's test engine: it fills the data and command pattern stores,
 * programs write and read sub-sequences with an address walk for each channel, starts the engine
 * and returns one error bit per channel. InitTestPatterns loads the entries that data bursts draw
 * on, and a set-up function then turns a test kind, a line count and an address descriptor into
 * register values. The three ready-made set-ups also record a run mode in the context.
 * MapRanksForTest narrows a test to chosen ranks and must follow the set-up, which rewrites the
 * end address and the rank-map bit. RunTestAndCollect may start the engine several times, varying
 * command patterns or turnaround fields between runs, and puts the turnaround register back
 * afterwards.
 */
#include "memory/config/test_engine.h"

#include "memory/config/ddr_handshake.h"
#include "memory/config/dram_commands.h"
#include "memory/context.h"
#include "memory/core/bounded_wait.h"
#include "memory/core/mc_access.h"

namespace {

// ---- Register addressing ---------------------------------------------------------------------
constexpr UINT32 ChannelReg(UINT32 Offset, UINT32 Channel) { return Offset + TestChannelStride * Channel; }
constexpr UINT32 SequenceConfig(UINT32 Channel) { return TestSequenceConfigBase + 8 * Channel; }
constexpr UINT32 SubSequence(UINT32 Channel, UINT32 Index) {
  return TestSubSequenceBase + TestSubSequenceStride * Channel + 4 * Index;
}

constexpr UINT32 ChannelCount = 2;
constexpr UINT8 AllChannels = 3;

// ---- Field layouts ---------------------------------------------------------------------------
constexpr UINT32 ControlStart = 1u << 0;
constexpr UINT32 ControlStop = 1u << 1;
constexpr UINT32 ControlClearErrors = 1u << 2;
// The status word has one error bit per channel from bit 0 and one done bit per channel from bit
// 16, so a channel mask can be compared with either after a shift.
constexpr UINT32 StatusDoneShift = 16;

constexpr UINT32 SubSequenceValid = 1u << 27;
constexpr UINT32 SubSequenceWaitShift = 8;
constexpr UINT32 SubSequenceTypeShift = 22;
// Larger waits are capped here, so that the wait field at bit 8 cannot run into the type field at
// bit 22.
constexpr UINT32 SubSequenceMaxWait = 255;
constexpr UINT8 SubSequenceRead = 0;
constexpr UINT8 SubSequenceWrite = 1;
constexpr UINT8 SubSequenceDoubleA = 2;
constexpr UINT8 SubSequenceDoubleB = 3;
constexpr UINT32 MaxSubSequences = 8;

// Address update word, high half.
constexpr UINT32 UpdateRankIntervalShift = 24;  // 5 bits, linear flag bit 31
constexpr UINT32 UpdateRankLinear = 1u << 31;
constexpr UINT32 UpdateRankIncrementShift = 20; // 3 bits
constexpr UINT32 UpdateBankIntervalShift = 12;  // 5 bits, linear flag bit 19
constexpr UINT32 UpdateBankLinear = 1u << 19;
constexpr UINT32 UpdateBankIncrementShift = 6;  // 4 bits
constexpr UINT32 UpdateRowIntervalShift = 0;    // 4 bits, linear flag bit 5
constexpr UINT32 UpdateRowLinear = 1u << 5;
// Interval and increment fields share both halves of the update word. Separate masks let
// ProgramTestAddressing replace one group and keep the other.
constexpr UINT32 UpdateHighIntervalMask = (0x1Fu << UpdateRankIntervalShift) | UpdateRankLinear |
                                          (0x1Fu << UpdateBankIntervalShift) | UpdateBankLinear |
                                          (0xFu << UpdateRowIntervalShift) | UpdateRowLinear;
constexpr UINT32 UpdateHighIncrementMask = (0x7u << UpdateRankIncrementShift) | (0xFu << UpdateBankIncrementShift);
// Address update word, low half.
constexpr UINT32 UpdateRowIncrementShift = 20;  // 12 bits
constexpr UINT32 UpdateColumnIntervalShift = 12;  // 5 bits, linear flag bit 19
constexpr UINT32 UpdateColumnLinear = 1u << 19;
constexpr UINT32 UpdateColumnIncrementShift = 3;  // 8 bits
constexpr UINT32 UpdateLowIntervalMask = (0x1Fu << UpdateColumnIntervalShift) | UpdateColumnLinear;
constexpr UINT32 UpdateLowIncrementMask = (0xFFFu << UpdateRowIncrementShift) | (0xFFu << UpdateColumnIncrementShift);

constexpr UINT32 IntervalLinearMax = 31;
// The row interval field has only 4 bits, so the largest interval it can hold literally is 15 and
// not 31.
constexpr UINT32 RowIntervalLinearMax = 15;

// Address order word.
constexpr UINT32 OrderFieldsMask = 0xFF;
constexpr UINT32 OrderTableShift[3] = {20, 24, 28};
constexpr UINT32 OrderFirstTableClears = 0x7u << 13;

// Channel test control.
constexpr UINT32 ChannelControlBase = 0x8690;
constexpr UINT32 ChannelControlSingleBurst = 2;
constexpr UINT32 ChannelControlMultiPass = 1u << 16;
constexpr UINT32 ChannelControlPassShift = 24;

constexpr UINT32 ErrorControlBase = 0xFFFF0001;
constexpr UINT32 ErrorModeShift = 12;

// Command pattern generator.
constexpr UINT32 CommandConfigValue = 16;
constexpr UINT32 CommandGeneratorValue = 0x30000222;
constexpr UINT32 CommandSelectValue = 0x06010102;
constexpr UINT32 CommandSeedValues[3] = {0x00096EA1, 0x00CABEEF, 0x0053DEAD};
constexpr UINT32 CommandPatternEntries = 8;

constexpr UINT32 PatternWriteEnable = 0x8000000;
constexpr UINT32 PatternPlaneSelect = 0x10000;

// Turnaround fields stepped by the run modes 14 and 15.
constexpr UINT32 TurnaroundFieldShift[3] = {0, 8, 16};
constexpr UINT32 TurnaroundFieldMask = 0x3F;

// ---- Constant set-ups ------------------------------------------------------------------------
constexpr UINT32 FixedTestLines = 128;

constexpr TestAddressDescriptor CommandTestDdr4 = {
    {0, 0, 0, 0}, {0, 15, 16383, 1023}, {0, 0, 0, 0}, {32, 3, 3, 0}, {1, 1, 73, 53}};
constexpr TestAddressDescriptor CommandTestDdr3 = {
    {0, 0, 0, 0}, {0, 7, 2047, 1023}, {0, 0, 0, 0}, {32, 3, 3, 0}, {1, 1, 73, 53}};
constexpr TestAddressDescriptor DataTest = {
    {0, 0, 0, 0}, {0, 0, 0, 1023}, {0, 0, 0, 0}, {32, 0, 0, 0}, {1, 0, 0, 1}};
constexpr TestAddressDescriptor SweepTestDdr4 = {
    {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}};
constexpr TestAddressDescriptor SweepTestDdr3 = {
    {0, 0, 0, 0}, {0, 0, 0, 1023}, {0, 0, 0, 0}, {32, 0, 0, 0}, {1, 0, 0, 1}};
constexpr TestAddressDescriptor SweepTestLpddr3 = {
    {0, 4, 0, 0}, {0, 4, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};

// These burst set-ups are templates. Each set-up function copies one to a local, because SetUpTest
// changes the interval in the object it is given.
constexpr TestBurstSpec CommandTestBurst = {4, 0, 9, 2};
constexpr TestBurstSpec DataTestBurst = {4, 0, 7, 0};
constexpr TestBurstSpec SweepTestBurst = {1, 0, 3, 0};

// Passing zero tables is not the same as passing null: zeros are written to the order word, while
// null leaves its fields as they are.
constexpr UINT8 ZeroOrderTable[4] = {0, 0, 0, 0};

// The bits sit 8 apart, so the eight rotations of the first load select each of the 32 positions
// exactly once.
constexpr UINT32 InitialMaskB = 0x01010101;
// Bits 0, 6, 12, 18, 24 and 30 are set. Six rotations are therefore enough for every one of the 32
// positions to be selected at least once.
constexpr UINT32 VictimMaskB = 0x41041041;
constexpr UINT32 VictimMasksA[9] = {0x86186186, 0x18618618, 0x30C30C30, 0xA28A28A2, 0x8A28A28A,
                                    0x14514514, 0x28A28A28, 0x92492492, 0x24924924};
constexpr UINT32 DataSeeds[3] = {0x00A10CA1, 0x00EF0D08, 0x00AD0A1E};

BOOLEAN InMask(UINT8 Mask, UINT32 Channel) { return ((Mask >> Channel) & 1) != 0 ? 1 : 0; }

BOOLEAN Populated(MemInitContext *Context, UINT32 Channel) {
  return IsChannelPopulated(&Context->Results, static_cast<UINT8>(Channel)) != 0 ? 1 : 0;
}

UINT32 RotateLeft1(UINT32 Value) { return (Value << 1) | (Value >> 31); }

UINT32 PatternIndexWord(UINT32 Entry) {
  // An entry past the end is directed to the last entry, which keeps an oversized number out of
  // the neighbouring fields of the index word.
  return (Entry < TestPatternEntryCount ? Entry : TestPatternEntryCount - 1) + PatternWriteEnable;
}

// Clears first and then sets, each half on its own. Set bits outside the clear mask are simply
// added, so a caller that replaces a field must name the whole field in the clear mask.
void ReadModifyWrite64(MemInitContext *Context, UINT32 Offset, UINT32 ClearLow, UINT32 SetLow, UINT32 ClearHigh,
                       UINT32 SetHigh) {
  const UINT64 value = ReadMcRegister64(Context, Offset);
  const UINT32 low = (static_cast<UINT32>(value) & ~ClearLow) | SetLow;
  const UINT32 high = (static_cast<UINT32>(value >> 32) & ~ClearHigh) | SetHigh;
  WriteMcRegister64(Context, Offset, low, high);
}

void ReadModifyWrite32(MemInitContext *Context, UINT32 Offset, UINT32 Clear, UINT32 Set) {
  const UINT32 value = ReadMcRegister32(Context, Offset);
  WriteMcRegister32(Context, Offset, (value & ~Clear) | Set);
}

// Address layout: bits 3-11 column (column AND 0xFF8), bits 24-41 row, bits 48-55 bank,
// bits 56-63 rank.
constexpr UINT32 TestRowMask = 0x3FFFF;
void WriteTestAddress(MemInitContext *Context, UINT32 Offset, const TestAddress *Address) {
  // The row straddles the two halves: its low 8 bits go to bits 24-31 and the rest to the bottom
  // of the high half. Row 16383 gives 0xFF in the top byte of the low half and 0x3F in the high
  // half. Column 1023 is stored as 1016, since its low three bits are dropped.
  const UINT32 row = Address->Row;
  const UINT32 low = (Address->Column & 0xFF8u) | (row << 24);
  const UINT32 high = (row >> 8) | static_cast<UINT32>(Address->Bank & 0xFF) << 16 |
                      static_cast<UINT32>(Address->Rank & 0xFF) << 24;
  WriteMcRegister64(Context, Offset, low, high);
}

UINT32 OrderTableNibble(const UINT8 *Table) {
  // Entry 0 in the top bit of the nibble, entry 3 in the bottom bit.
  UINT32 nibble = 0;
  for (UINT32 i = 0; i < 4; i++) {
    // Entries count from the top bit down, so a table of {1, 0, 0, 0} gives 8. Only bit 0 of each
    // entry is used.
    nibble |= static_cast<UINT32>(Table[i] & 1) << (3 - i);
  }
  return nibble;
}

// Encodes one interval and places it with its literal flag. Interval 3 is stored as 3 with the
// flag set; interval 32 against a limit of 31 is stored as exponent 5 with the flag clear.
UINT32 IntervalField(UINT32 Interval, UINT32 LinearMax, UINT32 FieldMask, UINT32 Shift, UINT32 LinearBit) {
  BOOLEAN linear = 0;
  const UINT32 code = TestIntervalCode(Interval, LinearMax, &linear);
  return ((code & FieldMask) << Shift) | (linear ? LinearBit : 0);
}

struct SubSequenceList {
  UINT8 Count;
  // Index placed at bit 24 of the sequence word. It is 1 for the repeating kind, which points at
  // the read entry, and 0 for the other kinds.
  UINT8 FirstRepeated;
  UINT8 Types[MaxSubSequences];
};

// The sub-sequence list of a test kind; FALSE for a kind without one.
BOOLEAN KindSubSequences(UINT8 Kind, SubSequenceList *List) {
  // An unknown kind leaves the list unfilled, so the caller must test the result before using it.
  // SetUpTest does so before it writes a register.
  switch (Kind) {
    case TestKindWriteRead:
    case TestKindWriteReadRepeat:
      *List = {2, static_cast<UINT8>(Kind == TestKindWriteReadRepeat ? 1 : 0), {SubSequenceWrite, SubSequenceRead}};
      return 1;
    case TestKindDoubleOnly:
      *List = {1, 0, {SubSequenceDoubleB}};
      return 1;
    case TestKindWriteSixDoubleRead:
      *List = {8, 0,
               {SubSequenceWrite, SubSequenceDoubleA, SubSequenceDoubleA, SubSequenceDoubleA, SubSequenceDoubleA,
                SubSequenceDoubleA, SubSequenceDoubleA, SubSequenceRead}};
      return 1;
    case TestKindMixed:
      *List = {4, 0, {SubSequenceWrite, SubSequenceDoubleA, SubSequenceRead, SubSequenceDoubleB}};
      return 1;
    default:
      return 0;
  }
}

// For these kinds SetUpTest leaves the loop count at 1 and puts a pass count in the channel
// control word instead.
BOOLEAN IsMultiPassKind(UINT8 Kind) { return (Kind == TestKindWriteSixDoubleRead || Kind == TestKindMixed) ? 1 : 0; }

UINT32 ReplaceTurnaroundFields(UINT32 Cached, UINT32 FieldCount, UINT32 Step) {
  UINT32 value = Cached;
  for (UINT32 f = 0; f < FieldCount; f++) {
    const UINT32 shift = TurnaroundFieldShift[f];
    // Each field is computed from the cached word and not from the last value written, so steps do
    // not add up over the runs. The sum wraps within 6 bits and cannot carry into the next field:
    // 62 plus 3 gives 1.
    const UINT32 field = ((Cached >> shift) + Step) & TurnaroundFieldMask;
    value = (value & ~(TurnaroundFieldMask << shift)) | (field << shift);
  }
  return value;
}

// Shared between the wait loop and its caller. Status keeps the last value read, so the error and
// done bits can still be examined after a timeout.
struct DoneWait {
  UINT8 Mask;
  UINT32 Status;
};

BOOLEAN TestDone(MemInitContext *Context, void *Arg) {
  DoneWait *wait = static_cast<DoneWait *>(Arg);
  wait->Status = ReadMcRegister32(Context, TestStatusRegister);
  // Done means that every channel in the mask has finished, not just one of them. An empty mask
  // counts as done on the first read.
  return ((wait->Status >> StatusDoneShift) & wait->Mask) == wait->Mask ? 1 : 0;
}

}  // namespace

// ---- Codes -----------------------------------------------------------------------------------

UINT8 TestLineCountCode(UINT32 Lines) {
  // Up to 127 the count is stored literally with bit 7 as the flag. Above that the code is an
  // exponent, rounded up to the next power of two: 128 gives 7, and 200 gives 8, which stands for
  // 256 lines.
  if (Lines <= 127) {
    return static_cast<UINT8>(Lines | 0x80);
  }
  return BitLength(Lines - 1);
}

// Intervals above LinearMax can be expressed only as powers of two and are rounded up, so 33 gives
// exponent 6, meaning 64. The flag tells the caller which form it received, since both can yield
// the same number.
UINT32 TestIntervalCode(UINT32 Interval, UINT32 LinearMax, BOOLEAN *Linear) {
  if (Interval <= LinearMax) {
    *Linear = 1;
    return Interval;
  }
  *Linear = 0;
  return BitLength(Interval - 1);
}

// The literal form carries its flag in bit 6: 4 becomes 0x44, while 64 becomes exponent 6. The
// encoding must be applied only once, because 0x44 encoded again is read as an interval of 68 and
// gives 7.
UINT16 TestAdvanceIntervalCode(UINT32 Interval) {
  if (Interval <= 63) {
    return static_cast<UINT16>(Interval | 0x40);
  }
  return BitLength(Interval - 1);
}

// ---- Pattern stores --------------------------------------------------------------------------

void WritePatternTable(MemInitContext *Context, UINT32 Seed0, UINT32 Seed1, UINT32 Seed2) {
  const UINT32 seeds[3] = {Seed0, Seed1, Seed2};
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    if (!Populated(Context, ch)) continue;
    for (UINT32 i = 0; i < 3; i++) {
      // Both seed sets of a channel receive the same three values.
      WriteMcRegister32(Context, ChannelReg(TestDataSeedB + 4 * i, ch), seeds[i]);
      WriteMcRegister32(Context, ChannelReg(TestDataSeedA + 4 * i, ch), seeds[i]);
    }
  }
}

// Gives each of 32 bit positions a byte waveform chosen by its bits in the two masks, then rotates
// both masks by one for the next entry. Over consecutive entries each waveform thus moves across
// the positions. The entries are written to every populated channel.
void LoadPatternBufferFromMasks(MemInitContext *Context, UINT32 MaskA, UINT32 MaskB, UINT32 EntryCount,
                                UINT32 FirstEntry) {
  UINT32 a = MaskA;
  UINT32 b = MaskB;
  for (UINT32 n = 0; n < EntryCount; n++) {
    const UINT32 entry = FirstEntry + n;
    UINT8 bytes[32];
    for (UINT32 j = 0; j < 32; j++) {
      const BOOLEAN bitA = ((a >> j) & 1) != 0 ? 1 : 0;
      const BOOLEAN bitB = ((b >> j) & 1) != 0 ? 1 : 0;
      // The four mask combinations give four distinct bytes: 0xF0 with neither bit set, 0xCC with
      // only A, 0xAA with only B and 0xC0 with both.
      bytes[j] = bitB ? (bitA ? 0xC0 : 0xAA) : (bitA ? 0xCC : 0xF0);
    }
    for (UINT32 p = 0; p < TestPatternPlaneCount; p++) {
      UINT32 word = 0;
      for (UINT32 j = 0; j < 32; j++) {
        // The store is written by bit plane, so the bytes are transposed: bit j of plane p is bit
        // p of byte j. A position holding 0xF0 adds 0 to planes 0 to 3 and 1 to planes 4 to 7.
        word |= static_cast<UINT32>((bytes[j] >> p) & 1) << j;
      }
      for (UINT32 ch = 0; ch < ChannelCount; ch++) {
        if (!Populated(Context, ch)) continue;
        // The data words and the plane number are set before the index word, which carries the
        // write enable. Changing this order would pair the index write with values left from the
        // plane before.
        WriteMcRegister32(Context, ChannelReg(TestPatternWriteData0, ch), word);
        WriteMcRegister32(Context, ChannelReg(TestPatternWriteData1, ch), word);
        WriteMcRegister32(Context, ChannelReg(TestPatternWritePlane, ch), p + PatternPlaneSelect);
        WriteMcRegister32(Context, ChannelReg(TestPatternWriteIndex, ch), PatternIndexWord(entry));
      }
    }
    a = RotateLeft1(a);
    b = RotateLeft1(b);
  }
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    // Clears the plane select once loading ends, so the port is not left pointing at the last
    // plane.
    if (Populated(Context, ch)) WriteMcRegister32(Context, ChannelReg(TestPatternWritePlane, ch), 0);
  }
}

// Loads a single entry from a caller's byte pattern. The 64 positions, 32 per data word, take
// their bytes through the index list, which repeats when it is shorter than 64. Each index must
// lie within Pattern, as nothing here checks it.
void LoadPatternBuffer(MemInitContext *Context, const UINT8 *Pattern, const UINT8 *Index, UINT8 ListLength,
                       UINT32 Entry) {
  if (ListLength == 0) {
    return;  // no index list: nothing to load
  }
  for (UINT32 p = 0; p < TestPatternPlaneCount; p++) {
    for (UINT32 w = 0; w < 2; w++) {
      UINT32 word = 0;
      for (UINT32 j = 0; j < 32; j++) {
        // With a list of three, position 32, the first of the second word, uses list element 2, so
        // the repetition runs on across the word boundary.
        const UINT8 byte = Pattern[Index[(32 * w + j) % ListLength]];
        word |= static_cast<UINT32>((byte >> p) & 1) << j;
      }
      for (UINT32 ch = 0; ch < ChannelCount; ch++) {
        if (Populated(Context, ch)) WriteMcRegister32(Context, ChannelReg(TestPatternWriteData0 + 4 * w, ch), word);
      }
    }
    for (UINT32 ch = 0; ch < ChannelCount; ch++) {
      if (!Populated(Context, ch)) continue;
      WriteMcRegister32(Context, ChannelReg(TestPatternWritePlane, ch), p + PatternPlaneSelect);
      WriteMcRegister32(Context, ChannelReg(TestPatternWriteIndex, ch), PatternIndexWord(Entry));
    }
  }
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    if (Populated(Context, ch)) WriteMcRegister32(Context, ChannelReg(TestPatternWritePlane, ch), 0);
  }
}

// Lays out the pattern store: entries 0 to 7 come from the first mask pair, and nine blocks of six
// follow at entries 8 to 61. The data seeds and the data select value are then written for the
// populated channels.
void InitTestPatterns(MemInitContext *Context) {
  LoadPatternBufferFromMasks(Context, 0, InitialMaskB, 8, 0);
  for (UINT32 i = 0; i < 9; i++) {
    LoadPatternBufferFromMasks(Context, VictimMasksA[i], VictimMaskB, 6, 8 + 6 * i);
  }
  WritePatternTable(Context, DataSeeds[0], DataSeeds[1], DataSeeds[2]);
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    if (Populated(Context, ch)) WriteMcRegister32(Context, ChannelReg(TestDataSelect, ch), TestDataSelectValue);
  }
}

// Splits the command and address positions into victims, which are those where position modulo
// Period equals Phase, and all the others. Each group gets its own bit stream over the eight
// entries. With Period 7 and Phase 2 the victims are positions 2, 9, 16 and, on DDR4, 23.
void ProgramCommandPattern(MemInitContext *Context, UINT8 Channel, UINT8 Period, UINT8 Phase) {
  const UINT32 ch = Channel;
  const BOOLEAN ddr4 = Context->Results.DramType == DramTypeDdr4 ? 1 : 0;
  // Positions 0..Direct-1 map to their own bit; the next two groups of Group positions map
  // to bits 24.. and 40.. .
  const UINT32 positions = ddr4 ? 25 : 22;
  const UINT32 direct = ddr4 ? 17 : 16;
  const UINT32 group = ddr4 ? 4 : 3;
  WriteMcRegister32(Context, ChannelReg(TestCommandConfig, ch), CommandConfigValue);
  for (UINT32 e = 0; e < CommandPatternEntries; e++) {
    UINT32 low = 0;
    UINT32 high = 0;
    for (UINT32 q = 0; q < positions; q++) {
      const BOOLEAN victim = (Period != 0 && q % Period == Phase) ? 1 : 0;
      // Victims follow bit 0 of the entry number and the others follow bit 1, so entries 0 to 3
      // cover all four combinations and entries 4 to 7 repeat them.
      const UINT32 bit = victim ? (e & 1) : ((e >> 1) & 1);
      if (q < direct) {
        low |= bit << q;
      } else if (q < direct + group) {
        low |= bit << (24 + q - direct);
      } else {
        // The second group starts at bit 40 of the 64-bit entry, which is bit 8 of the high half.
        // On DDR4, position 21 lands there.
        high |= bit << (40 - 32 + q - direct - group);
      }
    }
    // All entries go through the same port offset, so only the order of the writes tells them
    // apart.
    WriteMcRegister64(Context, ChannelReg(TestCommandEntryPort, ch), low, high);
  }
  WriteMcRegister32(Context, ChannelReg(TestCommandGenerator, ch), CommandGeneratorValue);
  WriteMcRegister32(Context, ChannelReg(TestCommandSelect, ch), CommandSelectValue);
  WriteMcRegister32(Context, ChannelReg(TestCommandSeed0, ch), CommandSeedValues[0]);
  WriteMcRegister32(Context, ChannelReg(TestCommandSeed1, ch), CommandSeedValues[1]);
  WriteMcRegister32(Context, ChannelReg(TestCommandSeed2, ch), CommandSeedValues[2]);
}

// ---- Set-up ----------------------------------------------------------------------------------

void ProgramTestAddressing(MemInitContext *Context, UINT8 Channel, const TestAddress *Start, const TestAddress *End,
                           const UINT8 *Order, const UINT32 *Intervals, const UINT16 *Increments,
                           const UINT8 *OrderTable0, const UINT8 *OrderTable1, const UINT8 *OrderTable2) {
  // Each null argument leaves the matching part of the registers unchanged, which lets a caller
  // update, for example, only the end address and the intervals. The order word and the update
  // word are each written once, after all their fields are assembled.
  const UINT32 ch = Channel;
  if (Start != nullptr) WriteTestAddress(Context, TestStartAddressBase + 8 * ch, Start);
  if (End != nullptr) WriteTestAddress(Context, TestEndAddressBase + 8 * ch, End);

  const UINT8 *tables[3] = {OrderTable0, OrderTable1, OrderTable2};
  if (Order != nullptr || OrderTable0 != nullptr || OrderTable1 != nullptr || OrderTable2 != nullptr) {
    const UINT32 offset = TestAddressOrderBase + 4 * ch;
    const BOOLEAN all = (Order != nullptr && OrderTable0 != nullptr && OrderTable1 != nullptr && OrderTable2 != nullptr)
                            ? 1
                            : 0;
    // The old word is needed only when some part is missing. With all four parts given, building
    // from zero also clears the bits outside the fields.
    UINT32 word = all ? 0 : ReadMcRegister32(Context, offset);
    if (Order != nullptr) {
      word = (word & ~OrderFieldsMask) | static_cast<UINT32>(Order[0] & 3) << 6 |
             static_cast<UINT32>(Order[1] & 3) << 4 | static_cast<UINT32>(Order[2] & 3) << 2 |
             static_cast<UINT32>(Order[3] & 3);
    }
    for (UINT32 t = 0; t < 3; t++) {
      if (tables[t] == nullptr) continue;
      word = (word & ~(0xFu << OrderTableShift[t])) | OrderTableNibble(tables[t]) << OrderTableShift[t];
      // Writing the first table also clears bits 13 to 15; the other two tables leave those bits
      // alone.
      if (t == 0) word &= ~OrderFirstTableClears;
    }
    WriteMcRegister32(Context, offset, word);
  }

  if (Intervals != nullptr || Increments != nullptr) {
    const UINT32 offset = TestAddressUpdateBase + 8 * ch;
    UINT32 low = 0;
    UINT32 high = 0;
    // As with the order word, the register is read only if one of the two groups has to be
    // preserved.
    if (Intervals == nullptr || Increments == nullptr) {
      const UINT64 value = ReadMcRegister64(Context, offset);
      low = static_cast<UINT32>(value);
      high = static_cast<UINT32>(value >> 32);
    }
    if (Intervals != nullptr) {
      // Both interval masks include the literal flags, so an old flag cannot survive beside a new
      // exponent.
      high &= ~UpdateHighIntervalMask;
      low &= ~UpdateLowIntervalMask;
      high |= IntervalField(Intervals[TestAxisRank], IntervalLinearMax, 0x1F, UpdateRankIntervalShift,
                            UpdateRankLinear);
      high |= IntervalField(Intervals[TestAxisBank], IntervalLinearMax, 0x1F, UpdateBankIntervalShift,
                            UpdateBankLinear);
      high |= IntervalField(Intervals[TestAxisRow], RowIntervalLinearMax, 0xF, UpdateRowIntervalShift,
                            UpdateRowLinear);
      low |= IntervalField(Intervals[TestAxisColumn], IntervalLinearMax, 0x1F, UpdateColumnIntervalShift,
                           UpdateColumnLinear);
    }
    if (Increments != nullptr) {
      high &= ~UpdateHighIncrementMask;
      low &= ~UpdateLowIncrementMask;
      // Increments are stored literally and cut to their field width, so a row increment must stay
      // below 4096 and a column increment below 256 to be kept whole.
      high |= static_cast<UINT32>(Increments[TestAxisRank] & 0x7) << UpdateRankIncrementShift;
      high |= static_cast<UINT32>(Increments[TestAxisBank] & 0xF) << UpdateBankIncrementShift;
      low |= static_cast<UINT32>(Increments[TestAxisRow] & 0xFFF) << UpdateRowIncrementShift;
      low |= static_cast<UINT32>(Increments[TestAxisColumn] & 0xFF) << UpdateColumnIncrementShift;
    }
    WriteMcRegister64(Context, offset, low, high);
  }
}

// Works out all the values shared by the channels, programs each selected channel, disables the
// others and finishes with a short ZQ calibration, whose result is returned. Lines must be at
// least 1 because the exponent is taken from Lines - 1. A bad kind returns before any register or
// the burst spec is touched.
StepResult SetUpTest(MemInitContext *Context, UINT8 ChannelMask, UINT8 Kind, UINT32 Lines, UINT8 LoopExponent,
                     const TestAddressDescriptor *Descriptor, UINT8 ErrorMode, TestBurstSpec *Burst,
                     UINT8 CommandPattern, UINT32 Wait) {
  SubSequenceList list;
  if (!KindSubSequences(Kind, &list)) {
    return StepBadParameter;
  }
  const UINT32 m = BitLength(Lines - 1);
  UINT32 loops = 1;
  // LoopExponent is the exponent of the total line count, so the lines of one pass are taken off
  // it. 128 lines use 7, and an exponent of 10 then leaves 2 to the power 3 = 8 loops. An exponent
  // below that of the lines gives one loop.
  if (!IsMultiPassKind(Kind) && LoopExponent >= m) {
    const UINT32 exponent = LoopExponent - m;
    // The cap keeps the shift within 32 bits, where a larger shift count would be undefined.
    loops = 1u << (exponent < 31 ? exponent : 31);
  }
  const UINT32 lineCode = TestLineCountCode(Lines);
  // Sub-sequences of the two double types cover twice the lines: for 128 lines they get the code
  // of 256, which is 8.
  const UINT32 doubleCode = TestLineCountCode(2 * Lines);
  // The encoded value replaces the plain one in the caller's object. A burst spec must therefore
  // be filled in afresh for each call, or the second call would encode a code.
  Burst->AdvanceInterval = TestAdvanceIntervalCode(Burst->AdvanceInterval);
  const UINT32 wait = Wait < SubSequenceMaxWait ? Wait : SubSequenceMaxWait;

  const UINT32 lastIndex = static_cast<UINT32>(list.Count) - 1;
  UINT32 channelControl = ChannelControlBase;
  if (Burst->Variant != 2 && Burst->Variant != 4) channelControl |= ChannelControlSingleBurst;
  if (IsMultiPassKind(Kind)) {
    // The pass count is limited to 7. For 128 lines it would be 8 and is therefore written as 7.
    const UINT32 passes = static_cast<UINT32>(BitLength(Lines - 1)) + 1;
    channelControl |= ChannelControlMultiPass | (passes < 7 ? passes : 7) << ChannelControlPassShift;
  }

  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    if (!InMask(ChannelMask, ch)) continue;
    WriteMcRegister32(Context, ChannelReg(TestCommandPatternEnable, ch), CommandPattern);
    if (CommandPattern != 0) {
      // Phase 8 never matches with period 7: every pin carries bit 1 of the entry number.
      ProgramCommandPattern(Context, static_cast<UINT8>(ch), 7, 8);
    }
    WriteMcRegister32(Context, TestLoopCountBase + 4 * ch, loops);
    // The entry count is stored as the index of the last entry, so two sub-sequences put 1 at bit
    // 28 and eight put 7. The rank-map bit is set here as well, which undoes an earlier clearing
    // by MapRanksForTest.
    WriteMcRegister64(Context, SequenceConfig(ch),
                      TestSequenceRankMapBit | TestSequenceEnableBit | lastIndex << 28 |
                          static_cast<UINT32>(list.FirstRepeated) << 24,
                      TestSequenceHighWord);
    WriteMcRegister8(Context, TestSequenceByteBase + 4 * ch, 4);
    for (UINT32 j = 0; j < list.Count; j++) {
      const UINT8 type = list.Types[j];
      const UINT32 code = (type == SubSequenceDoubleA || type == SubSequenceDoubleB) ? doubleCode : lineCode;
      WriteMcRegister32(Context, SubSequence(ch, j),
                        code | wait << SubSequenceWaitShift | static_cast<UINT32>(type) << SubSequenceTypeShift |
                            SubSequenceValid);
    }
    ProgramTestAddressing(Context, static_cast<UINT8>(ch), &Descriptor->Start, &Descriptor->End, Descriptor->Order,
                          Descriptor->Interval, Descriptor->Increment, ZeroOrderTable, ZeroOrderTable,
                          ZeroOrderTable);
    WriteMcRegister32(Context, ChannelReg(TestPatternControl, ch),
                      (Burst->LastEntry & 0x3F) << 16 | (Burst->FirstEntry & 0x3F) << 8 |
                          (Burst->AdvanceInterval & 0x7Fu));
    WriteMcRegister32(Context, ChannelReg(TestChannelControl, ch), channelControl);
    WriteMcRegister32(Context, ChannelReg(TestChannelClear4144, ch), 0);
    // Bit 0 of the error mode ends up at bit 12, where RunTestAndCollect reads it back to decide
    // whether to stop after a failing run.
    WriteMcRegister32(Context, ChannelReg(TestErrorControl, ch),
                      ErrorControlBase | static_cast<UINT32>(ErrorMode & 3) << ErrorModeShift);
    WriteMcRegister64(Context, ChannelReg(TestErrorClear4338, ch), 0, 0);
    WriteMcRegister8(Context, ChannelReg(TestErrorClear4334, ch), 0);
  }
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    // One control register starts the engine for both channels, so a channel outside the mask has
    // its enable bit cleared to keep settings of an earlier test from taking part.
    if (!InMask(ChannelMask, ch)) WriteMcRegister32(Context, SequenceConfig(ch), 0);
  }
  return IssueZqCalibration(Context, ChannelMask, ZqCalibrationShort);
}

// Enables the command pattern generator and selects the victim rotation mode, in which
// RunTestAndCollect replaces the neutral pattern of the set-up with a new phase for each run. The
// run mode is recorded even if the set-up fails, so the result has to be checked.
StepResult SetUpCommandPatternTest(MemInitContext *Context, UINT8 ChannelMask, UINT8 LoopExponent, UINT8 ErrorMode) {
  TestBurstSpec burst = CommandTestBurst;
  const TestAddressDescriptor *descriptor =
      Context->Results.DramType == DramTypeDdr4 ? &CommandTestDdr4 : &CommandTestDdr3;
  const StepResult result = SetUpTest(Context, ChannelMask, TestKindWriteRead, FixedTestLines, LoopExponent,
                                      descriptor, ErrorMode, &burst, 1, 0);
  Context->Results.TestRunMode = TestRunVictimRotation;
  return result;
}

// Leaves the command pattern generator off and needs a single run, as the stress comes from the
// data pattern entries alone.
StepResult SetUpDataPatternTest(MemInitContext *Context, UINT8 ChannelMask, UINT8 LoopExponent, UINT8 ErrorMode) {
  TestBurstSpec burst = DataTestBurst;
  const StepResult result = SetUpTest(Context, ChannelMask, TestKindWriteRead, FixedTestLines, LoopExponent,
                                      &DataTest, ErrorMode, &burst, 0, 0);
  Context->Results.TestRunMode = TestRunOnce;
  return result;
}

// The loop exponent is fixed at 10, which with 128 lines gives 8 loops. The repeating kind makes
// the read entry the repeated one, and error mode 0 does not stop the runs at an error.
StepResult SetUpSweepTest(MemInitContext *Context, UINT8 ChannelMask) {
  TestBurstSpec burst = SweepTestBurst;
  const UINT32 type = Context->Results.DramType;
  const TestAddressDescriptor *descriptor = type == DramTypeDdr4      ? &SweepTestDdr4
                                            : type == DramTypeLpddr3 ? &SweepTestLpddr3
                                                                     : &SweepTestDdr3;
  const StepResult result =
      SetUpTest(Context, ChannelMask, TestKindWriteReadRepeat, FixedTestLines, 10, descriptor, 0, &burst, 0, 0);
  Context->Results.TestRunMode = TestRunOnce;
  return result;
}

// Limits a channel's test to the requested ranks that exist and returns the channel's bit, or 0 if
// none is left, so results can be combined into a channel mask. It must run after SetUpTest, which
// would overwrite the end rank and set the rank-map bit again.
UINT8 MapRanksForTest(MemInitContext *Context, UINT8 Channel, UINT8 RankMask) {
  if (Channel >= ChannelCount) {
    return 0;
  }
  const UINT32 ch = Channel;
  const UINT32 kept = RankMask & Context->Results.ChannelStates[ch].RankMask & 0xF;
  if (kept == 0) {
    WriteMcRegister32(Context, TestRankMapBase + 4 * ch, 0);
    // With no rank left, the map is zeroed and its enable bit cleared, so a map from an earlier
    // test cannot be reused.
    ReadModifyWrite32(Context, SequenceConfig(ch), TestSequenceRankMapBit, 0);
    return 0;
  }
  UINT32 map = 0;
  UINT32 count = 0;
  for (UINT32 rank = 0; rank < MaxRanksPerChannel; rank++) {
    if ((kept >> rank) & 1) {
      // Logical ranks are numbered without gaps, with one nibble each. Ranks 1 and 3 give the map
      // 0x31 and a last logical rank of 1, so the address walk covers both without meeting a
      // missing rank.
      map |= rank << (4 * count);
      count++;
    }
  }
  WriteMcRegister32(Context, TestRankMapBase + 4 * ch, map);
  // End address bits 56-58: the last logical test rank.
  ReadModifyWrite64(Context, TestEndAddressBase + 8 * ch, 0, 0, 0x7u << 24, (count - 1) << 24);
  ReadModifyWrite32(Context, SequenceConfig(ch), 0, TestSequenceRankMapBit);
  return static_cast<UINT8>(1u << ch);
}

// Pulses start under the reset gate and then replaces start with stop. The selected channels are
// enabled for the pulse only, as far as the rank map goes: the rank-map bit ends up clear on both
// channels, so a set-up or MapRanksForTest has to set it again.
void ResetTestEngine(MemInitContext *Context, UINT8 ChannelMask) {
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    if (InMask(ChannelMask, ch)) {
      ReadModifyWrite64(Context, SequenceConfig(ch), TestSequenceResetBit,
                        TestSequenceRankMapBit | TestSequenceEnableBit, 0, 0);
    } else {
      ReadModifyWrite64(Context, SequenceConfig(ch), TestSequenceRankMapBit, 0, 0, 0);
    }
  }
  WriteMcRegister32(Context, TestResetGateRegister, 2);
  WriteMcRegister32(Context, TestControlRegister, ControlStart);
  // The control word is read while the gate is still set, and its other bits are carried into the
  // stop write made after the gate is released.
  const UINT32 control = ReadMcRegister32(Context, TestControlRegister);
  WriteMcRegister32(Context, TestResetGateRegister, 0);
  WriteMcRegister32(Context, TestControlRegister, (control & ~ControlStart) | ControlStop);
  ReadMcRegister32(Context, TestControlRegister);
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    if (InMask(ChannelMask, ch)) ReadModifyWrite32(Context, SequenceConfig(ch), TestSequenceRankMapBit, 0);
  }
}

// Prepares a write and read walk spread over one whole rank. The first call changes the caller's
// descriptor and programs the settings that do not depend on the rank; each call then adapts the
// end address, row interval and line counts. The same descriptor and flag must be passed
// throughout, since later calls rely on the increments stored in it.
void SetUpTestForRankGeometry(MemInitContext *Context, TestAddressDescriptor *Descriptor, UINT8 Rank,
                              UINT8 *FirstCall) {
  if (*FirstCall == 1) {
    Descriptor->Increment[TestAxisColumn] = 32;
    Descriptor->Increment[TestAxisRow] = 1024;
    Descriptor->Interval[TestAxisRow] = 3;
    Descriptor->End.Column = 24;
    Descriptor->Start.Bank = 1;
    Descriptor->End.Bank = 1;
    for (UINT32 ch = 0; ch < ChannelCount; ch++) {
      if (!Populated(Context, ch)) continue;
      ProgramTestAddressing(Context, static_cast<UINT8>(ch), &Descriptor->Start, nullptr, Descriptor->Order,
                            Descriptor->Interval, Descriptor->Increment, ZeroOrderTable, ZeroOrderTable,
                            ZeroOrderTable);
      const UINT32 old = ReadMcRegister32(Context, SequenceConfig(ch));
      // The old rank-map bit is carried over, so a mapping made before the first call survives.
      // The 1 at bit 28 means two entries, matching the two sub-sequences written below.
      WriteMcRegister64(Context, SequenceConfig(ch), 0x10001000u | (old & TestSequenceRankMapBit),
                        TestSequenceHighWord);
      WriteMcRegister32(Context, TestLoopCountBase + 4 * ch, 1);
      WriteMcRegister32(Context, ChannelReg(TestPatternControl, ch), 0x40);
      WriteMcRegister32(Context, ChannelReg(TestChannelControl, ch), 0x8392);
    }
    *FirstCall = 0;
  }
  // The test for a missing rank comes after the one-time set-up, so that set-up is done even when
  // the first rank asked for is absent.
  if (Rank >= MaxRanksPerChannel || ((Context->Results.RankMaskAll >> Rank) & 1) == 0) {
    return;
  }
  const UINT32 step = 8u * Descriptor->Increment[TestAxisColumn];
  if (step == 0) {
    return;  // no column increment: no walk over the rank can be formed
  }
  for (UINT32 ch = 0; ch < ChannelCount; ch++) {
    if (!Populated(Context, ch)) continue;
    const DimmState *dimm = &Context->Results.ChannelStates[ch].Dimms[Rank / 2];
    const UINT32 rows = dimm->RowCount;
    const UINT32 columns = dimm->ColumnCount;
    // n is the number of column stops per row. With 1024 columns and a step of 256 there are 4
    // stops, the last at column 768, and the row interval becomes 3.
    const UINT32 n = columns / step;
    Descriptor->End.Row = static_cast<UINT16>(rows - 1);
    Descriptor->End.Column = static_cast<UINT16>(columns - step);
    Descriptor->Interval[TestAxisRow] = n - 1;
    ProgramTestAddressing(Context, static_cast<UINT8>(ch), nullptr, &Descriptor->End, nullptr, Descriptor->Interval,
                          nullptr, nullptr, nullptr, nullptr);
    // Has to follow the call above, which writes the end address from the 16-bit record. For
    // 131072 rows the record holds 0xFFFF, and this call restores the full 0x1FFFF.
    ProgramTestEndRow(Context, static_cast<UINT8>(ch), rows - 1);  // the record's row has 16 bits
    // The walk visits every 1024th row at n columns. 65536 rows with 4 stops make 256 lines, coded
    // as exponent 8. Rows must be at least 1024 and columns at least one step, so that the product
    // is not zero.
    const UINT32 code = BitLength((rows / 1024) * n - 1) & 0x7Fu;
    WriteMcRegister32(Context, SubSequence(ch, 0), code | static_cast<UINT32>(SubSequenceWrite) << SubSequenceTypeShift);
    WriteMcRegister32(Context, SubSequence(ch, 1), code | SubSequenceValid);
  }
}

void ProgramTestEndRow(MemInitContext *Context, UINT8 Channel, UINT32 Row) {
  if (Channel >= ChannelCount) return;
  const UINT32 row = Row & TestRowMask;
  // Only the row bits in the two halves are replaced; the column, bank and rank already in the end
  // address are kept. Row 0x1FFFF puts 0xFF in the low half and 0x1FF in the high half.
  ReadModifyWrite64(Context, TestEndAddressBase + 8 * Channel, 0xFFu << 24, row << 24, TestRowMask >> 8, row >> 8);
}

// ---- Run -------------------------------------------------------------------------------------

UINT8 RunTestAndCollect(MemInitContext *Context, UINT8 ChannelMask, UINT8 RunMode, UINT8 ClearErrors,
                        UINT8 ResetOverride) {
  // Runs the prepared test once or several times, as RunMode asks, and returns a channel mask in
  // which a set bit means an error or a timeout. Bits above the two channels are dropped, so they
  // cannot be waited for.
  const UINT8 mask = ChannelMask & AllChannels;
  const BOOLEAN turnaround = (RunMode == TestRunTurnaroundTwo || RunMode == TestRunTurnaroundEight) ? 1 : 0;
  UINT32 runs = 1;
  // One run for each phase of the period of 7 used below, so every command position is a victim
  // exactly once.
  if (RunMode == TestRunVictimRotation) runs = 7;
  if (RunMode == TestRunTurnaroundTwo) runs = 2;
  if (RunMode == TestRunTurnaroundEight) runs = 8;

  UINT32 cached[ChannelCount] = {0, 0};
  if (turnaround) {
    for (UINT32 ch = 0; ch < ChannelCount; ch++) {
      // The starting values come from the shadow copy. They are the base for each step and also
      // what is written back at the end.
      if (InMask(mask, ch)) cached[ch] = Context->Shadow->ChannelRegs[ch].Turnaround[0];
    }
  }

  UINT8 errors = 0;
  for (UINT32 s = 0; s < runs; s++) {
    BOOLEAN stopOnError = 0;
    for (UINT32 ch = 0; ch < ChannelCount; ch++) {
      if (!InMask(mask, ch)) continue;
      // Error modes 1 and 3 stop at the first failing run; the last channel decides.
      stopOnError = ((ReadMcRegister32(Context, ChannelReg(TestErrorControl, ch)) >> ErrorModeShift) & 1) != 0 ? 1 : 0;
    }
    for (UINT32 ch = 0; ch < ChannelCount; ch++) {
      if (!InMask(mask, ch)) continue;
      if (RunMode == TestRunVictimRotation) {
        ProgramCommandPattern(Context, static_cast<UINT8>(ch), 7, static_cast<UINT8>(s));
      } else if (RunMode == TestRunTurnaroundTwo) {
        WriteMcRegister32(Context, ChannelReg(TestFirstTurnaround, ch), ReplaceTurnaroundFields(cached[ch], 2, s));
      } else if (RunMode == TestRunTurnaroundEight) {
        // Runs 0 to 3 step the three fields by 0 to 3 with a rank interval of 31; runs 4 to 7
        // repeat the same steps with an interval of 0.
        WriteMcRegister32(Context, ChannelReg(TestFirstTurnaround, ch), ReplaceTurnaroundFields(cached[ch], 3, s % 4));
        const UINT32 rankInterval = s <= 3 ? 31u : 0u;
        ReadModifyWrite64(Context, TestAddressUpdateBase + 8 * ch, 0, 0, 0x1Fu << UpdateRankIntervalShift,
                          rankInterval << UpdateRankIntervalShift | UpdateRankLinear);
      }
    }
    // The DDR I/O is reset before each start, after the registers for this run have been changed.
    if (ResetOverride == 0) {
      ResetDdrIo(Context);
    } else {
      ResetDdrIoWithLaneOverrides(Context, ResetOverride);
    }
    // Errors are cleared at most once, with the first start, so the later runs of a rotation do
    // not ask the engine to discard what earlier ones found.
    WriteMcRegister32(Context, TestControlRegister,
                      (s == 0 && ClearErrors != 0) ? (ControlStart | ControlClearErrors) : ControlStart);
    DoneWait wait = {mask, 0};
    const BOOLEAN done = WaitForCondition(Context, TestDone, &wait, TestEngineWaitUnits);
    // The result is replaced by the latest status and not combined with the previous one. It is
    // valid after a timeout too, because TestDone stores each status it reads.
    errors = static_cast<UINT8>(wait.Status & mask);
    if (!done) {
      // A channel that never finished has not passed; no further run is started.
      errors |= static_cast<UINT8>(mask & ~(wait.Status >> StatusDoneShift));
      // With mask 3 and only the done bit of channel 0 set, channel 1 is reported as failed. The
      // break leads to the restore below and not past it.
      break;
    }
    if (errors != 0 && stopOnError) {
      break;
    }
  }

  // Reached from every exit of the loop, so the stepped turnaround values do not stay in the
  // register after an error or a timeout.
  if (turnaround) {
    for (UINT32 ch = 0; ch < ChannelCount; ch++) {
      if (InMask(mask, ch)) WriteMcRegister32(Context, ChannelReg(TestFirstTurnaround, ch), cached[ch]);
    }
  }
  return errors;
}

// ---- Helper ----------------------------------------------------------------------------------

void SplitCommandDescriptor(UINT16 Descriptor, UINT16 Address, UINT16 *AddressOut, UINT8 *BankOut,
                            UINT8 *CommandOut) {
  // Bit 6 of the descriptor becomes address bit 10, bits 3-5 become address bits 11-13, bits 7-9
  // the bank, and bits 0-2 the command in reverse order. Descriptor 0x1C1 with address 5 gives
  // address 0x405, bank 3 and command 4.
  const UINT32 d = Descriptor;
  *AddressOut = static_cast<UINT16>((Address & 0x3FFu) | ((d >> 6) & 1) << 10 | ((d >> 3) & 7) << 11);
  *BankOut = static_cast<UINT8>((d >> 7) & 7);
  *CommandOut = static_cast<UINT8>((d & 1) << 2 | (d & 2) | ((d >> 2) & 1));
}
