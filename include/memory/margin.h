// Margin records of training: the margin table kept in the results and the table of
// margin targets that the sequencer copies at the start of every pass.
#pragma once

#include <stddef.h>

#include "pi/types.h"

constexpr UINTN MarginGroupCount = 8;   // MarginKindToIndex groups
constexpr UINTN MarginRankCount = 4;
constexpr UINTN MarginChannelCount = 2;
constexpr UINTN MarginLaneCount = 9;
constexpr UINTN MarginEdgeCount = 2;    // 0 low side (offset moved negative), 1 high side

// Margin groups (the index MarginKindToIndex returns).
constexpr UINT8 MarginGroupReadVoltage = 0;
constexpr UINT8 MarginGroupReadTiming = 1;
constexpr UINT8 MarginGroupWriteVoltage = 2;
constexpr UINT8 MarginGroupWriteTiming = 3;
constexpr UINT8 MarginGroupReceiveEnable = 4;
constexpr UINT8 MarginGroupWriteTimingBoth = 5;
constexpr UINT8 MarginGroupCommandTiming = 6;
constexpr UINT8 MarginGroupCommandVoltage = 7;

constexpr UINTN MarginTargetRowCount = 11;
constexpr UINTN MarginTargetColumnCount = 3;

#pragma pack(push, 1)

// Margins in tenths of a parameter step; only the low 16 bits carry meaning.
struct MarginTable {
  UINT32 Cells[MarginGroupCount][MarginRankCount][MarginChannelCount][MarginLaneCount][MarginEdgeCount];
  // Window-side flags of the write-voltage sweep on DDR3/LPDDR3: [0] the passing window
  // lies wholly above the current voltage, [1] wholly below.
  UINT8 WindowSide[MarginRankCount][MarginChannelCount][MarginLaneCount][2];
};

struct MarginTargetRow {
  UINT8 Param;                             // MarginParam
  UINT16 Column[MarginTargetColumnCount];  // tenths of a step
};

struct MarginTargetTable {
  MarginTargetRow Rows[MarginTargetRowCount];
};

#pragma pack(pop)

static_assert(sizeof(MarginTable::Cells) == 8 * 4 * 2 * 9 * 2 * 4);
static_assert(offsetof(MarginTable, WindowSide) == 4608);
static_assert(sizeof(MarginTable) == 4608 + 144);
static_assert(sizeof(MarginTargetRow) == 7);
static_assert(offsetof(MarginTargetRow, Column) == 1);
static_assert(sizeof(MarginTargetTable) == 77);

// The margin targets every pass starts from: columns 0 and 1 are the two levels the
// optimiser compares against, column 2 the minimum the rank-margin check demands.
inline constexpr MarginTargetTable MarginTargetDefaults = {{
    {1, {240, 320, 90}},     // ReadTiming
    {2, {240, 320, 90}},     // WriteTiming
    {4, {400, 520, 160}},    // ReadVoltage
    {5, {400, 520, 170}},    // WriteVoltage
    {16, {240, 480, 0}},     // ReadDiagonal
    {17, {240, 480, 0}},     // WriteDiagonal
    {32, {192, 384, 0}},     // ReadDiagonalB
    {33, {192, 384, 0}},     // WriteDiagonalB
    {13, {1300, 1300, 0}},   // CommandVoltage
    {12, {1300, 1300, 0}},   // CommandTiming
    {11, {330, 380, 0}},     // ReceiveEnableDelay
}};
