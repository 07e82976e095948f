// Policy intake: turns the platform's configuration into the settings of the context and
// fills every DIMM's SPD image.
#pragma once

#include "memory/core/config_block.h"
#include "memory/host_services.h"
#include "pi/types.h"

struct MemInitContext;
struct MemInitSettings;

// The three byte-range lists handed to ReadSpd with every SPD read ({first, last, flags},
// 8 bytes an entry).
constexpr UINT32 SpdList1Entries = 12;
constexpr UINT32 SpdList2Entries = 13;
constexpr UINT32 SpdList3Entries = 13;
extern const SpdByteRange SpdReadList1[SpdList1Entries];
extern const SpdByteRange SpdReadList2[SpdList2Entries];
extern const SpdByteRange SpdReadList3[SpdList3Entries];
constexpr UINT32 SpdRangeFlagIdentity = 9;  // the type byte and the module identity bytes
constexpr UINT32 SpdRangeFlagNormal = 1;

// Slot codes (MemoryConfig 0x56 + channel); codes above 3 count as 3.
constexpr UINT8 SlotCodeBothDimms = 0;
constexpr UINT8 SlotCodeDimm0Off = 1;
constexpr UINT8 SlotCodeDimm1Off = 2;
constexpr UINT8 SlotCodeChannelOff = 3;

// Returns Path when it is 1, 2 or 3, else 0. The blocks are the platform's own; the
// host-bridge, graphics and host services blocks must be present, the policy is searched
// for the reserved-region block.
UINT32 LoadMemoryConfigIntoContext(MemInitContext *Context, const UINT8 *HostBridgePreMemConfig,
                                   const UINT8 *GraphicsConfig, const UINT8 *MemoryConfig,
                                   const UINT8 *HostServicesConfig, const SiliconPolicy *Policy,
                                   EFI_BOOT_MODE BootMode, UINT32 Path);

// With the user timing profile selected in the settings' copy, puts the user timings of
// the platform's MemoryConfig block into every DIMM slot's UserTimings (the period is
// left alone).
void CopyManualTimings(MemInitSettings *Settings, const UINT8 *MemoryConfig);
