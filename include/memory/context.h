// The working context of one memory initialisation. RunMemoryInit builds it zeroed on its
// own stack; every function of the memory core takes it first. Three regions: the saved
// trained data, the settings (kept for the whole run) and the results (cleared when the
// sequencer retries a walk and between the passes of a two-pass run). The register
// shadow lies beside it on the same stack.
//
// Layout: the context is 24264 bytes = Signature 4 + ContextSize 4 + SavedData 6245 +
// Settings 3147 + Results 14860 + Shadow pointer 4.
#pragma once

#include <stddef.h>

#include "memory/dimm.h"
#include "memory/host_services.h"
#include "memory/margin.h"
#include "memory/memory_config.h"
#include "memory/memory_map.h"
#include "memory/saved_data.h"
#include "pi/pei.h"
#include "pi/types.h"

constexpr UINT32 MemInitContextSignature = 0x4442495A;  // "ZIBD"
constexpr UINT32 MemInitContextSize = 24264;
constexpr UINT32 MemInitSettingsSize = 3147;
constexpr UINT32 MemInitResultsSize = 14860;
constexpr UINT32 RegisterShadowSize = 269;

// Boot path of the walk (MemInitSettings::BootPath).
constexpr UINT32 BootPathFull = 0;  // full initialisation
constexpr UINT32 BootPathWarm = 1;  // warm reset
constexpr UINT32 BootPathS3 = 2;    // S3 resume
constexpr UINT32 BootPathFast = 3;  // fast boot from saved trained data

// ChannelInput::Status and DimmSpdSlot::Status values set by the config intake.
constexpr INT32 ChannelInputEnabled = 2;
constexpr INT32 ChannelInputDisabled = 1;
constexpr INT32 DimmSlotEnabled = 0;
constexpr INT32 DimmSlotDisabled = 1;

constexpr UINT32 PciExpressBaseAddress = 0xF0000000;
constexpr UINT32 HpetBaseAddress = 0xFED00000;

struct RegisterShadow;

#pragma pack(push, 1)

// One DIMM slot as the configuration describes it.
struct DimmSpdSlot {
  INT32 Status;                 // 0 enabled, 1 disabled by configuration
  UINT8 Tag[3];                 // "SPD"
  UINT8 Location;               // bit 7 SMBus address configured, bits 4-6 channel, bits 0-3 DIMM
  UINT8 SpdImage[SpdImageSize];
  TimingSet UserTimings;        // TimingProfile 1; directly behind the image
  UINT8 SmbusAddress;           // 0 = image from the platform
};

// One channel as the configuration describes it.
struct ChannelInput {
  INT32 Status;                 // 2 enabled, 1 disabled by configuration
  INT32 SlotCount;              // DIMM slots enabled (0..2)
  DimmSpdSlot Dimms[MaxDimmsPerChannel];
  UINT8 ByteLaneMap[8];         // device byte code carried by each controller lane
  UINT8 BitMap[8][8];           // LPDDR3: device position of each controller lane bit
  UINT8 BoardBytes[12];         // the platform's per-channel record
};

// What the platform asked for and what the module learned about it.
struct MemInitSettings {
  UINT8 Config[MC_CONFIG_SIZE];  // copy of the MemoryConfig block, read by block offset
  UINT32 MaxDataRateConfig;      // block word 0x4C, 0 = none
  UINT32 BoardType;              // host-bridge byte 0x44
  UINT32 CpuSteppingCode;
  UINT32 CpuSignature;
  UINT32 CpuGeneration;
  UINT32 GraphicsMemoryMb;
  UINT32 GraphicsTableMb;
  UINT8 PlatformBytes[6];
  UINT8 RetryCount;              // walks retried in the current pass
  UINT32 BootPath;               // BootPathFull .. BootPathFast
  UINT8 CommandTrainingFlag;
  UINT8 MapOption;
  UINT8 StepEnableId26;
  UINT32 ConfigPointer;          // address of the platform's MemoryConfig block
  UINT32 ConfigSize;             // 248
  UINT32 PciExpressBase;         // 0xF0000000
  UINT32 McRegisterBase;
  UINT32 AuxMmioBase;
  UINT32 HpetBase;               // 0xFED00000
  UINT32 CoprocessorMemoryMb;
  UINT32 HostBridgeWord54;       // size of the MMIO window below 4 GB
  UINT32 SmmSizeMb;
  UINT32 SmmReservedMb;
  UINT32 ReservedRegionsMb;
  UINT32 ReservedConfigMb;
  const EFI_PEI_SERVICES **PeiServices;
  UINT16 IoVoltageMv;            // 950 or 850
  UINT8 EnabledChannels;
  ChannelInput ChannelInputs[MaxChannels];
  UINT8 MarginCheckAfterSteps;
  UINT32 ScratchBuffer;
  UINT32 ScratchSize;
  UINT8 HighRateFeature;
  UINT8 FeatureFlag1;
  UINT8 FeatureFlag2;
  UINT8 CpuClassA;               // signature 0x406E0 or 0x806E0
  UINT32 CpuSignatureRaw;
  UINT8 CpuSteppingRaw;
  UINT32 NotCpuClassA;
  HostServices *Services;
  UINT16 BoardOhms[3];
  UINT16 BoardValues[5];
  UINT32 PlatformOptions;        // bit 0 = HostServicesConfig 0x118 bit 0
  UINT8 PlatformByte;            // HostServicesConfig byte 0x11C
  UINT32 HostBridgeValue30;      // host-bridge word 0x30, copied and not used
  UINT8 IoOptionByte;            // DDR I/O option byte, set only by platform hooks
  UINT8 Reserved[314];
};

// Three bytes of the per-bit margin summary; the middle byte is the per-bit code where the
// array has one.
struct BitMarginRecord {
  UINT8 Margin0;
  UINT8 Code;
  UINT8 Margin1;
};

// The working record of one channel.
struct ChannelState {
  UINT32 Status;                 // SlotStatus; 2 = populated
  UINT32 MapFlag;                // 1 on the channel the channel map treats as the smaller
  TimingSet Timings[TimingProfileCount];
  UINT32 Timebases[MaxDimmsPerChannel][TimingProfileCount][2];  // medium, fine (fs)
  UINT32 SizeMb;
  UINT32 DimmCount;

  // Stored copies of the byte-lane registers and trained values.
  UINT32 LaneMarginWord[MaxByteLanes];                        // lane register 0x7C
  UINT32 LaneReg68[MaxByteLanes];                             // lane register 0x68
  INT16 ReceiveEnableDelay[MaxRanksPerChannel][MaxByteLanes];  // receive word bits 0-8
  INT16 TxDqDelay[MaxRanksPerChannel][MaxByteLanes];           // transmit word bits 0-8
  INT16 TxStrobeDelay[MaxRanksPerChannel][MaxByteLanes];       // transmit word bits 9-17
  UINT8 TxCode[MaxRanksPerChannel][MaxByteLanes];              // transmit word bits 20-25
  UINT8 RxStrobeDelayA[MaxRanksPerChannel][MaxByteLanes];      // receive word bits 9-14
  UINT8 RxStrobeDelayB[MaxRanksPerChannel][MaxByteLanes];      // receive word bits 20-25
  UINT8 RxCode[MaxRanksPerChannel][MaxByteLanes];              // receive word bits 15-19
  INT8 RxVrefCode[MaxByteLanes];                               // receive word bits 26-31, per lane
  UINT8 IoLatency[MaxRanksPerChannel];                         // 0..15
  UINT8 RoundtripLatency[MaxRanksPerChannel];                  // 0..127
  INT32 ReceivePathLatency;                                    // 0..127
  UINT8 ClockValues[MaxRanksPerChannel];                       // command group 0 (0x180C)
  UINT8 ControlValues[MaxRanksPerChannel][2];                  // command group 4 (0x1C18 / 0x1218)
  INT32 CmdGroup1[2];                                          // 0x1408 fields
  INT32 CmdGroup3[2];                                          // 0x1208 fields (group 2 on DDR3/DDR4)
  INT32 CmdGroup2[2];                                          // 0x1A08 fields
  UINT8 ControlRankByte;                                       // low four bits of the 0x1220 value

  // Margin summary of the rank-margin measurement, in whole steps; the three first
  // record arrays also hold the per-bit codes.
  UINT8 CommandMargins[MaxRanksPerChannel][4];  // timing low, timing high, voltage high, voltage low
  BitMarginRecord ReadBitRecords[MaxRanksPerChannel][MaxByteLanes][BitsPerLane];      // {low, ReadBitDeskew, high}
  BitMarginRecord WriteBitRecords[MaxRanksPerChannel][MaxByteLanes][BitsPerLane];     // {low, WriteBitDeskew, high}
  BitMarginRecord ReceiverBitRecords[MaxRanksPerChannel][MaxByteLanes][BitsPerLane];  // {high, ReceiverBitOffset, low}
  BitMarginRecord WriteVrefBitRecords[MaxRanksPerChannel][MaxByteLanes][BitsPerLane]; // {high, spare, low}
  UINT8 ReceiveEnableMargins[MaxRanksPerChannel][2];  // {low, high}
  UINT8 Param6Margins[MaxRanksPerChannel][2];         // {low, high} of WriteTimingBoth

  UINT8 LaneReserved[32];

  UINT8 RankMask;                // two bits per DIMM
  DimmState Dimms[MaxDimmsPerChannel];
};

// What initialisation found and trained.
struct MemInitResults {
  UINT32 ResultsSize;            // 14860
  UINT32 StepScratch;
  UINT16 ZeroRequestCode;        // 0xDD7F requests the memory zeroing
  UINT8 GenerationRecord[4];
  UINT32 MaxDataRate;
  UINT32 DataRate;               // MT/s
  UINT32 MinTck;                 // fs
  UINT32 Tck;                    // fs
  UINT32 RefClock;               // 1 = 100 MHz, 0 = 133 MHz
  UINT8 Ratio;
  struct MemoryMap MemoryMap;
  UINT32 ProfileVdd[TimingProfileCount];
  UINT8 ExtraRegions;
  UINT8 RegionSizeA;
  UINT8 RegionSizeB;
  UINT8 VoltageChanged;
  UINT8 Ecc;
  UINT8 TestFlag;
  UINT8 ModeRegisterWordsValid;
  UINT8 CaTrainingFlag;
  UINT8 WriteLatencySetChecked;
  UINT8 FirstDramInitDone;
  UINT32 ProfileTck[2];
  UINT8 ProfileMask;
  UINT8 DualRefAllowed;
  UINT8 AllAutoSelfRefresh;
  UINT32 DramType;               // DramType
  UINT32 MemoryTestFailed;
  UINT32 ChannelSizeLimitMb;
  UINT8 LaneCount;               // 8 or 9
  UINT16 UiPs;                   // unit interval in ps
  UINT8 TestRunMode;
  UINT8 TestSetupFlag;           // companion of TestRunMode
  UINT8 RankMaskAll;
  UINT8 ChannelMask;
  struct MarginTable MarginTable;
  UINT32 McWriteCount;
  UINT32 McReadCount;
  UINT8 AddressRangeCount;
  AddressPair AddressRanges[SavedAddressRangeCount];
  UINT8 MinActivateCount;
  UINT8 WriteLatencySetB;
  UINT8 PerDeviceVrefFlag;
  UINT8 Lpddr3DensityFlag;
  UINT32 ControllerStatus;       // 2 when a channel is populated
  UINT8 PopulatedChannels;
  ChannelState ChannelStates[MaxChannels];
  UINT8 VendorFixA;
  UINT8 VendorFixB;
  UINT8 HalfStep;
  UINT8 HighRateMode;
  UINT8 ExtendedRatio;
  UINT8 TurnaroundMaxima[16];
  UINT16 HostBridgeDeviceId;     // PCI 0:0.0 offset 2
  UINT8 HostBridgeRevisionId;    // PCI 0:0.0 offset 8
  UINT16 PowerEstimateTaken;     // the first power estimate was taken
  UINT16 FirstPowerEstimate[3];  // Dram, Host, 0
  UINT16 SecondPowerEstimate[3];
  UINT8 Reserved[118];
};

// Per-channel part of the register shadow.
struct ChannelRegisterShadow {
  UINT32 Lane80;                  // lane register 0x80 (one word for the channel)
  UINT32 Lane6C[MaxByteLanes];
  UINT32 Lane70[MaxByteLanes];
  UINT32 Reg4000;
  UINT32 Reg4004;
  UINT32 Reg4070;
  UINT32 Turnaround[4];           // 0x400C, 0x4010, 0x4014, 0x4018
  UINT32 Reg4024;
};

// A small per-run cache of register values, beside the context on the stack.
struct RegisterShadow {
  UINT32 ShadowSize;              // 269
  MarginTargetTable *TargetTable; // the pass's copy of the margin targets
  INT32 Pass;                     // 0 or 1
  const EFI_PEI_SERVICES **PeiServices;
  UINT32 CompTargets[3];          // 0x3A14, 0x3A18, 0x3A28
  UINT32 VrefWord;                // 0x84
  UINT32 Reg2008;                 // 0x2008
  ChannelRegisterShadow ChannelRegs[MaxChannels];
  UINT8 Reserved[17];
};

struct MemInitContext {
  UINT32 Signature;               // "ZIBD"
  UINT32 ContextSize;             // 24264
  SavedTrainingData SavedData;
  MemInitSettings Settings;
  MemInitResults Results;
  RegisterShadow *Shadow;
};

#pragma pack(pop)

static_assert(sizeof(void *) == 4);
static_assert((MemInitContextSignature & 0xFF) == 'Z' && ((MemInitContextSignature >> 8) & 0xFF) == 'I' &&
              ((MemInitContextSignature >> 16) & 0xFF) == 'B' && (MemInitContextSignature >> 24) == 'D');

static_assert(sizeof(DimmSpdSlot) == 563);
static_assert(offsetof(DimmSpdSlot, Tag) == 4);
static_assert(offsetof(DimmSpdSlot, Location) == 7);
static_assert(offsetof(DimmSpdSlot, SpdImage) == 8);
static_assert(offsetof(DimmSpdSlot, UserTimings) == offsetof(DimmSpdSlot, SpdImage) + SpdImageSize);
static_assert(offsetof(DimmSpdSlot, SmbusAddress) == 562);

static_assert(sizeof(ChannelInput) == 1218);
static_assert(offsetof(ChannelInput, Dimms) == 8);
static_assert(offsetof(ChannelInput, ByteLaneMap) == 1134);
static_assert(offsetof(ChannelInput, BitMap) == 1142);
static_assert(offsetof(ChannelInput, BoardBytes) == 1206);

static_assert(sizeof(MemInitSettings) == MemInitSettingsSize);
static_assert(offsetof(MemInitSettings, Config) == 0);
static_assert(offsetof(MemInitSettings, MaxDataRateConfig) == MC_CONFIG_SIZE);
static_assert(offsetof(MemInitSettings, ChannelInputs) == 345);
static_assert(offsetof(MemInitSettings, IoOptionByte) == 2832);

static_assert(sizeof(BitMarginRecord) == 3);
static_assert(sizeof(ChannelState::ReadBitRecords) == 4 * 9 * 8 * 3);
static_assert(offsetof(ChannelState, Timings) == 8);
static_assert(offsetof(ChannelState, Timebases) == 176);
static_assert(offsetof(ChannelState, SizeMb) == 240);
static_assert(offsetof(ChannelState, LaneMarginWord) == 248);
static_assert(offsetof(ChannelState, Dimms) + sizeof(ChannelState::Dimms) == sizeof(ChannelState));
static_assert(sizeof(ChannelState) == 4861);

static_assert(sizeof(MemInitResults) == MemInitResultsSize);
static_assert(offsetof(MemInitResults, ResultsSize) == 0);
static_assert(offsetof(MemInitResults, MemoryMap) == 35);
static_assert(offsetof(MemInitResults, MarginTable) == 180);
static_assert(offsetof(MemInitResults, ChannelStates) == 4982);

static_assert(sizeof(ChannelRegisterShadow) == 27 * 4);
static_assert(sizeof(RegisterShadow) == RegisterShadowSize);
static_assert(offsetof(RegisterShadow, TargetTable) == 4);
static_assert(offsetof(RegisterShadow, Pass) == 8);
static_assert(offsetof(RegisterShadow, PeiServices) == 12);
static_assert(offsetof(RegisterShadow, CompTargets) == 16);
static_assert(offsetof(RegisterShadow, VrefWord) == 28);
static_assert(offsetof(RegisterShadow, Reg2008) == 32);
static_assert(offsetof(RegisterShadow, ChannelRegs) == 36);

static_assert(sizeof(MemInitContext) == MemInitContextSize);
static_assert(offsetof(MemInitContext, ContextSize) == 4);
static_assert(offsetof(MemInitContext, SavedData) == 8);
static_assert(offsetof(MemInitContext, Settings) == 8 + SavedTrainingDataSize);
static_assert(offsetof(MemInitContext, Results) == 8 + SavedTrainingDataSize + MemInitSettingsSize);
static_assert(offsetof(MemInitContext, Shadow) == MemInitContextSize - 4);
