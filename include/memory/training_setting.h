// The electrical and timing settings of the DDR interface that the optimiser tries and
// that ApplyTrainingSetting puts into the hardware, by their one-byte ids. The
// compensation reads (ReadCompCode) and the power model name their codes by these ids.
#pragma once

#include "pi/types.h"

enum TrainingSetting : UINT8 {
  DriveCompOffset = 0,         // lane 0x68 bits 0-5 and 6-11, the same value
  Comp1Offset = 1,             // lane 0x68 bits 27-31 (-17: lane 0x70 bit 31 instead)
  Comp2Offset = 2,             // lane 0x68 bits 22-26
  TxRankCode = 3,              // transmit timing word bits 20-25 of each rank
  RxTermCompOffset = 4,        // lane 0x68 bits 12-16 and 17-21, the same value
  RxRankCode = 5,              // receive timing word bits 15-19 of each rank
  RxLaneSettingA = 6,          // lane 0x6C bits 10-13
  RxLaneSettingB = 7,          // lane 0x70 bits 26-28
  DramRttWrNom = 8,            // write termination (high nibble) and nominal termination
  DramRttWr = 9,
  DramRttNom = 10,
  DramRttNomOther = 11,        // nominal termination of the other DIMM
  DramRttPark = 12,
  DramRttParkOther = 13,
  DramTermPairA = 14,          // composite candidates of the termination optimiser
  DramTermPairB = 15,
  DramDriveStrength = 16,
  DriveCompOffsetA = 17,       // lane 0x68 bits 0-5
  DriveCompOffsetB = 18,       // lane 0x68 bits 6-11
  DriveCompOffsetACoarse = 19, // lane 0x68 bits 0-5 := value x 4
  DriveCompOffsetBCoarse = 20, // lane 0x68 bits 6-11 := value x 4
  RxTermCompOffsetA = 21,      // lane 0x68 bits 12-16
  RxTermCompOffsetB = 22,      // lane 0x68 bits 17-21
  CompCodePair23 = 23,         // a compensation code pair only (0x3A0C), no setting of its own
  CompCodePair24 = 24,         // a compensation code pair only (0x3A10), no setting of its own
  CmdSlewCells = 27,           // command slew compensation (type 6)
  CmdDriveComp = 30,           // command drive compensation (type 2)
  CmdControlField = 31,        // 0x140C / 0x1A0C bits 13-14
  ReapplyLaneSettings = 32,    // rewrites a lane's registers from the stored copies
};
