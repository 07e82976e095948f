// The parameter write layer: every training step moves the DDR I/O through these. The
// writes rebuild register words from the copies kept in ChannelState; a write with the
// store flag also updates those copies, a write without it changes the hardware only.
#pragma once

#include "memory/config/lane_timing.h"  // the lane timing words this layer is built on
#include "pi/types.h"

struct MemInitContext;

// Movable quantities of training (the param argument of SetMarginParameter).
enum MarginParam : UINT8 {
  ReceiveEnableOffset = 0,   // lane margin word bits 0-5
  ReadTiming = 1,            // bits 6-11
  WriteTiming = 2,           // bits 12-17
  WriteTimingB = 3,          // bits 18-23
  ReadVoltage = 4,           // bits 24-30
  WriteVoltage = 5,          // DRAM or controller reference offset
  WriteTimingBoth = 6,       // bits 12-17 and 18-23
  WriteBitDeskew = 8,        // lane register 0x30 + 4 x rank
  ReadBitDeskew = 9,         // lane register 0x10 + 4 x rank
  ReceiverBitOffset = 10,    // lane register 0x50 + 4 x rank
  ReceiveEnableDelay = 11,   // stored receive-enable delays + 4 x offset
  CommandTiming = 12,        // moved with SetCmdCtlClkTiming
  CommandVoltage = 13,       // moved with ApplyVrefOffset targets 2 and 3
  ReadDiagonal = 16,         // read reference and read timing together
  WriteDiagonal = 17,        // write reference and write timing together
  ReadDiagonalB = 32,        // as ReadDiagonal, second scale rule
  WriteDiagonalB = 33,       // as WriteDiagonal, second scale rule
};

// The group argument of SetCmdCtlClkTiming.
enum CommandTimingGroup : UINT8 {
  CommandTimingClock = 0,    // 0x180C
  CommandTimingGroup1 = 1,   // 0x1408
  CommandTimingGroup2 = 2,   // 0x1208 and 0x1A08 (LPDDR3: 0x1A08)
  CommandTimingGroup3 = 3,   // 0x1208
  CommandTimingControl = 4,  // 0x1C18 and 0x1218
};

// Controller registers of this layer (per-channel ones + 0x100 x channel).
constexpr UINT32 VrefControlRegister = 0x84;
constexpr UINT32 ClockTimingRegister = 0x180C;
constexpr UINT32 CmdGroup1Register = 0x1408;
constexpr UINT32 CmdGroup3Register = 0x1208;
constexpr UINT32 CmdGroup2Register = 0x1A08;
constexpr UINT32 ControlTimingRegister = 0x1C18;
constexpr UINT32 ControlTimingRegisterB = 0x1218;
constexpr UINT32 LaneWordMarker = 511;            // lane argument: start the word from 0 / all lanes
constexpr UINT8 AllRanks = 255;

UINT32 EFIAPI SetMarginParameter(MemInitContext *Context, UINT32 Param, INT32 Value, UINT32 Scale, UINT32 Broadcast,
                                 UINT32 Channel, UINT32 Rank, UINT32 Lane, UINT32 Reserved, UINT32 Store,
                                 UINT32 NoWait, UINT32 RankSource);
UINT32 EFIAPI SetCmdCtlClkTiming(MemInitContext *Context, UINT32 Channel, UINT32 Group, UINT32 RankMask,
                                 UINT32 FieldMask, INT32 Value, UINT32 Store);
UINT32 EFIAPI ApplyVrefOffset(MemInitContext *Context, UINT32 Target, UINT32 Store, INT32 Offset, UINT32 RankMask,
                              UINT32 LaneMask, UINT32 PerDevice, UINT32 NoWait);

// MarginTable group of a param (0 for ids not in the table).
UINT8 MarginKindToIndex(UINT8 Param);
// Clamp limit of a param: the value is clamped to -(limit + 1)..limit; 0 for a param
// that SetMarginParameter does not write.
INT32 MarginParamLimit(const MemInitContext *Context, UINT8 Param);

// Mean per-device VrefDQ code of each rank in the mask, written into its MR6 word. 0.
UINT32 AverageByteVrefPerRank(MemInitContext *Context, UINT8 RankMask);

// Largest command and control copy of the channel (ranks of the mask it has).
void GetCmdCtlTimingMax(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT16 *Out);
// Smallest and largest transmit data, transmit strobe and receive-enable delay.
void GetDataTimingRange(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT16 *OutMin, UINT16 *OutMax);
// Moves the receive-enable, transmit data and transmit strobe delays of a rank on the
// lanes of LaneMask by the signed byte Delta (each clamped 0..511).
void ShiftRankDataTimings(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT16 LaneMask, INT32 Delta,
                          UINT8 Store);

// 0x3650 + 4 x rank (every rank for 255); lane register 0x50 + 4 x rank of one lane.
void WritePerRankBroadcast3650(MemInitContext *Context, UINT8 Rank, UINT32 Value);
void WriteDataLaneRankReg50(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT32 Value);

// Register offset of lane register 0x60, 0x68, 0x6C, 0x70, 0x7C or 0x80: ((channel + 2 x
// lane) << 8) | off for lanes 0 to 8; lane 9 or more gives the channel broadcast copy
// 0x3000 + 0x100 x channel + off.
UINT32 DataLaneOffset60(UINT32 Channel, UINT32 Lane);
UINT32 DataLaneOffset68(UINT32 Channel, UINT32 Lane);
UINT32 DataLaneOffset6C(UINT32 Channel, UINT32 Lane);
UINT32 DataLaneOffset70(UINT32 Channel, UINT32 Lane);
UINT32 DataLaneOffset7C(UINT32 Channel, UINT32 Lane);
UINT32 DataLaneOffset80(UINT32 Channel, UINT32 Lane);
