/*
 * Turns the platform's configuration blocks into the settings that the rest of memory
 * initialisation works from. The memory block is copied first, and corrections are made only in
 * that copy, so the platform's block stays as it was. Later steps then read the corrected copy,
 * the processor class and the address bases set earlier, which makes the order of the steps
 * matter. After the general settings come the per-channel inputs and SPD images, whose source
 * depends on the boot path and the slot's SMBus address, and last the user timings. Services and
 * the processor identity must already be in the settings on entry.
 */
#include "memory/core/memory_config_intake.h"

#include "guids.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/dimm.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"

// Each entry is first byte, last byte and flags, both ends included. Ranges may overlap, such as
// 3-41 and 39-59 here, so a byte can be named twice. This list stays within the first 256 bytes,
// while the other two reach byte 478.
constinit const SpdByteRange SpdReadList1[SpdList1Entries] = {
    {0, 1, 1},     {2, 2, 9},       {3, 41, 1},      {60, 63, 1},     {117, 127, 9},   {128, 145, 1},
    {39, 59, 1},   {64, 125, 1},    {176, 179, 1},   {180, 184, 1},   {185, 215, 1},   {220, 250, 1},
};

constinit const SpdByteRange SpdReadList2[SpdList2Entries] = {
    {0, 1, 1},     {2, 2, 9},       {3, 40, 1},      {117, 131, 1},   {320, 328, 9},   {329, 348, 1},
    {32, 119, 1},  {126, 255, 1},   {349, 383, 1},   {384, 387, 1},   {388, 389, 1},   {393, 431, 1},
    {440, 478, 1},
};

// Differs from the second list only in where some ranges begin and end, for example 3-32 instead
// of 3-40 and 120-130 instead of 117-131, so a change to one list does not carry over to the
// other.
constinit const SpdByteRange SpdReadList3[SpdList3Entries] = {
    {0, 1, 1},     {2, 2, 9},       {3, 32, 1},      {120, 130, 1},   {320, 328, 9},   {329, 348, 1},
    {31, 121, 1},  {126, 255, 1},   {349, 383, 1},   {384, 387, 1},   {388, 389, 1},   {393, 431, 1},
    {440, 478, 1},
};

// The lists are passed to ReadSpd with their sizes in bytes, so these checks pin both the entry
// count and the 8-byte entry layout: 12 x 8 = 96 and 13 x 8 = 104.
static_assert(sizeof(SpdReadList1) == 96);
static_assert(sizeof(SpdReadList2) == 104);
static_assert(sizeof(SpdReadList3) == 104);

namespace {

// A processor with either signature is class A. The class decides the I/O voltage read, step
// enable bit 13, the pass mode and the high-rate feature.
constexpr UINT32 ClassASignatureA = 0x406E0;
constexpr UINT32 ClassASignatureB = 0x806E0;
constexpr UINT32 LinkBlockRegister = 0x68;       // PCI 0:0.0: base of the link register block, bit 0 enable
constexpr UINT32 LinkIoVoltageRegister = 0xB38;  // bits 30-31 both 0: the 850 mV DDR I/O supply
constexpr UINT32 MinimumBaseClockHz = 90000000;
constexpr UINT32 DefaultBaseClockHz = 100000000;
constexpr UINT32 StepEnableBit13 = 1u << 13;
constexpr UINT32 StepEnableBit31 = 1u << 31;

// A platform pointer held in a config block (0 = none).
const UINT8 *BlockPointer(const UINT8 *Block, UINTN Offset) {
  // The block stores a 32-bit address, which is widened without sign extension; a stored 0 becomes
  // a null pointer that callers test for.
  return reinterpret_cast<const UINT8 *>(static_cast<UINTN>(ConfigU32(Block, Offset)));
}

// Copies Count bytes from Source + Index x Count, or zeroes the destination when the
// platform gave no table.
void CopyRecord(const HostServices *Services, void *Destination, const UINT8 *Source, UINT32 Index, UINT32 Count) {
  // Zeroing keeps values from an earlier use of the destination from passing as board data when no
  // table exists.
  if (Source == nullptr) {
    Services->HostSetMem(Destination, Count, 0);
    return;
  }
  // The record size is also the stride, so the platform's table must be packed with exactly Count
  // bytes for each index.
  Services->HostCopyMem(Destination, Source + Index * Count, Count);
}

// Codes below 0xF0 count in 32 MB units, so 2 is 64 MB. From 0xF0 up the steps are 4 MB and start
// again at 4 MB: 0xF0 gives 960 - 956 = 4, and 0xFF gives 1020 - 956 = 64.
UINT32 GraphicsMemoryMbFromCode(UINT32 Code) { return Code < 0xF0 ? Code * 32 : 4 * Code - 956; }

UINT16 ReadIoVoltageMv(MemInitContext *Context) {
  const HostServices *services = Context->Settings.Services;
  const UINT32 pciBase = Context->Settings.PciExpressBase;
  // Needs PciExpressBase, so the caller must have set it before asking for the voltage. Bit 0 of
  // the value read is the enable flag and is masked off below to leave the block's address.
  const UINT32 link = services->HostMmioRead32(pciBase + services->GetPciExpressOffset(0, 0, 0, LinkBlockRegister));
  const UINT32 value = services->HostMmioRead32((link & ~1u) + LinkIoVoltageRegister);
  return (value >> 30) == 0 ? 850 : 950;
}

void LoadChannelInputs(MemInitContext *Context, const UINT8 *HostBridge, const UINT8 *HostServicesConfig,
                       UINT32 Path) {
  MemInitSettings *settings = &Context->Settings;
  const HostServices *services = settings->Services;
  const UINT8 *boardRecords = BlockPointer(HostServicesConfig, HSC_OFFSET_BOARD_RECORDS);
  const UINT8 *laneMaps = BlockPointer(HostServicesConfig, HSC_OFFSET_BYTE_LANE_MAPS);
  const UINT8 *spdImages = BlockPointer(HostServicesConfig, HSC_OFFSET_SPD_IMAGES);

  // The count is rebuilt from zero on each load, so loading again does not add to an earlier
  // total.
  settings->EnabledChannels = 0;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    ChannelInput *channel = &settings->ChannelInputs[c];
    // Slot codes come from the corrected copy in the settings, so that copy must be filled before
    // this runs. A code of 7, for example, is lowered to 3 and turns the channel off.
    UINT8 code = ConfigU8(settings->Config, MC_OFFSET_SLOT_CODES + c);
    if (code > SlotCodeChannelOff) {
      code = SlotCodeChannelOff;
    }
    switch (code) {
      case SlotCodeBothDimms:
        channel->Status = ChannelInputEnabled;
        channel->Dimms[0].Status = DimmSlotEnabled;
        channel->Dimms[1].Status = DimmSlotEnabled;
        channel->SlotCount = 2;
        break;
      case SlotCodeDimm0Off:
        channel->Status = ChannelInputEnabled;
        channel->Dimms[0].Status = DimmSlotDisabled;
        channel->Dimms[1].Status = DimmSlotEnabled;
        channel->SlotCount = 1;
        break;
      case SlotCodeDimm1Off:
        channel->Status = ChannelInputEnabled;
        channel->Dimms[0].Status = DimmSlotEnabled;
        channel->Dimms[1].Status = DimmSlotDisabled;
        channel->SlotCount = 1;
        break;
      default:
        channel->Status = ChannelInputDisabled;
        channel->Dimms[0].Status = DimmSlotDisabled;
        channel->Dimms[1].Status = DimmSlotDisabled;
        channel->SlotCount = 0;
        break;
    }
    if (channel->Status == ChannelInputEnabled) {
      settings->EnabledChannels++;
    }
    // Board bytes and lane maps are loaded for disabled channels too, and each is zeroed when its
    // table is absent.
    CopyRecord(services, channel->BoardBytes, boardRecords, c, sizeof(channel->BoardBytes));
    CopyRecord(services, channel->ByteLaneMap, laneMaps, c, sizeof(channel->ByteLaneMap));

    // The SPD image of each slot, whatever the slot's status.
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      DimmSpdSlot *slot = &channel->Dimms[d];
      // Slots are numbered straight through, channel by channel. The same index picks the SMBus
      // address and the platform's SPD image, so both tables must follow this order.
      const UINT32 k = MaxDimmsPerChannel * c + d;
      const UINT8 address = HostBridge[HB_OFFSET_SPD_ADDRESSES + k];
      slot->SmbusAddress = address;
      slot->Tag[0] = 'S';
      slot->Tag[1] = 'P';
      slot->Tag[2] = 'D';
      // Packs the channel into bits 4-6 and the DIMM into the low bits, with bit 7 set when the
      // slot has an SMBus address. Channel 1, DIMM 0 with an address gives 0x90; without one it
      // gives 0x10.
      slot->Location = static_cast<UINT8>(((c & 7) << 4) | d | (address != 0 ? 0x80 : 0));
      // Clearing first means that bytes no source fills read as zero and not as leftovers.
      services->HostSetMem(slot->SpdImage, SpdImageSize, 0);
      // Address 0 means the SPD is not read over SMBus. The image is taken from the platform's
      // memory instead, on every boot path, since this copy does not look at Path.
      if (address == 0) {
        if (spdImages != nullptr) {
          services->HostCopyMem(slot->SpdImage, spdImages + k * SpdImageSize, SpdImageSize);
        }
      } else if (Path == BootPathFull || Path == BootPathFast) {
        services->ReadSpd(Path, address, slot->SpdImage, SpdReadList1, sizeof(SpdReadList1), SpdReadList2,
                          sizeof(SpdReadList2), SpdReadList3, sizeof(SpdReadList3));
      }
      // Warm and S3 paths: the image stays zero; the saved identity bytes come back with
      // the saved data.
    }
  }
}

}  // namespace

// MemoryConfig is read in full and must be present, while Policy may be null. The context keeps
// the address of the platform's block as well as the copy.
UINT32 LoadMemoryConfigIntoContext(MemInitContext *Context, const UINT8 *HostBridgePreMemConfig,
                                   const UINT8 *GraphicsConfig, const UINT8 *MemoryConfig,
                                   const UINT8 *HostServicesConfig, const SiliconPolicy *Policy,
                                   EFI_BOOT_MODE BootMode, UINT32 Path) {
  MemInitSettings *settings = &Context->Settings;
  const HostServices *services = settings->Services;
  UINT8 *config = settings->Config;
  const UINT8 *hb = HostBridgePreMemConfig;
  const UINT32 path = (Path >= BootPathWarm && Path <= BootPathFast) ? Path : BootPathFull;

  // 1.
  void *reservedBlock = nullptr;
  // A null policy and a failed search end the same way, with a null pointer, and the reserved size
  // below then becomes 0 MB.
  if (Policy == nullptr || FindConfigBlock(Policy, &ReservedRegionConfigGuid, &reservedBlock) != EFI_SUCCESS) {
    reservedBlock = nullptr;
  }
  // Must come before the corrections that follow, as a later copy would overwrite them.
  services->HostCopyMem(config, MemoryConfig, MC_CONFIG_SIZE);
  settings->ConfigPointer = static_cast<UINT32>(reinterpret_cast<UINTN>(MemoryConfig));
  settings->ConfigSize = MC_CONFIG_SIZE;

  // 2.
  const UINT8 classA =
      (settings->CpuSignature == ClassASignatureA || settings->CpuSignature == ClassASignatureB) ? 1 : 0;

  // 3. Default settings: SPD timings, no reference or ratio request, no user voltage.
  if (BootMode == BOOT_WITH_DEFAULT_SETTINGS) {
    // Only the settings' copy is changed, so the user's values remain in the platform's block.
    // CopyManualTimings therefore has to look at the profile in the copy.
    ConfigSetU8(config, MC_OFFSET_TIMING_PROFILE, 0);
    ConfigSetU16(config, MC_OFFSET_REF_CLOCK, 0);
    ConfigSetU16(config, MC_OFFSET_USER_VDD_MV, 0);
  }
  // Only four timing profiles exist; anything else selects the SPD timings.
  if (ConfigU8(config, MC_OFFSET_TIMING_PROFILE) >= TimingProfileCount) {
    ConfigSetU8(config, MC_OFFSET_TIMING_PROFILE, TimingProfileSpd);
  }

  // 4.
  settings->McRegisterBase = ConfigU32(hb, HB_OFFSET_MC_REGISTER_BASE);
  settings->AuxMmioBase = ConfigU32(hb, HB_OFFSET_AUX_MMIO_BASE);
  settings->HostBridgeValue30 = ConfigU32(hb, HB_OFFSET_VALUE_30);
  // The PCI Express base is a fixed constant and not a platform input. The I/O voltage read in
  // step 10 depends on it.
  settings->PciExpressBase = PciExpressBaseAddress;
  settings->HpetBase = HpetBaseAddress;
  settings->HostBridgeWord54 = ConfigU16(hb, HB_OFFSET_MMIO_WINDOW_MB);
  settings->MaxDataRateConfig = ConfigU16(MemoryConfig, MC_OFFSET_MAX_DATA_RATE);

  // 5, 6.
  const UINT32 smmNonSmram = ConfigU32(hb, HB_OFFSET_SMM_SIZE_B);
  // Both sizes are summed in bytes and go through PowerOfTwoFloor32 before the shift to MB. The
  // second size is also reported by itself, and its shift drops any part below 1 MB.
  settings->SmmSizeMb = PowerOfTwoFloor32(ConfigU32(hb, HB_OFFSET_SMM_SIZE_A) + smmNonSmram) >> 20;
  settings->SmmReservedMb = smmNonSmram >> 20;
  settings->ReservedConfigMb =
      reservedBlock != nullptr ? ConfigU32(static_cast<const UINT8 *>(reservedBlock), RRC_OFFSET_SIZE_BYTES) >> 20 : 0;

  // 7.
  settings->GraphicsTableMb = 1u << (ConfigU8(GraphicsConfig, GFX_OFFSET_TABLE_SIZE_CODE) & 31);
  // The memory code is an 8-bit field at bits 5-12 of the flags: flags of 0x40 hold code 2, which
  // is 64 MB.
  settings->GraphicsMemoryMb = GraphicsMemoryMbFromCode((ConfigU32(GraphicsConfig, GFX_OFFSET_FLAGS) >> 5) & 0xFF);

  // 8, 9.
  UINT8 *bytes = settings->PlatformBytes;
  services->GetPlatformBytes(&bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4], &bytes[5]);
  settings->MapOption = 0;
  settings->BoardType = ConfigU8(hb, HB_OFFSET_BOARD_TYPE);

  // 10.
  settings->IoVoltageMv = classA ? ReadIoVoltageMv(Context) : 950;

  // 11.
  settings->CommandTrainingFlag = 0;
  // Exactly 1 counts as on; other values, such as 2 or 0xFF, are stored as 0, so later code sees
  // just 0 or 1.
  ConfigSetU8(config, MC_OFFSET_EXTRA_REGIONS, ConfigU8(config, MC_OFFSET_EXTRA_REGIONS) == 1 ? 1 : 0);

  // 12. Step id 29 runs only on processors other than class A.
  UINT32 stepEnable = ConfigU32(config, MC_OFFSET_STEP_ENABLE) & ~(StepEnableBit31 | StepEnableBit13);
  // Both bits were cleared above whatever the platform asked for, so bit 13 depends on the
  // processor class alone and bit 31 stays off.
  if (!classA) {
    stepEnable |= StepEnableBit13;
  }
  ConfigSetU32(config, MC_OFFSET_STEP_ENABLE, stepEnable);
  settings->NotCpuClassA = classA ? 0 : 1;

  // 13.
  const UINT32 baseClock = ConfigU32(config, MC_OFFSET_BASE_CLOCK_HZ);
  // A base clock below 90 MHz, including 0, is replaced by 100 MHz. Others are cut down to a whole
  // MHz, not rounded: 99800000 becomes 99000000. The clock conversions use this corrected value.
  ConfigSetU32(config, MC_OFFSET_BASE_CLOCK_HZ,
               baseClock < MinimumBaseClockHz ? DefaultBaseClockHz : baseClock / 1000000 * 1000000);

  // 14.
  settings->CpuClassA = classA;
  ConfigSetU32(config, MC_OFFSET_OPTIONS2, ConfigU32(config, MC_OFFSET_OPTIONS2) | MC_OPTION2_BIT2);
  UINT32 options = ConfigU32(config, MC_OFFSET_OPTIONS) & ~MC_OPTION_BIT19;
  // The host-bridge byte alone decides bit 19; the setting in the memory block was cleared one
  // line earlier, and the other option bits pass through.
  if (ConfigU8(hb, HB_OFFSET_OPTION_BYTE_50) != 0) {
    options |= MC_OPTION_BIT19;
  }
  ConfigSetU32(config, MC_OFFSET_OPTIONS, options);

  // 15.
  settings->HighRateFeature = (classA && settings->CpuSteppingCode >= 10) ? 1 : 0;
  settings->FeatureFlag1 = 1;
  settings->FeatureFlag2 = 1;

  // 16.
  const UINT32 platformOptions = ConfigU32(HostServicesConfig, HSC_OFFSET_OPTIONS);
  // Only bit 0 is taken from the platform; the other bits keep what the settings held before the
  // call.
  settings->PlatformOptions = (settings->PlatformOptions & ~1u) | (platformOptions & 1u);
  settings->PlatformByte = ConfigU8(HostServicesConfig, HSC_OFFSET_PLATFORM_BYTE);

  // 17.
  if (!classA) {
    // Only class A processors keep the pass mode the platform requested.
    ConfigSetU8(config, MC_OFFSET_PASS_MODE, 0);
  }

  // 18. The board record: three resistances, then five values.
  const UINT8 *boardValues = BlockPointer(HostServicesConfig, HSC_OFFSET_BOARD_VALUES);
  CopyRecord(services, settings->BoardOhms, boardValues, 0, sizeof(settings->BoardOhms));
  // A null table must stay null here: adding the offset would produce a non-null pointer, and
  // CopyRecord would then read from it instead of zeroing the values.
  const UINT8 *values = boardValues == nullptr ? nullptr : boardValues + sizeof(settings->BoardOhms);
  CopyRecord(services, settings->BoardValues, values, 0, sizeof(settings->BoardValues));

  // 19, 20.
  LoadChannelInputs(Context, hb, HostServicesConfig, path);

  // 21.
  CopyManualTimings(settings, MemoryConfig);
  return path;
}

// Runs after the profile corrections, so a profile replaced by the default-settings boot or by the
// range check does not bring in user timings.
void CopyManualTimings(MemInitSettings *Settings, const UINT8 *MemoryConfig) {
  if (ConfigU8(Settings->Config, MC_OFFSET_TIMING_PROFILE) != TimingProfileUser) {
    return;
  }
  for (UINT32 c = 0; c < MaxChannels; c++) {
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      // The block holds a single set of user timings, which is repeated for each DIMM slot,
      // disabled slots included. The values are copied without range checks or conversion.
      TimingSet *t = &Settings->ChannelInputs[c].Dimms[d].UserTimings;
      t->CommandRate = ConfigU8(MemoryConfig, MC_OFFSET_USER_COMMAND_RATE);
      t->Tcl = ConfigU16(MemoryConfig, MC_OFFSET_USER_TCL);
      t->Tcwl = ConfigU16(MemoryConfig, MC_OFFSET_USER_TCWL);
      t->Tfaw = ConfigU16(MemoryConfig, MC_OFFSET_USER_TFAW);
      t->Tras = ConfigU16(MemoryConfig, MC_OFFSET_USER_TRAS);
      t->TrcdTrp = ConfigU16(MemoryConfig, MC_OFFSET_USER_TRCD_TRP);
      t->Trefi = ConfigU16(MemoryConfig, MC_OFFSET_USER_TREFI);
      t->Trfc = ConfigU16(MemoryConfig, MC_OFFSET_USER_TRFC);
      t->Trrd = ConfigU16(MemoryConfig, MC_OFFSET_USER_TRRD);
      t->Trtp = ConfigU16(MemoryConfig, MC_OFFSET_USER_TRTP);
      t->Twr = ConfigU16(MemoryConfig, MC_OFFSET_USER_TWR);
      t->Twtr = ConfigU16(MemoryConfig, MC_OFFSET_USER_TWTR);
    }
  }
}
