// The high-speed lane tables: per chipset stepping, the register values the lane PHYs
// (private ports 0xA8, 0xA9, 0xB0, 0xE9, 0xEA) get before the board's own electrical
// settings. A row whose offset lies in a lane's upper register bank (bits 15:14 = 10b)
// of a lane other than the group's first (bits 13:9 not 0) is meant for the function
// named by its owner code and is written only when some lane of the port's group
// belongs to that function; every other row is always written.
#pragma once

#include "pi/types.h"

#pragma pack(push, 1)
struct LaneTableRow {
  UINT8 Port;         // 0x00  private port of a lane PHY
  UINT8 Reserved[3];  // 0x01
  UINT32 Value;       // 0x04  written whole (32 bits)
  UINT16 Offset;      // 0x08
  UINT8 Owner;        // 0x0A  owner code the row is meant for (16: any)
  UINT8 Reserved2;    // 0x0B
};
#pragma pack(pop)
static_assert(sizeof(LaneTableRow) == 12);
static_assert(offsetof(LaneTableRow, Value) == 4);
static_assert(offsetof(LaneTableRow, Offset) == 8);
static_assert(offsetof(LaneTableRow, Owner) == 10);

constexpr UINT8 LANE_TABLE_OWNER_ANY = 16;

struct LaneTable {
  const LaneTableRow *Rows;
  UINT32 RowCount;
  UINT16 Revision;  // what the co-processor must report for the table to be used
};

// The table of a stepping code (chipset/chipset_id.h): 1-2, 3-4, 0x23-0x24,
// 0x25-0x26 and 0x40 have one; any other code gives null.
const LaneTable *GetLaneTable(UINT8 SteppingCode);

// A row that only applies when a lane of its port's group has its owner code.
constexpr bool LaneTableRowIsOwned(UINT16 Offset) { return (Offset & 0xC000) == 0x8000 && (Offset & 0x3E00) != 0; }
