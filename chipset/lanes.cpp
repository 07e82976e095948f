#include "chipset/lanes.h"

#include "base/base.h"
#include "chipset/chipset_id.h"
#include "chipset/coprocessor_requests.h"
#include "chipset/fabric.h"
#include "chipset/lane_tables.h"
#include "chipset/private_regs.h"
#include "guids.h"

namespace {

// A run of lanes and the PHY port that holds their registers.
struct LaneGroup {
  UINT8 First;
  UINT8 Last;
  UINT8 Port;
};
constexpr LaneGroup kLowPowerGroups[] = {
    {0, 5, LANE_PHY_PORT_EA}, {6, 9, LANE_PHY_PORT_E9}, {10, 15, LANE_PHY_PORT_A9}};
constexpr LaneGroup kDesktopGroups[] = {{0, 5, LANE_PHY_PORT_EA},   {6, 13, LANE_PHY_PORT_E9},
                                        {14, 21, LANE_PHY_PORT_A9}, {22, 29, LANE_PHY_PORT_A8},
                                        {30, 33, LANE_PHY_PORT_B0}};  // the last: second generation only

// The lane groups of this chipset (none when it is unknown).
UINT32 LaneGroups(UINT8 Series, UINT8 Generation, const LaneGroup **Groups) {
  if (Series == CHIPSET_SERIES_LOW_POWER) {
    *Groups = kLowPowerGroups;
    return sizeof(kLowPowerGroups) / sizeof(kLowPowerGroups[0]);
  }
  if (Series == CHIPSET_SERIES_DESKTOP) {
    *Groups = kDesktopGroups;
    const UINT32 all = sizeof(kDesktopGroups) / sizeof(kDesktopGroups[0]);
    return Generation == CHIPSET_GENERATION_2 ? all : all - 1;
  }
  *Groups = nullptr;
  return 0;
}

const LaneGroup *GroupOfLane(UINT32 Lane) {
  const LaneGroup *groups = nullptr;
  const UINT32 count = LaneGroups(GetChipsetSeries(), GetChipsetGeneration(), &groups);
  for (UINT32 i = 0; i < count; ++i) {
    if (Lane >= groups[i].First && Lane <= groups[i].Last) return &groups[i];
  }
  return nullptr;
}

// Lanes whose owner a nibble of the four ownership words holds.
constexpr UINT32 kReadableLanes = 8 * LANE_OWNERSHIP_WORDS;

void ReadOwnershipWords(UINT32 Words[LANE_OWNERSHIP_WORDS], UINT32 Count) {
  for (UINT32 w = 0; w < LANE_OWNERSHIP_WORDS; ++w) {
    Words[w] = 0;
    if (w < Count) (void)ReadPrivateRegister(LANE_OWNERSHIP_PORT, static_cast<UINT16>(LANE_OWNERSHIP_OFFSET + 4 * w), 4, &Words[w]);
  }
}

bool LaneOwnedBy(UINT32 Lane, UINT8 Owner) {
  UINT8 port = 0, owner = 0;
  return GetLaneOwner(Lane, &port, &owner) == EFI_SUCCESS && owner == Owner;
}

// ---- PHY register updates: a 32-bit and-then-or, then a read-back ------------------------
void ApplyPhy(const LanePhyLocation &Lane, UINT16 Register, UINT32 AndMask, UINT32 OrMask) {
  const UINT16 offset = static_cast<UINT16>(Lane.LaneOffset + Register);
  (void)AndThenOrPrivateRegister32(Lane.Port, offset, AndMask, OrMask);
  UINT32 readBack = 0;
  (void)ReadPrivateRegister(Lane.Port, offset, 4, &readBack);
}

bool LocateLane(UINT32 Lane, LanePhyLocation *Location) {
  Location->Port = 0;
  GetLanePhyLocation(Lane, Location);
  return Location->Port != 0;
}

// A config block's record I of Size bytes from +28, when the block holds it.
const void *BlockRecord(const SiliconPolicy *Policy, const EFI_GUID *Guid, UINT32 Index, UINT32 Size) {
  void *block = nullptr;
  if (Policy == nullptr || FindConfigBlock(Policy, Guid, &block) != EFI_SUCCESS) return nullptr;
  const UINT32 end = CONFIG_BLOCK_DATA_OFFSET + (Index + 1) * Size;
  if (static_cast<const ConfigBlockHeader *>(block)->Size < end) return nullptr;
  return static_cast<const UINT8 *>(block) + CONFIG_BLOCK_DATA_OFFSET + Index * Size;
}

// The board's electrical settings come as 7-bit fields of the record words: an enable
// bit (bit 0, 7, 14 or 21 of a word) and the 6-bit value above it. Each setting goes to
// a 6-bit field of a PHY register, or (Set) only sets one bit there. The settings of one
// register, listed together, are written in one update when any of them is enabled.
struct PhySetting {
  UINT16 Register;
  UINT8 Word;       // record word 0, 1 or 2
  UINT8 Enable;     // the enable bit; the value is bits Enable + 6 : Enable + 1
  UINT8 FieldLow;   // low bit of the 6-bit field in the register (of the bit, for Set)
  bool Set;
};
constexpr UINT32 kSettingMask = 0x3F;

constexpr PhySetting kSataSettings[] = {
    {0x154, 0, 0, 8, false},  {0x154, 0, 7, 0, false},  {0x168, 0, 14, 16, true}, {0x150, 0, 14, 24, false},
    {0xA0, 0, 21, 8, false},  {0xA0, 1, 0, 16, false},  {0xA0, 1, 7, 24, false},  {0x98, 1, 14, 0, false},
    {0x98, 1, 21, 8, false},  {0x98, 2, 0, 16, false},
};
// Bits 21:16 of 0x164 are cleared whole before the new value goes in, so an old bit 21
// cannot survive into it.
constexpr PhySetting kRootPortCommonSettings[] = {{0x164, 0, 0, 16, false}};
// Receiver settings, changed with the link down.
constexpr PhySetting kRootPortReceiverSettings[] = {
    {0xA0, 0, 7, 8, false}, {0xA0, 0, 14, 16, false}, {0xA0, 0, 21, 24, false},
    {0x94, 1, 0, 8, false}, {0x94, 1, 7, 16, false},  {0x98, 1, 14, 8, false},
};

template <UINTN N>
void ApplyPhySettings(const LanePhyLocation &Lane, const UINT32 *Words, const PhySetting (&Settings)[N]) {
  for (UINTN first = 0; first < N;) {
    UINTN last = first;
    while (last + 1 < N && Settings[last + 1].Register == Settings[first].Register) ++last;
    UINT32 andMask = ~0u, orMask = 0;
    bool enabled = false;
    for (UINTN i = first; i <= last; ++i) {
      const PhySetting &s = Settings[i];
      const UINT32 word = Words[s.Word];
      if (((word >> s.Enable) & 1) == 0) continue;
      enabled = true;
      if (s.Set) {
        orMask |= 1u << s.FieldLow;
      } else {
        andMask &= ~(kSettingMask << s.FieldLow);
        orMask = (orMask & ~(kSettingMask << s.FieldLow)) | (((word >> (s.Enable + 1)) & kSettingMask) << s.FieldLow);
      }
    }
    if (enabled) ApplyPhy(Lane, Settings[first].Register, andMask, orMask);
    first = last + 1;
  }
}

// Root-port link control and status (16-bit, in the port's configuration space).
constexpr UINT32 kLinkControl = 0x50;
constexpr UINT32 kLinkStatus = 0x52;
constexpr UINT16 kLinkDisable = 1u << 4;
constexpr UINT16 kLinkActive = 1u << 13;
constexpr UINT32 kLinkWaitRounds = 100;  // of 1 ms

bool LinkActive(UINT32 ConfigBase) { return (MmioRead16(ConfigBase + kLinkStatus) & kLinkActive) != 0; }

// The electrical settings of one root port's lane. Returns true when the port's link
// was up before the settings took it down, so the caller waits for it to come back.
bool ConfigureRootPortLane(UINT32 Index, const LanePhyLocation &Lane, const PortPhyRecord &R) {
  const UINT32 words[2] = {R.W0, R.W1};
  ApplyPhySettings(Lane, words, kRootPortCommonSettings);
  const bool retrain = ((R.W0 >> 7) & 1) != 0 || (R.W1 & 1) != 0;
  const UINT32 config = GetRootPortConfigAddress(Index);
  const bool present = config != 0 && MmioRead16(config) != 0xFFFF;
  bool wasUp = false;
  if (retrain && present) {
    wasUp = LinkActive(config);
    MmioWrite16(config + kLinkControl, static_cast<UINT16>(MmioRead16(config + kLinkControl) | kLinkDisable));
  }
  ApplyPhySettings(Lane, words, kRootPortReceiverSettings);
  if (retrain && present) {
    MmioWrite16(config + kLinkControl, static_cast<UINT16>(MmioRead16(config + kLinkControl) & ~kLinkDisable));
  }
  return wasUp;
}

// Lane parameter scale: entry i = floor(i * 20 / 3).
constexpr UINT8 kLaneParameterScale[21] = {0x00, 0x06, 0x0D, 0x14, 0x1A, 0x21, 0x28, 0x2E, 0x35, 0x3C, 0x42,
                                           0x49, 0x50, 0x56, 0x5D, 0x64, 0x6A, 0x71, 0x78, 0x7E, 0x85};
constexpr UINT16 kLaneParameterControl = 0x8108;  // on port 0xE9: bit 10 apply, bits 23:16 value
constexpr UINT16 kLaneParameterEnable = 0x810C;   // bit 0

constexpr UINT16 kPowerBitDeviceIds[] = {0x9D4B, 0x9D4E, 0x9D50, 0xA152, 0xA153, 0xA154, 0xA156};

}  // namespace

void GetLanePhyLocation(UINT32 Lane, LanePhyLocation *Location) {
  if (Location == nullptr) return;
  const LaneGroup *group = GroupOfLane(Lane);
  if (group == nullptr) return;
  Location->Lane = static_cast<UINT8>(Lane);
  Location->Port = group->Port;
  Location->LaneOffset = static_cast<UINT16>((Lane - group->First) * LANE_PHY_LANE_SIZE);
}

EFI_STATUS GetLaneOwner(UINT32 Lane, UINT8 *PhyPort, UINT8 *Owner) {
  if (PhyPort == nullptr || Owner == nullptr) return EFI_INVALID_PARAMETER;
  const LaneGroup *group = GroupOfLane(Lane);
  // Lanes 32 and 33 would need a fifth ownership word, which the chipset does not have:
  // their owner is unknown.
  if (group == nullptr || Lane >= kReadableLanes) return EFI_INVALID_PARAMETER;
  UINT32 word = 0;
  (void)ReadPrivateRegister(LANE_OWNERSHIP_PORT, static_cast<UINT16>(LANE_OWNERSHIP_OFFSET + 4 * (Lane / 8)), 4, &word);
  *PhyPort = group->Port;
  *Owner = static_cast<UINT8>((word >> ((Lane % 8) * 4)) & 0xF);
  return EFI_SUCCESS;
}

EFI_STATUS GetSataPortLane(UINT32 SataPort, UINT8 *Lane) {
  if (Lane == nullptr) return EFI_INVALID_PARAMETER;
  // Candidate lanes, the first owned by SATA wins (0 ends a list).
  UINT8 candidates[2] = {0, 0};
  const UINT8 series = GetChipsetSeries();
  if (series == CHIPSET_SERIES_DESKTOP) {
    if (SataPort == 0) candidates[0] = 18, candidates[1] = 22;
    if (SataPort == 1) candidates[0] = 19, candidates[1] = 23;
    if (SataPort >= 2 && SataPort <= 7) candidates[0] = static_cast<UINT8>(22 + SataPort);
  } else if (series == CHIPSET_SERIES_LOW_POWER) {
    if (SataPort == 0) candidates[0] = 10;
    if (SataPort == 1) candidates[0] = 11, candidates[1] = 14;
    if (SataPort == 2) candidates[0] = 15;
  }
  for (UINT8 lane : candidates) {
    if (lane != 0 && LaneOwnedBy(lane, LANE_OWNER_SATA)) {
      *Lane = lane;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS GetRootPortLane(UINT32 RootPort, UINT8 *Lane) {
  if (Lane == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8 series = GetChipsetSeries();
  UINT32 lane = 0;
  bool checkOwner = true;
  if (series == CHIPSET_SERIES_LOW_POWER && RootPort < 12) {
    lane = RootPort + 4;
  } else if (series == CHIPSET_SERIES_DESKTOP && RootPort < 8) {
    lane = RootPort + 6;
  } else if (series == CHIPSET_SERIES_DESKTOP && RootPort < 20) {
    lane = RootPort + 10;
  } else if (series == CHIPSET_SERIES_DESKTOP && RootPort < 24 && GetChipsetGeneration() == CHIPSET_GENERATION_2) {
    lane = RootPort + 10;
    checkOwner = false;
  } else {
    return EFI_UNSUPPORTED;
  }
  if (checkOwner && !LaneOwnedBy(lane, LANE_OWNER_PCIE)) return EFI_UNSUPPORTED;
  *Lane = static_cast<UINT8>(lane);
  return EFI_SUCCESS;
}

EFI_STATUS IsLaneOwnedByController(UINT8 PhyPort, UINT8 Owner, UINT8 Series, const UINT32 Words[LANE_OWNERSHIP_WORDS]) {
  if (PhyPort == LANE_PHY_PORT_B0) return Owner == LANE_OWNER_PCIE ? EFI_SUCCESS : EFI_UNSUPPORTED;
  if (Series == CHIPSET_SERIES_LOW_POWER && PhyPort == LANE_PHY_PORT_A8) return EFI_SUCCESS;
  const LaneGroup *groups = nullptr;
  const UINT32 count = LaneGroups(Series, CHIPSET_GENERATION_1, &groups);
  for (UINT32 g = 0; g < count; ++g) {
    if (groups[g].Port != PhyPort) continue;
    for (UINT32 lane = groups[g].First; lane <= groups[g].Last && lane < kReadableLanes; ++lane) {
      if (LaneOwnerIn(Words, lane) == Owner) return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;  // a port that holds no lane group
}

EFI_STATUS CheckSouthBridgeStepping() {
  EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION;
  (void)PeiServicesGetBootMode(&mode);
  if (mode == BOOT_ON_S3_RESUME) return EFI_SUCCESS;
  const LaneTable *table = GetLaneTable(GetChipsetSteppingCode());
  if (table == nullptr) return EFI_UNSUPPORTED;

  void *policy = nullptr;
  void *block = nullptr;
  if (PeiServicesLocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &policy) != EFI_SUCCESS ||
      FindConfigBlock(policy, &SteppingCheckConfigGuid, &block) != EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
  if ((static_cast<const SteppingCheckConfig *>(block)->Flags & STEPPING_CHECK_ENABLE) == 0) return EFI_SUCCESS;

  // The revision HOB: {UINT8 1, 3 bytes 0, UINT16 the co-processor's word, UINT16 the
  // table's word}.
  constexpr UINT32 kHobBytes = 8;
  const void *hob = GetFirstGuidHob(&ChipsetRevisionHobGuid);
  UINT16 reported = 0;
  if (hob == nullptr) {
    UINT16 word = 0;
    const EFI_STATUS status = QueryCoprocessorWord1F2(&word);
    if (EFI_ERROR(status)) return EFI_SUCCESS;
    UINT8 data[kHobBytes] = {1, 0, 0, 0, static_cast<UINT8>(word), static_cast<UINT8>(word >> 8),
                             static_cast<UINT8>(table->Revision), static_cast<UINT8>(table->Revision >> 8)};
    if (BuildGuidDataHob(&ChipsetRevisionHobGuid, data, kHobBytes) == nullptr) return EFI_ABORTED;
    if (status != EFI_SUCCESS) return EFI_SUCCESS;  // a warning: the table is used
    reported = word;
  } else if (GetGuidHobDataSize(hob) >= 6) {
    CopyMem(&reported, static_cast<const UINT8 *>(GetGuidHobData(hob)) + 4, sizeof(reported));
  }
  if (reported == table->Revision) return EFI_SUCCESS;

  void *link = nullptr;
  if (FindConfigBlock(policy, &PcieLinkConfigGuid, &link) == EFI_SUCCESS &&
      static_cast<const ConfigBlockHeader *>(link)->Size >= PCIE_LINK_CONFIG_FLAGS_OFFSET + 4) {
    UINT8 *flags = static_cast<UINT8 *>(link) + PCIE_LINK_CONFIG_FLAGS_OFFSET;
    flags[0] = static_cast<UINT8>((flags[0] & ~0x0Cu) | 0x04u);  // bits 3:2 := 01b
  }
  return EFI_UNSUPPORTED;
}

void ProgramSidebandTable() {
  const UINT8 series = GetChipsetSeries();
  UINT32 words[LANE_OWNERSHIP_WORDS];
  ReadOwnershipWords(words, series == CHIPSET_SERIES_DESKTOP ? 4 : 2);
  const LaneTable *table = GetLaneTable(GetChipsetSteppingCode());
  for (UINT32 i = 0; table != nullptr && i < table->RowCount; ++i) {
    const LaneTableRow &row = table->Rows[i];
    if (LaneTableRowIsOwned(row.Offset) && IsLaneOwnedByController(row.Port, row.Owner, series, words) != EFI_SUCCESS) {
      continue;
    }
    (void)WritePrivateRegister(row.Port, row.Offset, 4, row.Value);
  }
  if (GetChipsetGeneration() == CHIPSET_GENERATION_2) {
    UINT32 unused = 0;
    (void)ReadPrivateRegister(LANE_PHY_PORT_A8, 0x38, 4, &unused);
    (void)WritePrivateRegister(LANE_PHY_PORT_A8, 0x8238, 4, 0x7A);
  }
  SetPortFeatureBit();
  SetPortPowerBits();
}

void ConfigureRootPortLanes(const SiliconPolicy *Policy) {
  const UINT32 sataPorts = GetMaxSataPorts();
  for (UINT32 b = 0; b < sataPorts; ++b) {
    UINT8 lane = 0;
    LanePhyLocation location{};
    const auto *record = static_cast<const LanePhyRecord *>(BlockRecord(Policy, &LanePhyConfigGuid, b, sizeof(LanePhyRecord)));
    if (record == nullptr || GetSataPortLane(b, &lane) != EFI_SUCCESS || !LocateLane(lane, &location)) continue;
    const UINT32 words[3] = {record->W0, record->W1, record->W2};
    ApplyPhySettings(location, words, kSataSettings);
  }

  constexpr UINT32 kMaxPorts = ROOT_PORT_CONTROLLERS * ROOT_PORTS_PER_CONTROLLER;
  UINT32 waiting[kMaxPorts];
  UINT32 waitingCount = 0;
  const UINT32 rootPorts = GetMaxRootPorts();
  for (UINT32 i = 0; i < rootPorts && i < kMaxPorts; ++i) {
    UINT8 lane = 0;
    LanePhyLocation location{};
    const auto *record = static_cast<const PortPhyRecord *>(BlockRecord(Policy, &PortPhyConfigGuid, i, sizeof(PortPhyRecord)));
    if (record == nullptr || GetRootPortLane(i, &lane) != EFI_SUCCESS || !LaneOwnedBy(lane, LANE_OWNER_PCIE) ||
        !LocateLane(lane, &location)) {
      continue;
    }
    if (ConfigureRootPortLane(i, location, *record)) waiting[waitingCount++] = GetRootPortConfigAddress(i);
  }

  // The links that were up come back on their own; a link that does not within 100 ms
  // is left as it is.
  for (UINT32 round = 0; round < kLinkWaitRounds && waitingCount != 0; ++round) {
    UINT32 kept = 0;
    for (UINT32 w = 0; w < waitingCount; ++w) {
      if (!LinkActive(waiting[w])) waiting[kept++] = waiting[w];
    }
    waitingCount = kept;
    if (waitingCount != 0) MicroSecondDelay(1000);
  }
}

void ConfigureLaneParameter(const SiliconPolicy *Policy) {
  void *block = nullptr;
  if (Policy == nullptr || FindConfigBlock(Policy, &PortPhyConfigGuid, &block) != EFI_SUCCESS ||
      static_cast<const ConfigBlockHeader *>(block)->Size <= offsetof(PortPhyConfig, LaneParameterIndex)) {
    return;
  }
  UINT32 index = static_cast<const PortPhyConfig *>(block)->LaneParameterIndex;
  if (index == LANE_PARAMETER_NONE) return;
  if (index > 20) index = 20;
  (void)AndThenOrPrivateRegister32(LANE_PHY_PORT_E9, kLaneParameterControl, ~(1u << 10), 0);
  (void)AndThenOrPrivateRegister32(LANE_PHY_PORT_E9, kLaneParameterControl, ~(0xFFu << 16),
                                   static_cast<UINT32>(kLaneParameterScale[index]) << 16);
  (void)AndThenOrPrivateRegister32(LANE_PHY_PORT_E9, kLaneParameterEnable, ~0u, 1u << 0);
  (void)AndThenOrPrivateRegister32(LANE_PHY_PORT_E9, kLaneParameterControl, ~0u, 1u << 10);
  UINT32 readBack = 0;
  (void)ReadPrivateRegister(LANE_PHY_PORT_E9, kLaneParameterControl, 4, &readBack);
}

void SetPortFeatureBit() {
  if (GetChipsetSeries() != CHIPSET_SERIES_DESKTOP) return;
  for (UINT32 lane = 14; lane <= 17; ++lane) {
    LanePhyLocation location{};
    if (!LocateLane(lane, &location)) continue;
    UINT32 reg0 = 0;
    (void)ReadPrivateRegister(location.Port, location.LaneOffset, 4, &reg0);
    ApplyPhy(location, 0x13C, ~(1u << 29), (reg0 >> 31) << 29);
  }
}

void SetPortPowerBits() {
  const UINT16 id = PciRead16(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, 0x02);
  bool listed = GetChipsetGeneration() == CHIPSET_GENERATION_2;
  for (UINT16 known : kPowerBitDeviceIds) listed = listed || id == known;
  if (!listed) return;
  for (UINT32 lane = 0; lane <= 33; ++lane) {
    LanePhyLocation location{};
    if (!LaneOwnedBy(lane, LANE_OWNER_PCIE) || !LocateLane(lane, &location)) continue;
    ApplyPhy(location, 0x04, ~0u, 0xC000);
    ApplyPhy(location, 0xDC, ~0u, 1u << 25);
  }
}
