// DRAM timing sets and the per-DIMM and per-rank records of the memory core. The saved
// trained data holds TimingSet, RankState and DimmState byte for byte, so their layouts
// are fixed.
#pragma once

#include <stddef.h>

#include "pi/types.h"

// Memory type of a DIMM and of the system (stored as UINT32).
enum DramType : UINT32 {
  DramTypeDdr4 = 0,     // SPD byte 2 = 0x0C
  DramTypeDdr3 = 1,     // 0x0B
  DramTypeLpddr3 = 2,   // 0x0F, or 0xF1 (LPDDR3 described with DDR3 byte positions)
  DramTypeUnknown = 3,  // anything else, or not decided yet
};

// Index of the four timing sets of each channel and DIMM.
enum TimingProfile : UINT8 {
  TimingProfileSpd = 0,          // JEDEC timings from the SPD
  TimingProfileUser = 1,         // user-defined timings (DimmSpdSlot::UserTimings)
  TimingProfileOverclock1 = 2,   // first overclocking profile of the SPD extension
  TimingProfileOverclock2 = 3,   // second overclocking profile
};
constexpr UINTN TimingProfileCount = 4;

// State of a channel or DIMM slot (stored as UINT32).
enum SlotStatus : UINT32 {
  SlotAbsent = 0,
  SlotDisabled = 1,   // disabled by configuration, or decoding failed
  SlotPresent = 2,    // populated
  SlotDecoding = 3,
};

constexpr UINTN MaxChannels = 2;
constexpr UINTN MaxDimmsPerChannel = 2;
constexpr UINTN MaxRanksPerDimm = 2;
constexpr UINTN MaxRanksPerChannel = 4;
constexpr UINTN MaxByteLanes = 9;   // lane 8 is the check-bit lane
constexpr UINTN BitsPerLane = 8;
constexpr UINTN SpdImageSize = 512;

#pragma pack(push, 1)

// One set of DRAM timings, in clocks of the set's own clock period.
struct TimingSet {
  UINT32 TckFs;        // clock period in femtoseconds
  UINT16 CommandRate;  // clocks per command, 1 or 2
  UINT16 Tcl;
  UINT16 Tcwl;
  UINT16 Tfaw;
  UINT16 Tras;
  UINT16 TrcdTrp;      // the larger of tRCD and tRP
  UINT16 Trefi;
  UINT16 Trfc;         // DDR4: the 1x value
  UINT16 Trfc2;        // DDR4 2x, else 0
  UINT16 Trfc4;        // DDR4 4x, else 0
  UINT16 TrpAb;        // LPDDR3 all-bank precharge
  UINT16 Trrd;         // DDR3, LPDDR3
  UINT16 TrrdL;        // DDR4 same bank group
  UINT16 TrrdS;        // DDR4 other bank group
  UINT16 Trtp;
  UINT16 Twr;
  UINT16 Twtr;         // DDR3, LPDDR3
  UINT16 TwtrL;        // DDR4 same bank group
  UINT16 TwtrS;        // DDR4 other bank group
};

// One rank of a DIMM: the mode-register words last programmed.
struct RankState {
  UINT16 ModeRegister[7];   // MR0..MR6
  UINT16 ModeRegisterExtra; // LPDDR3 MR11
  UINT8 DeviceMr6[9];       // per byte lane, low byte of the per-DRAM MR6 (DDR4 VrefDQ)
  UINT8 Reserved[9];
};

// One DIMM as SPD decoding left it.
struct DimmState {
  UINT32 Status;                 // SlotStatus
  TimingSet Timings[4];          // by TimingProfile
  UINT32 VddMv[4];               // supply voltage by TimingProfile
  UINT8 EccCapable;
  UINT8 Reserved189;
  UINT8 RankMirroring;
  UINT8 SelfRefreshTempEnabled;
  UINT8 AutoSelfRefreshEnabled;
  UINT8 PartialArraySelfRefresh;
  UINT8 OnDieThermalSensor;
  UINT8 ExtendedTempRange;
  UINT8 ExtendedTempRefresh;
  UINT32 DramType;               // DramType
  UINT32 ModuleType;             // SPD byte 3 bits 3:0
  UINT32 LaneCount;              // 9 with ECC, else 8
  UINT32 SizeMb;
  UINT32 RowCount;
  UINT16 ColumnCount;
  UINT16 IdentityCrc;            // CRC-16 of the identity bytes
  UINT8 RankCount;
  UINT8 BanksPerGroup;
  UINT8 BankGroups;
  UINT8 BusWidth;
  UINT8 DeviceWidth;
  UINT8 DeviceWidthCode;
  UINT8 DensityCode;
  UINT8 MaxActivateCount;        // 0 untested, 2..7 = 200k..700k, 8 unlimited
  UINT8 RawCard;
  UINT8 RawCardRevision;
  UINT8 ProfileMask;             // bit 0 / bit 1: overclocking profile 1 / 2 present and enabled
  UINT8 ProfileRevision;         // 0x12, 0x13, 0x20 or 0
  RankState Ranks[2];
};

#pragma pack(pop)

static_assert(sizeof(TimingSet) == 42);
static_assert(offsetof(TimingSet, CommandRate) == 4);
static_assert(offsetof(TimingSet, TwtrS) == 40);

static_assert(sizeof(RankState) == 34);
static_assert(offsetof(RankState, ModeRegisterExtra) == 14);
static_assert(offsetof(RankState, DeviceMr6) == 16);
static_assert(offsetof(RankState, Reserved) == 25);

static_assert(sizeof(DimmState) == 301);
static_assert(offsetof(DimmState, Status) == 0);
static_assert(offsetof(DimmState, Timings) == 4);
static_assert(offsetof(DimmState, VddMv) == 172);
static_assert(offsetof(DimmState, EccCapable) == 188);
static_assert(offsetof(DimmState, Reserved189) == 189);
static_assert(offsetof(DimmState, RankMirroring) == 190);
static_assert(offsetof(DimmState, SelfRefreshTempEnabled) == 191);
static_assert(offsetof(DimmState, AutoSelfRefreshEnabled) == 192);
static_assert(offsetof(DimmState, PartialArraySelfRefresh) == 193);
static_assert(offsetof(DimmState, OnDieThermalSensor) == 194);
static_assert(offsetof(DimmState, ExtendedTempRange) == 195);
static_assert(offsetof(DimmState, ExtendedTempRefresh) == 196);
static_assert(offsetof(DimmState, DramType) == 197);
static_assert(offsetof(DimmState, ModuleType) == 201);
static_assert(offsetof(DimmState, LaneCount) == 205);
static_assert(offsetof(DimmState, SizeMb) == 209);
static_assert(offsetof(DimmState, RowCount) == 213);
static_assert(offsetof(DimmState, ColumnCount) == 217);
static_assert(offsetof(DimmState, IdentityCrc) == 219);
static_assert(offsetof(DimmState, RankCount) == 221);
static_assert(offsetof(DimmState, BanksPerGroup) == 222);
static_assert(offsetof(DimmState, BankGroups) == 223);
static_assert(offsetof(DimmState, BusWidth) == 224);
static_assert(offsetof(DimmState, DeviceWidth) == 225);
static_assert(offsetof(DimmState, DeviceWidthCode) == 226);
static_assert(offsetof(DimmState, DensityCode) == 227);
static_assert(offsetof(DimmState, MaxActivateCount) == 228);
static_assert(offsetof(DimmState, RawCard) == 229);
static_assert(offsetof(DimmState, RawCardRevision) == 230);
static_assert(offsetof(DimmState, ProfileMask) == 231);
static_assert(offsetof(DimmState, ProfileRevision) == 232);
static_assert(offsetof(DimmState, Ranks) == 233);
