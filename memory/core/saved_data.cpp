// The saved trained data. A full initialisation ends by recording the decoded DIMM and
// channel records, the clock and an image of the trained controller registers; the next
// boot validates the record and writes it back instead of training.
#include "memory/core/saved_data.h"

#include "memory/config/frequency.h"
#include "memory/config/spd_decode.h"
#include "memory/config/spd_timing.h"
#include "memory/context.h"
#include "memory/core/cpu_generation.h"
#include "memory/core/mc_access.h"
#include "memory/core/memory_clock.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "memory/saved_data.h"
#include "memory/step.h"
#include "memory/step_result.h"

namespace {

// ---- Register image tables ---------------------------------------------------------------

// Controller registers First..Last, step 4, inclusive.
struct ImageRange {
  // Both bounds are register offsets that take part in the walk, so a single register is written
  // with First equal to Last, as in {0x1800, 0x1800}.
  UINT16 First;
  UINT16 Last;
};

// Byte-lane or channel register offsets First..Last, step 4, inclusive.
struct ImageLaneRange {
  // Offsets within one lane's block. VisitLaneTable adds the base, channel and lane parts, and its
  // counter is 32 bits wide, so stepping past a bound near 0xFF cannot wrap.
  UINT8 First;
  UINT8 Last;
};

constexpr UINT32 ImageTableACount = 74;
constexpr UINT32 ImageTableAPart1Last = 38;   // entries 0..38 belong to part 1
// The walkers do not test for this entry. It stays out of both images because the part bounds step
// over it; a walk from 0 to 73 would count it as one register at offset 0.
constexpr UINT32 ImageTableASeparator = 39;   // never used
constexpr UINT32 ImageTableAPart2First = 40;  // entries 40..73 belong to part 2

// The image stores values without their offsets, so the order here is the storage format: 0x1800
// goes to index 0, 0x1820 to 1, 0x1900 to 2, 0x1920 to 3, then 0x2000 and 0x2004 to 4 and 5.
// Moving, adding or removing an entry gives every later index another register, and a record
// captured before the change would be written back to the wrong places.
constexpr ImageRange ImageTableA[ImageTableACount] = {
    // Part 1.
    {0x1800, 0x1800}, {0x1820, 0x1820}, {0x1900, 0x1900}, {0x1920, 0x1920}, {0x2000, 0x2004},
    {0x3A1C, 0x3A24}, {0x4030, 0x4038}, {0x4040, 0x4044}, {0x4068, 0x406C}, {0x4078, 0x4078},
    {0x4210, 0x4210}, {0x4230, 0x4234}, {0x4254, 0x4254}, {0x42B8, 0x42BC}, {0x42C0, 0x42C0},
    {0x43FC, 0x43FC}, {0x4430, 0x4438}, {0x4440, 0x4444}, {0x4468, 0x446C}, {0x4478, 0x4478},
    {0x4610, 0x4610}, {0x4630, 0x4634}, {0x4654, 0x4654}, {0x46B8, 0x46BC}, {0x46C0, 0x46C0},
    {0x47FC, 0x47FC}, {0x5000, 0x5010}, {0x501C, 0x501C}, {0x5024, 0x5024}, {0x5030, 0x5034},
    {0x5060, 0x5060}, {0x5078, 0x5078}, {0x50B0, 0x50CC}, {0x5138, 0x5144}, {0x5880, 0x5880},
    {0x5884, 0x5888}, {0x5890, 0x589C}, {0x58A4, 0x58A4}, {0x58D0, 0x58E4},
    // Separator.
    {0x0000, 0x0000},
    // Part 2.
    {0x0084, 0x0084}, {0x1204, 0x1208}, {0x1214, 0x1220}, {0x1304, 0x1308}, {0x1314, 0x1320},
    {0x1404, 0x140C}, {0x1504, 0x150C}, {0x1808, 0x1810}, {0x1908, 0x1910}, {0x1A04, 0x1A0C},
    {0x1B04, 0x1B0C}, {0x1C14, 0x1C20}, {0x1D14, 0x1D20}, {0x2008, 0x2008}, {0x3A14, 0x3A18},
    {0x3A28, 0x3A28}, {0x4000, 0x402C}, {0x403C, 0x403C}, {0x4070, 0x4070}, {0x4080, 0x4080},
    {0x4238, 0x4250}, {0x4260, 0x4270}, {0x4278, 0x4278}, {0x43A0, 0x43CC}, {0x4400, 0x442C},
    {0x443C, 0x443C}, {0x4470, 0x4470}, {0x4480, 0x4480}, {0x4638, 0x4650}, {0x4660, 0x4670},
    {0x4678, 0x4678}, {0x47A0, 0x47CC}, {0x5130, 0x5134}, {0x59B8, 0x59B8},
};

// Byte-lane registers of part 1, captured for both channels and lanes 0 to 8.
constexpr UINT32 ImageTableBCount = 7;
// Six pairs and one single register make 13 offsets per lane; 13 x 2 channels x 9 lanes gives the
// 234 values asserted below.
constexpr ImageLaneRange ImageTableB[ImageTableBCount] = {
    {0x08, 0x0C}, {0x18, 0x1C}, {0x28, 0x2C}, {0x38, 0x3C}, {0x58, 0x5C}, {0x74, 0x78}, {0x8C, 0x8C},
};

// Lane registers captured for lane 8 (part 1, at 0x1000) and lanes 0 to 7 (part 2).
constexpr UINT32 ImageTableCCount = 8;
// 16 offsets per lane. Part 1 takes them for one lane (16 x 2 channels = 32 values), part 2 for
// eight lanes (256 values).
constexpr ImageLaneRange ImageTableC[ImageTableCCount] = {
    {0x00, 0x04}, {0x10, 0x14}, {0x20, 0x24}, {0x30, 0x34}, {0x48, 0x48}, {0x50, 0x54}, {0x68, 0x70}, {0x7C, 0x80},
};

constexpr UINT32 ImageChannels = 2;
constexpr UINT32 ImagePart1Lanes = 9;
constexpr UINT32 ImagePart2Lanes = 8;
constexpr UINT32 ImageChannelStride = 0x100;
constexpr UINT32 ImageLaneStride = 0x200;
// Equals 8 x ImageLaneStride, so a walk with this base and a lane count of 1 reaches lane 8 alone.
constexpr UINT32 ImageCheckLaneBase = 0x1000;  // lane 8

// Counts both ends: 0x3A1C to 0x3A24 is 8 / 4 + 1 = 3 registers. First must not exceed Last, since
// the unsigned difference would wrap.
constexpr UINT32 RangeRegisters(UINT32 First, UINT32 Last) { return (Last - First) / 4 + 1; }

// Evaluated at compile time by the assertions below, and counts the same inclusive entry range
// that VisitTableA walks.
constexpr UINT32 TableARegisters(UINT32 FirstEntry, UINT32 LastEntry) {
  UINT32 count = 0;
  for (UINT32 e = FirstEntry; e <= LastEntry; e++) count += RangeRegisters(ImageTableA[e].First, ImageTableA[e].Last);
  return count;
}

constexpr UINT32 LaneTableRegisters(const ImageLaneRange *Table, UINT32 Count) {
  UINT32 count = 0;
  for (UINT32 e = 0; e < Count; e++) count += RangeRegisters(Table[e].First, Table[e].Last);
  return count;
}

static_assert(ImageTableA[ImageTableASeparator].First == 0 && ImageTableA[ImageTableASeparator].Last == 0);
// These assertions pin the table sizes to the image arrays in the saved record. A table edit that
// changes a count fails the build here instead of overflowing at run time; an edit that only
// reorders entries passes unnoticed.
static_assert(TableARegisters(0, ImageTableAPart1Last) == 78);
static_assert(TableARegisters(ImageTableAPart2First, ImageTableACount - 1) == 126);
static_assert(LaneTableRegisters(ImageTableB, ImageTableBCount) * ImageChannels * ImagePart1Lanes == 234);
static_assert(LaneTableRegisters(ImageTableC, ImageTableCCount) * ImageChannels == 32);
static_assert(LaneTableRegisters(ImageTableC, ImageTableCCount) * ImageChannels * ImagePart2Lanes == 256);
// Part 1 adds up to 344 and part 2 to 126 + 256 = 382. The same totals must hold for the constants
// in the header and for the array sizes of the record.
static_assert(78 + 234 + 32 == RegisterImagePart1Registers && RegisterImagePart1Registers == SavedImagePart1Count);
static_assert(126 + 256 == RegisterImagePart2Registers && RegisterImagePart2Registers == SavedImagePart2Count);

// Walks one image part in capture order, reading each register into the image or writing
// it from the image. A register beyond the image's capacity is neither read nor written
// and marks the walk as overflowed.
struct ImageCursor {
  MemInitContext *Context;
  // Its being non-null selects the direction, so when it is null Restore must point to an image of
  // at least Capacity values.
  UINT32 *Capture;        // reading: the image filled
  const UINT32 *Restore;  // writing: the image written back
  UINT32 Capacity;
  // Index of the next image slot. It advances once per register handled, so capture and restore
  // pair the same slot with the same register as long as both use the same visit function.
  UINT32 Count;
  BOOLEAN Overflow;
};

// Both directions share this one function, which keeps the write-back order identical to the
// capture order. After an overflow the walk still runs to its end, but Count no longer moves, so
// the remaining registers are skipped too.
void VisitRegister(ImageCursor *Cursor, UINT32 Offset) {
  if (Cursor->Count >= Cursor->Capacity) {
    Cursor->Overflow = 1;
    return;
  }
  if (Cursor->Capture != nullptr) {
    Cursor->Capture[Cursor->Count] = ReadMcRegister32(Cursor->Context, Offset);
  } else {
    WriteMcRegister32(Cursor->Context, Offset, Cursor->Restore[Cursor->Count]);
  }
  Cursor->Count++;
}

// Both entry numbers are inclusive, and the caller must choose them so that the separator lies
// outside.
void VisitTableA(ImageCursor *Cursor, UINT32 FirstEntry, UINT32 LastEntry) {
  for (UINT32 e = FirstEntry; e <= LastEntry; e++) {
    for (UINT32 offset = ImageTableA[e].First; offset <= ImageTableA[e].Last; offset += 4) {
      VisitRegister(Cursor, offset);
    }
  }
}

// For each register r of the table, channel 0 and 1, lanes 0 to Lanes-1:
// Base + r + 0x100 x channel + 0x200 x lane.
void VisitLaneTable(ImageCursor *Cursor, const ImageLaneRange *Table, UINT32 Count, UINT32 Base, UINT32 Lanes) {
  for (UINT32 e = 0; e < Count; e++) {
    for (UINT32 r = Table[e].First; r <= Table[e].Last; r += 4) {
      for (UINT32 channel = 0; channel < ImageChannels; channel++) {
        for (UINT32 lane = 0; lane < Lanes; lane++) {
          // With base 0, register 0x08, channel 1 and lane 2 this gives 0x08 + 0x100 + 0x400 =
          // 0x508. The lane changes fastest, then the channel, then the register, and this nesting
          // is part of the image layout.
          VisitRegister(Cursor, Base + r + ImageChannelStride * channel + ImageLaneStride * lane);
        }
      }
    }
  }
}

// Fills indexes 0 to 77 from table A, 78 to 311 from table B and 312 to 343 from table C for lane
// 8.
void VisitPart1(ImageCursor *Cursor) {
  VisitTableA(Cursor, 0, ImageTableAPart1Last);
  VisitLaneTable(Cursor, ImageTableB, ImageTableBCount, 0, ImagePart1Lanes);
  VisitLaneTable(Cursor, ImageTableC, ImageTableCCount, ImageCheckLaneBase, 1);
}

// Fills indexes 0 to 125 from table A and 126 to 381 from table C for lanes 0 to 7.
void VisitPart2(ImageCursor *Cursor) {
  VisitTableA(Cursor, ImageTableAPart2First, ImageTableACount - 1);
  VisitLaneTable(Cursor, ImageTableC, ImageTableCCount, 0, ImagePart2Lanes);
}

// 0 when the part fitted the image, 1 otherwise.
UINT32 CaptureImage(MemInitContext *Context, void (*Visit)(ImageCursor *), UINT32 *Image, UINT32 Capacity) {
  // The null Restore pointer is never used, because a non-null Capture makes VisitRegister read. A
  // null Image would turn this capture into a write-back.
  ImageCursor cursor = {Context, Image, nullptr, Capacity, 0, 0};
  Visit(&cursor);
  return cursor.Overflow ? 1 : 0;
}

// The mirror of CaptureImage, run with the same visit function. On overflow the registers that did
// fit have already been written; nothing is rolled back.
UINT32 RestoreImage(MemInitContext *Context, void (*Visit)(ImageCursor *), const UINT32 *Image, UINT32 Capacity) {
  ImageCursor cursor = {Context, nullptr, Image, Capacity, 0, 0};
  Visit(&cursor);
  return cursor.Overflow ? 1 : 0;
}

// ---- Helpers -------------------------------------------------------------------------------

HostServices *Services(MemInitContext *Context) { return Context->Settings.Services; }

// Pass 0 or 1 of a two-pass run (PassMode 3).
BOOLEAN IsTwoPassPass(const MemInitContext *Context, INT32 Pass) {
  // In a single-pass run, or without a shadow, the test is 0 for both passes. Callers therefore
  // treat "neither pass" as the ordinary case that handles the whole record.
  return ConfigU8(Context->Settings.Config, MC_OFFSET_PASS_MODE) == PassModeBoth && Context->Shadow != nullptr &&
                 Context->Shadow->Pass == Pass
             ? 1
             : 0;
}

UINT32 ReadHostBridge32(MemInitContext *Context, UINT32 Register) {
  HostServices *services = Services(Context);
  // Goes through the memory-mapped configuration space: the base from the settings plus the offset
  // for bus 0, device 0, function 0.
  return services->HostMmioRead32(Context->Settings.PciExpressBase + services->GetPciExpressOffset(0, 0, 0, Register));
}

// The identity bytes sit at 117 (DDR3 layout) or 320; the DDR3 layout is used for DDR3
// and for LPDDR3 described in DDR3 byte positions.
BOOLEAN UsesDdr3IdentityLayout(UINT32 DramType, const UINT8 *Spd) {
  // Reads byte 2 of the SPD image even when the DRAM type is not DDR3, so Spd must point to a
  // filled image for the layout to be chosen correctly.
  return (DramType == DramTypeDdr3 || Spd[2] == SpdTypeLpddr3Ddr3) ? 1 : 0;
}

constexpr UINT32 Ddr3IdentityOffset = 117;
constexpr UINT32 Ddr4IdentityOffset = 320;
constexpr UINT32 Ddr3BusWidthByte = 8;
constexpr UINT32 Ddr4BusWidthByte = 13;
// Checking the higher of the two offsets covers the DDR3 one as well.
static_assert(Ddr4IdentityOffset + SavedIdentityBytes <= SpdImageSize);

// Runs for every slot whatever its status. RestoreSavedChannelData chooses the offset by the same
// layout test, so the bytes return to the place they were taken from.
void CaptureIdentity(MemInitContext *Context, UINT32 DramType, const UINT8 *Spd, SavedDimmIdentity *Identity) {
  const BOOLEAN ddr3 = UsesDdr3IdentityLayout(DramType, Spd);
  Identity->SpdByte2 = Spd[2];
  Identity->SpdByte3 = Spd[3];
  Identity->BusWidthByte = Spd[ddr3 ? Ddr3BusWidthByte : Ddr4BusWidthByte];
  Services(Context)->HostCopyMem(Identity->IdentityBytes, Spd + (ddr3 ? Ddr3IdentityOffset : Ddr4IdentityOffset),
                                 SavedIdentityBytes);
}

}  // namespace

// ---- CRC-32 ----------------------------------------------------------------------------------

UINT32 ComputeCrc32(const void *Data, UINTN Length) {
  UINT32 table[256];
  for (UINT32 n = 0; n < 256; n++) {
    UINT32 c = n;
    for (int k = 0; k < 8; k++) {
      // One step of the reflected division. For n = 0x80, seven shifts bring c down to 1 and the
      // eighth yields 0xEDB88320, which becomes table[128].
      c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    table[n] = c;
  }
  const UINT8 *bytes = static_cast<const UINT8 *>(Data);
  UINT32 crc = 0xFFFFFFFFu;
  for (UINTN i = 0; i < Length; i++) {
    crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  }
  // With Length 0 the loop never touches Data and the result is ~0xFFFFFFFF = 0, which is why the
  // callers may pass a null block with length 0.
  return ~crc;
}

UINT32 ComputeMemoryConfigCrc(const UINT8 *MemoryConfig) {
  return ComputeCrc32(MemoryConfig, MemoryConfig != nullptr ? MC_CONFIG_SIZE : 0);
}

// ---- Checks -----------------------------------------------------------------------------------

UINT32 SavedDataChanged(MemInitContext *Context, const UINT8 *MemoryConfig, UINT32 Path) {
  const SavedTrainingData *saved = &Context->SavedData;
  const MemInitSettings *settings = &Context->Settings;

  UINT8 generation[4];
  // Loaded into a local array, so the check compares fresh values and leaves the record in the
  // results alone.
  LoadGenerationRecord(Context, generation);
  for (UINTN i = 0; i < 4; i++) {
    if (saved->GenerationRecord[i] != generation[i]) {
      return 1;
    }
  }
  if (saved->CpuSignature != settings->CpuSignature || saved->CpuSteppingCode != settings->CpuSteppingCode) {
    return 1;
  }
  if (Path != BootPathS3) {
    // Without the block the configuration cannot be shown to be unchanged.
    if (MemoryConfig == nullptr || ComputeMemoryConfigCrc(MemoryConfig) != saved->ConfigCrc) {
      // A null block counts as changed. Its CRC would be 0, and without the explicit test it would
      // match a record that was saved without a block.
      return 1;
    }
  }
  return 0;
}

UINT32 ValidateFastBoot(MemInitContext *Context) {
  const SavedTrainingData *saved = &Context->SavedData;
  // Compares live register values with those recorded by SaveTrainedData; a difference in either
  // word sends the boot to full training.
  if (ReadHostBridge32(Context, HostBridgeCapabilityRegisterA) != saved->CapabilityA ||
      ReadHostBridge32(Context, HostBridgeCapabilityRegisterB) != saved->CapabilityB) {
    return StepRestartFull;
  }
  for (UINT32 channel = 0; channel < MaxChannels; channel++) {
    for (UINT32 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
      // A slot disabled by configuration was recorded with identity 0.
      UINT16 expected = 0;
      if (Context->Settings.ChannelInputs[channel].Dimms[dimm].Status != DimmSlotDisabled) {
        UINT32 length = 0;
        const UINT8 *identity = GetDimmIdentityBytes(Context, 0, channel, dimm, &length);
        ComputeCrc16(identity, length, &expected);
      }
      // The comparison goes slot by slot, so two modules with different identity CRCs that have
      // traded places also fail it.
      if (expected != saved->Channels[channel].Dimms[dimm].IdentityCrc) {
        return StepRestartFull;
      }
    }
  }
  // Reached only after every slot has matched, so a failed check leaves the flag untouched.
  Context->Results.ModeRegisterWordsValid = 1;  // the mode-register builders reissue the saved words
  return StepOk;
}

// ---- Capture ------------------------------------------------------------------------------------

UINT32 SaveTrainedData(MemInitContext *Context) {
  SavedTrainingData *saved = &Context->SavedData;
  MemInitSettings *settings = &Context->Settings;
  MemInitResults *results = &Context->Results;
  HostServices *services = Services(Context);
  // Both flags are 0 in a single-pass run, which then captures both image parts, uses ImagePart2
  // and stores HalfStep.
  const BOOLEAN pass0 = IsTwoPassPass(Context, 0);
  const BOOLEAN pass1 = IsTwoPassPass(Context, 1);

  // 1. Pass 1 of a two-pass run completes the record of pass 0.
  if (!pass1) {
    // Clearing makes whatever this pass does not fill read as zero, such as ImagePart1 after pass
    // 0. Doing it again in pass 1 would lose ImagePart2 and HalfStepPass0, which pass 0 stored.
    services->HostSetMem(saved, sizeof(SavedTrainingData), 0);
  }

  // 2.
  saved->CapabilityA = ReadHostBridge32(Context, HostBridgeCapabilityRegisterA);
  saved->CapabilityB = ReadHostBridge32(Context, HostBridgeCapabilityRegisterB);

  // 3. Channels and DIMMs.
  saved->PopulatedChannels = results->PopulatedChannels;
  saved->ControllerStatus = results->ControllerStatus;
  for (UINT32 channel = 0; channel < MaxChannels; channel++) {
    const ChannelState *state = &results->ChannelStates[channel];
    SavedChannel *out = &saved->Channels[channel];
    out->Status = state->Status;
    out->DimmCount = state->DimmCount;
    out->RankMask = state->RankMask;
    services->HostCopyMem(out->Timings, state->Timings, sizeof(out->Timings));
    // Brings along each slot's IdentityCrc, the value ValidateFastBoot compares on a later boot.
    services->HostCopyMem(out->Dimms, state->Dimms, sizeof(out->Dimms));
    for (UINT32 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
      CaptureIdentity(Context, results->DramType, settings->ChannelInputs[channel].Dimms[dimm].SpdImage,
                      &out->Identity[dimm]);
    }
  }

  // 4.
  for (UINTN i = 0; i < TimingProfileCount; i++) saved->ProfileVdd[i] = results->ProfileVdd[i];
  for (UINTN i = 0; i < 2; i++) saved->ProfileTck[i] = results->ProfileTck[i];

  // 5, 6. The register image.
  if (!pass0 && CaptureImage(Context, VisitPart1, saved->ImagePart1, SavedImagePart1Count) != 0) {
    // Leaves before the CRC and the size are written, so the record is not completed.
    return StepFailed;
  }
  // Part 2 is kept once per pass while part 1 is shared, so pass 1 writes to its own array and the
  // image of pass 0 survives.
  if (CaptureImage(Context, VisitPart2, pass1 ? saved->ImagePart2Pass1 : saved->ImagePart2, SavedImagePart2Count) !=
      0) {
    return StepFailed;
  }

  // 7.
  for (UINTN i = 0; i < 4; i++) saved->GenerationRecord[i] = results->GenerationRecord[i];
  saved->CpuSignature = settings->CpuSignature;
  saved->CpuSteppingCode = settings->CpuSteppingCode;
  saved->CpuGeneration = settings->CpuGeneration;
  saved->DataRate = results->DataRate;
  saved->Tck = results->Tck;
  saved->Ratio = results->Ratio;
  saved->RefClock = results->RefClock;
  saved->Ecc = results->Ecc;
  saved->DramType = results->DramType;
  saved->VendorFixA = results->VendorFixA;
  saved->VendorFixB = results->VendorFixB;
  saved->ProfileMask = results->ProfileMask;
  saved->AddressRangeCount = results->AddressRangeCount;
  saved->CaTrainingFlag = results->CaTrainingFlag;
  saved->Lpddr3DensityFlag = results->Lpddr3DensityFlag;
  for (UINTN i = 0; i < SavedAddressRangeCount; i++) saved->AddressRanges[i] = results->AddressRanges[i];

  // 8.
  if (pass0) {
    saved->HalfStepPass0 = results->HalfStep;
  } else {
    saved->HalfStep = results->HalfStep;
  }

  // 9. The platform's own block, as it was handed to this boot.
  const UINT8 *config = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(settings->ConfigPointer));
  // A null pointer gives length 0 and so a CRC of 0, whatever ConfigSize says.
  saved->ConfigCrc = ComputeCrc32(config, config != nullptr ? settings->ConfigSize : 0);

  // 10.
  saved->Crc = ComputeCrc32(reinterpret_cast<const UINT8 *>(saved) + SavedDataCrcStart, SavedDataCrcLength);
  saved->Size = SavedTrainingDataSize;
  return StepOk;
}

// ---- Restore ------------------------------------------------------------------------------------

UINT32 RestoreSavedChannelData(MemInitContext *Context) {
  const SavedTrainingData *saved = &Context->SavedData;
  MemInitSettings *settings = &Context->Settings;
  MemInitResults *results = &Context->Results;
  HostServices *services = Services(Context);
  const BOOLEAN pass0 = IsTwoPassPass(Context, 0);

  // 1.
  results->PopulatedChannels = saved->PopulatedChannels;
  results->ControllerStatus = saved->ControllerStatus;
  for (UINT32 channel = 0; channel < MaxChannels; channel++) {
    const SavedChannel *in = &saved->Channels[channel];
    ChannelState *state = &results->ChannelStates[channel];
    state->DimmCount = in->DimmCount;
    state->RankMask = in->RankMask;
    state->Status = in->Status;
    services->HostCopyMem(state->Timings, in->Timings, sizeof(state->Timings));

    // 2. Decoded DIMMs come back whole (and their identity bytes into the SPD image);
    // any other slot keeps only its status.
    for (UINT32 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
      const DimmState *savedDimm = &in->Dimms[dimm];
      // These two states get the whole DimmState back. For any other state the remaining fields of
      // the slot stay as they are in the results.
      if (savedDimm->Status == SlotDisabled || savedDimm->Status == SlotPresent) {
        services->HostCopyMem(&state->Dimms[dimm], savedDimm, sizeof(DimmState));
        if (!pass0) {
          UINT8 *spd = settings->ChannelInputs[channel].Dimms[dimm].SpdImage;
          // Uses the saved DRAM type because results->DramType is not restored until further down.
          // The SPD type byte comes from the current image, not from the saved identity.
          const UINT32 at = UsesDdr3IdentityLayout(saved->DramType, spd) ? Ddr3IdentityOffset : Ddr4IdentityOffset;
          services->HostCopyMem(spd + at, in->Identity[dimm].IdentityBytes, SavedIdentityBytes);
        }
      } else {
        state->Dimms[dimm].Status = savedDimm->Status;
      }
    }
  }

  // 3.
  for (UINTN i = 0; i < TimingProfileCount; i++) results->ProfileVdd[i] = saved->ProfileVdd[i];
  for (UINTN i = 0; i < 2; i++) results->ProfileTck[i] = saved->ProfileTck[i];
  // The settings are overwritten too, so later steps see the recorded CPU identity.
  settings->CpuSignature = saved->CpuSignature;
  settings->CpuSteppingCode = saved->CpuSteppingCode;
  settings->CpuGeneration = saved->CpuGeneration;
  results->DataRate = saved->DataRate;
  results->Tck = saved->Tck;
  results->Ratio = saved->Ratio;
  results->RefClock = saved->RefClock;
  results->Ecc = saved->Ecc;
  results->DramType = saved->DramType;
  results->VendorFixA = saved->VendorFixA;
  results->VendorFixB = saved->VendorFixB;
  results->ProfileMask = saved->ProfileMask;
  // A selected overclocking profile the saved decode fell back from stays replaced by the
  // SPD timings, whose sets the record holds.
  FallBackFromDisabledProfile(Context);

  // 4. Pass 0 of a two-pass run trains at its own, lower data rate.
  if (pass0) {
    UINT32 rate = ConfigU16(settings->Config, MC_OFFSET_PASS0_DATA_RATE);
    // A configured rate of 0 means "use the default": 1333 for DDR4, 1067 for everything else. The
    // DRAM type must already be restored at this point.
    if (rate == 0) {
      rate = results->DramType == DramTypeDdr4 ? Pass0DataRateDdr4 : Pass0DataRateOther;
    }
    // Rate, clock period and ratio replace the values restored above and must change together. The
    // ratio also needs the restored RefClock, so this block cannot move ahead of step 3.
    results->DataRate = rate;
    results->Tck = GetTckForDataRate(rate);
    const UINT32 ratio =
        DataRateToRatio(Context, rate, results->RefClock, ConfigU32(settings->Config, MC_OFFSET_BASE_CLOCK_HZ));
    // Clamps before narrowing to 8 bits: a ratio of 300 becomes 255, where a bare cast would give
    // 44.
    results->Ratio = static_cast<UINT8>(ratio > 0xFF ? 0xFF : ratio);
    results->HalfStep = saved->HalfStepPass0;
  } else {
    results->HalfStep = saved->HalfStep;
  }

  // 5.
  results->CaTrainingFlag = saved->CaTrainingFlag;
  results->Lpddr3DensityFlag = saved->Lpddr3DensityFlag;
  results->AddressRangeCount = saved->AddressRangeCount;
  for (UINTN i = 0; i < SavedAddressRangeCount; i++) results->AddressRanges[i] = saved->AddressRanges[i];
  return StepOk;
}

// Takes the image as a parameter because the record holds one part 2 per pass and the caller
// chooses. Image must hold SavedImagePart2Count values.
UINT32 RestoreRegisterImagePart2(MemInitContext *Context, const UINT32 *Image) {
  return RestoreImage(Context, VisitPart2, Image, SavedImagePart2Count);
}

UINT32 RestoreRegisterImage(MemInitContext *Context) {
  const SavedTrainingData *saved = &Context->SavedData;
  // 1.
  if (RestoreImage(Context, VisitPart1, saved->ImagePart1, SavedImagePart1Count) != 0) {
    // Stops before part 2 and the compensation cycle. With the register counts asserted above the
    // walk exactly fills its capacity, so this return guards against later changes to the tables.
    return StepFailed;
  }
  // 2.
  const UINT32 result =
      RestoreRegisterImagePart2(Context, IsTwoPassPass(Context, 1) ? saved->ImagePart2Pass1 : saved->ImagePart2);
  if (result != 0) {
    return result;
  }
  // 3. A time-out leaves the previous compensation in place; the restore still counts.
  RunCompensationCycle(Context);
  return StepOk;
}
