// Power management of the memory controller: the power-down idle register, the per-DIMM
// power weights from built-in tables keyed by the DIMM's characteristics, the configured
// (manual) power-management registers, and the workaround for early modules of one
// maker. ProgramDimmPowerTable runs before ProgramPowerManagementConfig, so configured
// values override the table values.
#pragma once

#include <stddef.h>

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

// ---- Registers ------------------------------------------------------------------------------
constexpr UINT32 McPowerDownIdleRegister = 0x4C40;
constexpr UINT32 McDimmPowerA = 0x426C;  // per channel; byte 0 DIMM 0, byte 1 DIMM 1
constexpr UINT32 McDimmPowerB = 0x4270;
constexpr UINT32 McDimmPowerC = 0x4268;
constexpr UINT32 McDimmPowerD = 0x4264;
constexpr UINT32 McDimmPowerE = 0x4260;
constexpr UINT32 McPowerChannelWeights = 0x5888;  // channel 1 << 8 | channel 0
constexpr UINT32 McPowerWeightClass = 0x5884;
constexpr UINT32 McPowerControl = 0x5880;
constexpr UINT32 McPowerThrottleA = 0x58E0;
constexpr UINT32 McPowerThrottleB = 0x58E4;
constexpr UINT32 McPowerLimit0 = 0x5890;  // 0x5890, 0x5894, 0x5898, 0x589C
constexpr UINT32 McPowerLimit4 = 0x58D0;  // 0x58D0, 0x58D4, 0x58D8, 0x58DC
constexpr UINT32 McChannelPowerControl = 0x4040;  // per channel: bits 16-23 value, bit 24 enable
constexpr UINT32 McPowerCommand = 0x5060;
constexpr UINT32 McChannelStride = 0x400;

// Mode bits of 0x4C40.
constexpr UINT32 PowerDownModeBits1 = 0x1000;
constexpr UINT32 PowerDownModeBits2 = 0x2000;
constexpr UINT32 PowerDownModeBits6 = 0x6000;

// ---- MemoryConfig fields --------------------------------------------------------------------
// Bytes 88..91 and words 92..111 feed 0x58E0, 0x58E4 and the limits 0x5890..0x58DC;
// bytes 112..119 and words 120..131 are the manual per-channel values of 0x4260..0x4270.
constexpr UINTN MC_OFFSET_POWER_COMMAND_WORD = 132;       // word
constexpr UINTN MC_OFFSET_POWER_CHANNEL_BYTE = 135;       // DDR3 / DDR4 value of 0x4040 bits 16-23
constexpr UINTN MC_OFFSET_POWER_CHANNEL_BYTE_LP = 136;    // LPDDR3 value
constexpr UINTN MC_OFFSET_POWER_WEIGHT_CLASS = 137;       // manual 0x5884
constexpr UINTN MC_OFFSET_POWER_CHANNEL1_WEIGHT = 138;    // manual 0x5888 bits 8-15
constexpr UINTN MC_OFFSET_POWER_CHANNEL0_WEIGHT = 139;    // manual 0x5888 bits 0-7
constexpr UINTN MC_OFFSET_VENDOR_WORKAROUND_MODE = 211;   // UINT8
constexpr UINTN MC_OFFSET_POWER_POLICY = 221;             // UINT8 power-management policy

// Option word (0x40) bits used here.
constexpr UINT32 MC_OPTION_POWER_CONTROL_BIT4 = 1u << 14;
constexpr UINT32 MC_OPTION_POWER_CONTROL_BIT1 = 1u << 15;
constexpr UINT32 MC_OPTION_POWER_CONTROL_BIT0 = 1u << 16;
constexpr UINT32 MC_OPTION_POWER_CONTROL_BIT6 = 1u << 17;     // DDR3, DDR4
constexpr UINT32 MC_OPTION_POWER_CONTROL_BIT6_LP = 1u << 18;  // LPDDR3
constexpr UINT32 MC_OPTION_MANUAL_POWER = 1u << 20;           // manual power values
constexpr UINT32 MC_OPTION_THROTTLE_B_BIT31 = 1u << 21;
constexpr UINT32 MC_OPTION_THROTTLE_B_BIT15 = 1u << 22;
constexpr UINT32 MC_OPTION_THROTTLE_A_BIT15 = 1u << 23;
constexpr UINT32 MC_OPTION_POWER_COMMAND_BIT16 = 1u << 24;
constexpr UINT32 MC_OPTION_CHANNEL_POWER_LP = 1u << 25;       // 0x4040 bit 24 on LPDDR3
constexpr UINT32 MC_OPTION_CHANNEL_POWER = 1u << 26;          // 0x4040 bit 24 otherwise
// Second option word (0x44): bit 5 clear sets 0x5880 bit 7 (DDR4, LPDDR3).
constexpr UINT32 MC_OPTION2_POWER_CONTROL_BIT7_OFF = 1u << 5;

// ---- Power tables ---------------------------------------------------------------------------
#pragma pack(push, 1)

// One entry of the DDR3 or DDR4 table: weight class W, five per-DIMM values A..E and the
// channel byte X.
struct DimmPowerEntry {
  UINT32 Key;
  UINT8 Weight;
  UINT8 Values[5];  // A, B, C, D, E
  UINT8 ChannelByte;
};

// LPDDR3: two channel bytes, the first used when exactly one channel is populated.
struct Lpddr3PowerEntry {
  UINT32 Key;
  UINT8 Weight;
  UINT8 Values[5];
  UINT8 ChannelByte[2];
};

#pragma pack(pop)

static_assert(sizeof(DimmPowerEntry) == 11);
static_assert(offsetof(DimmPowerEntry, Weight) == 4);
static_assert(offsetof(DimmPowerEntry, ChannelByte) == 10);
static_assert(sizeof(Lpddr3PowerEntry) == 12);
static_assert(offsetof(Lpddr3PowerEntry, ChannelByte) == 10);

// Key of a DIMM: bits 0-3 supply code, 4 ECC, 5-8 module type, 9-11 device width code,
// 12-14 ranks, 15-16 the channel's DIMM count, 17-20 data-rate code, 21-23 density code.
constexpr UINT32 PowerKeyDdr3Level1Mask = 0xFF0001FF;
constexpr UINT32 PowerKeyLpddr3Level1Mask = 0xFFFE7E0F;

// Supply code of a voltage (1200 mV: 1, 1350: 2, 1500: 3, other: 4) and the data-rate
// code of a rate (1067: 3, 1333: 5, 1600: 7, 1867: 9, 2133: 11; 0 for any other).
UINT8 PowerSupplyCode(UINT32 Millivolts);
UINT8 PowerDataRateCode(UINT32 DataRate);
// The key of a populated DIMM of a channel.
UINT32 BuildDimmPowerKey(const MemInitContext *Context, UINT8 Channel, UINT8 Dimm);

// Two DIMMs' channel bytes combined into the channel's byte.
UINT8 CombineChannelPowerBytes(UINT8 First, UINT8 Second);

// ---- Operations -----------------------------------------------------------------------------
// Power-down idle time and mode into 0x4C40.
void ProgramReg4C40(MemInitContext *Context);
// Per-DIMM power weights from the tables into 0x4260..0x4270, 0x5884 and 0x5888.
StepResult ProgramDimmPowerTable(MemInitContext *Context);
// The configured power-management registers; also an exported memory operation.
void EFIAPI ProgramPowerManagementConfig(MemInitContext *Context);
// Step: early modules of one maker in two-DIMM channels get a safer power policy.
UINT32 ApplyDramVendorDateWorkaround(MemInitContext *Context);

// Maker code (SPD bytes 320-321 or 350-351) and the manufacturing date below which the
// workaround applies.
constexpr UINT8 VendorWorkaroundMaker[2] = {0x80, 0xAD};
constexpr UINT16 VendorWorkaroundDateLimit = 0x1545;
