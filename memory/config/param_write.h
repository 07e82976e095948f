// The parameter write layer: every training step moves the DDR I/O through these.
#pragma once

#include "pi/types.h"

struct MemInitContext;

UINT32 EFIAPI SetMarginParameter(MemInitContext *Context, UINT32 Param, INT32 Value, UINT32 Scale, UINT32 Broadcast,
                                 UINT32 Channel, UINT32 Rank, UINT32 Lane, UINT32 Reserved, UINT32 Store,
                                 UINT32 NoWait, UINT32 RankSource);
UINT32 EFIAPI SetCmdCtlClkTiming(MemInitContext *Context, UINT32 Channel, UINT32 Group, UINT32 RankMask,
                                 UINT32 FieldMask, INT32 Value, UINT32 Store);
UINT32 EFIAPI ApplyVrefOffset(MemInitContext *Context, UINT32 Target, UINT32 Store, INT32 Offset, UINT32 RankMask,
                              UINT32 LaneMask, UINT32 PerDevice, UINT32 NoWait);

// Register offset of byte-lane register 0x6C of a lane: ((channel + 2 x lane) << 8) | 0x6C
// for lanes 0 to 8; lane 9 or more gives the channel broadcast copy 0x3000 + 0x100 x
// channel + 0x6C.
UINT32 DataLaneOffset6C(UINT32 Channel, UINT32 Lane);
