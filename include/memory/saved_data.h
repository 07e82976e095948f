// The saved trained data: what a full initialisation records so that the next boot can
// bring the same DIMMs up without training. Published in a HOB, stored by the platform,
// and handed back through the host-bridge config block.
#pragma once

#include <stddef.h>

#include "memory/dimm.h"
#include "pi/types.h"

constexpr UINT32 SavedTrainingDataSize = 6245;
constexpr UINTN SavedDataCrcStart = 8;                                     // Crc covers bytes 8..6244
constexpr UINTN SavedDataCrcLength = SavedTrainingDataSize - SavedDataCrcStart;  // 6237
constexpr UINTN SavedImagePart1Count = 344;
constexpr UINTN SavedImagePart2Count = 382;
constexpr UINTN SavedIdentityBytes = 29;
constexpr UINTN SavedAddressRangeCount = 4;

#pragma pack(push, 1)

// SPD bytes that identify a module (DDR3 layout when the type is DDR3 or SPD byte 2 is
// 0xF1, else DDR4 layout).
struct SavedDimmIdentity {
  UINT8 SpdByte2;                           // DRAM device type
  UINT8 SpdByte3;                           // module type
  UINT8 BusWidthByte;                       // SPD byte 8 (DDR3 layout) or 13 (DDR4 layout)
  UINT8 IdentityBytes[SavedIdentityBytes];  // from byte 117 (DDR3 layout) or 320 (DDR4 layout)
};

struct SavedChannel {
  UINT32 Status;        // SlotStatus
  UINT32 DimmCount;
  UINT8 RankMask;       // two bits per DIMM
  TimingSet Timings[4];
  DimmState Dimms[2];
  SavedDimmIdentity Identity[2];
};

// A 64-bit address kept as two words.
struct AddressPair {
  UINT32 Low;
  UINT32 High;
};

struct SavedTrainingData {
  UINT32 Size;             // 6245
  UINT32 Crc;              // CRC-32 of bytes 8..6244
  UINT32 CapabilityA;      // PCI 0:0.0 register 0xE4 at capture
  UINT32 CapabilityB;      // PCI 0:0.0 register 0xE8 at capture
  UINT32 ImagePart1[SavedImagePart1Count];
  UINT32 ImagePart2[SavedImagePart2Count];
  UINT32 ImagePart2Pass1[SavedImagePart2Count];
  UINT32 Reserved;
  UINT32 CpuSteppingCode;
  UINT32 CpuSignature;
  UINT32 CpuGeneration;
  UINT8 GenerationRecord[4];
  UINT32 ConfigCrc;        // CRC-32 of the platform's 248-byte MemoryConfig block
  UINT32 ControllerStatus;
  UINT8 PopulatedChannels;
  SavedChannel Channels[2];
  UINT32 DataRate;         // MT/s
  UINT32 Tck;              // fs
  UINT8 HalfStepPass0;
  UINT8 HalfStep;
  UINT32 RefClock;         // 1 = 100 MHz, 0 = 133 MHz
  UINT8 Ratio;
  UINT32 ProfileVdd[4];
  UINT8 Ecc;
  UINT32 DramType;
  UINT32 ProfileTck[2];
  UINT8 ProfileMask;
  UINT8 Lpddr3DensityFlag;
  UINT8 VendorFixA;
  UINT8 VendorFixB;
  UINT8 CaTrainingFlag;
  UINT8 AddressRangeCount;
  AddressPair AddressRanges[SavedAddressRangeCount];
};

#pragma pack(pop)

static_assert(sizeof(SavedDimmIdentity) == 32);
static_assert(sizeof(AddressPair) == 8);

static_assert(sizeof(SavedChannel) == 843);
static_assert(offsetof(SavedChannel, Status) == 0x000);
static_assert(offsetof(SavedChannel, DimmCount) == 0x004);
static_assert(offsetof(SavedChannel, RankMask) == 0x008);
static_assert(offsetof(SavedChannel, Timings) == 0x009);
static_assert(offsetof(SavedChannel, Dimms) == 0x0B1);
static_assert(offsetof(SavedChannel, Identity) == 0x30B);

static_assert(sizeof(SavedTrainingData) == SavedTrainingDataSize);
static_assert(offsetof(SavedTrainingData, Size) == 0x0000);
static_assert(offsetof(SavedTrainingData, Crc) == 0x0004);
static_assert(offsetof(SavedTrainingData, CapabilityA) == 0x0008);
static_assert(offsetof(SavedTrainingData, CapabilityB) == 0x000C);
static_assert(offsetof(SavedTrainingData, ImagePart1) == 0x0010);
static_assert(offsetof(SavedTrainingData, ImagePart2) == 0x0570);
static_assert(offsetof(SavedTrainingData, ImagePart2Pass1) == 0x0B68);
static_assert(offsetof(SavedTrainingData, Reserved) == 0x1160);
static_assert(offsetof(SavedTrainingData, CpuSteppingCode) == 0x1164);
static_assert(offsetof(SavedTrainingData, CpuSignature) == 0x1168);
static_assert(offsetof(SavedTrainingData, CpuGeneration) == 0x116C);
static_assert(offsetof(SavedTrainingData, GenerationRecord) == 0x1170);
static_assert(offsetof(SavedTrainingData, ConfigCrc) == 0x1174);
static_assert(offsetof(SavedTrainingData, ControllerStatus) == 0x1178);
static_assert(offsetof(SavedTrainingData, PopulatedChannels) == 0x117C);
static_assert(offsetof(SavedTrainingData, Channels) == 0x117D);
static_assert(offsetof(SavedTrainingData, DataRate) == 0x1813);
static_assert(offsetof(SavedTrainingData, Tck) == 0x1817);
static_assert(offsetof(SavedTrainingData, HalfStepPass0) == 0x181B);
static_assert(offsetof(SavedTrainingData, HalfStep) == 0x181C);
static_assert(offsetof(SavedTrainingData, RefClock) == 0x181D);
static_assert(offsetof(SavedTrainingData, Ratio) == 0x1821);
static_assert(offsetof(SavedTrainingData, ProfileVdd) == 0x1822);
static_assert(offsetof(SavedTrainingData, Ecc) == 0x1832);
static_assert(offsetof(SavedTrainingData, DramType) == 0x1833);
static_assert(offsetof(SavedTrainingData, ProfileTck) == 0x1837);
static_assert(offsetof(SavedTrainingData, ProfileMask) == 0x183F);
static_assert(offsetof(SavedTrainingData, Lpddr3DensityFlag) == 0x1840);
static_assert(offsetof(SavedTrainingData, VendorFixA) == 0x1841);
static_assert(offsetof(SavedTrainingData, VendorFixB) == 0x1842);
static_assert(offsetof(SavedTrainingData, CaTrainingFlag) == 0x1843);
static_assert(offsetof(SavedTrainingData, AddressRangeCount) == 0x1844);
static_assert(offsetof(SavedTrainingData, AddressRanges) == 0x1845);
