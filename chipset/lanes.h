// The chipset's high-speed lanes: which function owns each lane (straps at port 0xCF),
// where each lane's PHY registers are, which lane a SATA or root port uses, the lane
// table of the stepping (chipset/lane_tables.h) and the board's per-port electrical
// settings from the policy.
#pragma once

#include "memory/core/config_block.h"
#include "pi/types.h"

// Lane ownership: four words at port 0xCF from 0x250; lane L's owner is nibble L mod 8
// of word L / 8.
constexpr UINT8 LANE_OWNERSHIP_PORT = 0xCF;
constexpr UINT16 LANE_OWNERSHIP_OFFSET = 0x250;
constexpr UINT32 LANE_OWNERSHIP_WORDS = 4;
constexpr UINT8 LANE_OWNER_PCIE = 0;
constexpr UINT8 LANE_OWNER_SATA = 2;
constexpr UINT8 LaneOwnerIn(const UINT32 Words[LANE_OWNERSHIP_WORDS], UINT32 Lane) {
  return static_cast<UINT8>((Words[Lane / 8] >> ((Lane % 8) * 4)) & 0xF);
}

// The lane PHY ports and the size of one lane's registers in them.
constexpr UINT8 LANE_PHY_PORT_A8 = 0xA8;
constexpr UINT8 LANE_PHY_PORT_A9 = 0xA9;
constexpr UINT8 LANE_PHY_PORT_B0 = 0xB0;
constexpr UINT8 LANE_PHY_PORT_E9 = 0xE9;
constexpr UINT8 LANE_PHY_PORT_EA = 0xEA;
constexpr UINT16 LANE_PHY_LANE_SIZE = 0x200;

struct LanePhyLocation {
  UINT8 Lane;
  UINT8 Port;
  UINT16 LaneOffset;  // (lane - first lane of its group) * 0x200
};

#pragma pack(push, 1)
struct LanePhyRecord {  // one SATA port
  UINT32 W0;
  UINT32 W1;
  UINT32 W2;
};
struct PortPhyRecord {  // one root port
  UINT32 W0;
  UINT32 W1;
};
struct SteppingCheckConfig {
  ConfigBlockHeader Header;  // 0x00
  UINT32 Flags;              // 0x1C  bit 0: ask the co-processor before using the lane table
};
struct LanePhyConfig {
  ConfigBlockHeader Header;  // 0x00
  LanePhyRecord Sata[8];     // 0x1C
};
struct PortPhyConfig {
  ConfigBlockHeader Header;      // 0x00
  PortPhyRecord RootPorts[24];   // 0x1C
  UINT8 LaneParameterIndex;      // 0xDC  0xFF: none
  UINT8 Reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(LanePhyRecord) == 12);
static_assert(sizeof(PortPhyRecord) == 8);
static_assert(offsetof(SteppingCheckConfig, Flags) == 28);
static_assert(offsetof(LanePhyConfig, Sata) == 28);
static_assert(offsetof(PortPhyConfig, RootPorts) == 28);
static_assert(offsetof(PortPhyConfig, LaneParameterIndex) == 220);
constexpr UINT32 STEPPING_CHECK_ENABLE = 1u << 0;
constexpr UINT8 LANE_PARAMETER_NONE = 0xFF;
// PcieLinkConfig flags (+28) bits 3:2: the link speed policy a revision mismatch lowers.
constexpr UINTN PCIE_LINK_CONFIG_FLAGS_OFFSET = 28;

// *Owner := lane's owner code, *PhyPort := its PHY port. EFI_INVALID_PARAMETER for a lane
// this chipset does not have, or whose owner no ownership word holds (lanes 32 and 33 of
// the second desktop generation), and for null pointers.
EFI_STATUS GetLaneOwner(UINT32 Lane, UINT8 *PhyPort, UINT8 *Owner);
// The lane's PHY port and offset; an unmapped lane leaves *Location unchanged.
void GetLanePhyLocation(UINT32 Lane, LanePhyLocation *Location);
// The lane a SATA port or a root port uses (owned by SATA, or by PCI Express).
// EFI_UNSUPPORTED when it has none.
EFI_STATUS GetSataPortLane(UINT32 SataPort, UINT8 *Lane);
EFI_STATUS GetRootPortLane(UINT32 RootPort, UINT8 *Lane);
// EFI_SUCCESS when a lane-table row for PhyPort with owner code Owner applies given the
// four ownership words, else EFI_UNSUPPORTED.
EFI_STATUS IsLaneOwnedByController(UINT8 PhyPort, UINT8 Owner, UINT8 Series, const UINT32 Words[LANE_OWNERSHIP_WORDS]);

// EFI_SUCCESS when the lane table may be applied (always on S3 resume, or when the
// policy does not ask). EFI_UNSUPPORTED for a stepping without a table, a missing policy
// or a co-processor revision word that differs from the table's (which also lowers the
// link speed policy); EFI_ABORTED when the revision HOB cannot be built.
EFI_STATUS CheckSouthBridgeStepping();
// The stepping's lane table, then SetPortFeatureBit and SetPortPowerBits.
void ProgramSidebandTable();
// The board's electrical settings of every SATA and root port whose lane it owns.
void ConfigureRootPortLanes(const SiliconPolicy *Policy);
// The lane parameter of port 0xE9 from the policy's index (clamped to 20).
void ConfigureLaneParameter(const SiliconPolicy *Policy);
void SetPortFeatureBit();
void SetPortPowerBits();
