#include "sim/platform/config_blocks.h"

#include "guids.h"
#include "sim/pei/foundation.h"

namespace sim {

namespace {

// Sizes: where the block has a stated size it is used; otherwise the last field the
// module reads, plus its width, rounded up to a multiple of 4. Offsets are from the
// block start (the 28-byte header included). The comment after each entry names the
// fields the module reads.
constexpr ConfigBlockInfo kInventory[] = {
    // Stated size, 248 bytes. 0x1C..0xF3: profile, user timings, option words, base
    // clock, slot codes (0x56), PCI index/data ports (0xB0/0xB2), pass mode (0xC5), ...
    {"MemoryConfig", &MemoryConfigGuid, 248},
    // Last read: UINT32 +112 (temporary option-ROM window limit) -> 116. Also SPD SMBus
    // addresses 0x1C..0x1F, saved-record pointer 0x20, register bases 0x24/0x28/0x2C/
    // 0x30/0x34/0x3C, SMM inputs 0x38/0x40, board type 0x44, flags 0x4C, 0x50, MMIO
    // size 0x54/0x56, S3 memory 0x58/0x68, flags +76, window +108.
    {"HostBridgePreMemConfig", &HostBridgePreMemConfigGuid, 116},
    // Last read: UINT8 0x11C (platform byte) -> 0x120. Platform slots 0x1C..0xCB,
    // exported operations 0xCC..0xEF, board record pointers 0xF0..0xFC, PEI memory size
    // 0x100/0x104, option bits 0x118.
    {"HostServicesConfig", &HostServicesConfigGuid, 0x120},
    // Last read: UINT32 +40 (aperture base) -> 44. Flags +28 (display preference, size
    // code bits 12:5), MMIO base +32, translation-table size code +36.
    {"GraphicsConfig", &GraphicsConfigGuid, 44},
    // Last read: UINT32 +36 (flags) -> 40. Size UINT32 +28 (memory map), region-2 size
    // UINT16 +32.
    {"ReservedRegionConfig", &ReservedRegionConfigGuid, 40},
    // Last read: UINT32 +84 -> 88. Flags +28, +32, region-1 size +36, protected range
    // +40/+44, +48..+60, wake vector +64/+68, module base +72/+76, +80.
    {"TrustedExecutionConfig", &TrustedExecutionConfigGuid, 88},
    // Last read: UINT8 +0x8C (slot-reset enable) -> 0x90. Link flags +0x1C, port flags
    // +0x20, +0x24, presets +0x28..+0x6D, thresholds +0x6E..+0x78, saved presets
    // pointer +0x70, de-emphasis +0x7D, slot-reset pad +0x80, level +0x88.
    {"PcieLinkConfig", &PcieLinkConfigGuid, 0x90},
    // Last read: UINT8 +32 (ratio override) -> 36. Flags +28.
    {"ProcessorConfig", &ProcessorConfigGuid, 36},
    // Last read: the per-domain fields +32..+49 -> 52. Flags +28.
    {"ProcessorTuningConfig", &ProcessorTuningConfigGuid, 52},
    // Last read: UINT32 +40 (temporary BAR0 of function 4) -> 44. Flags +28, BAR0s +32/+36.
    {"CoprocessorConfig", &CoprocessorConfigGuid, 44},
    // Last read: the 128 fixed-address bytes +36..+163 -> 164. Flags +28, I/O base
    // UINT16 +32, fixed-address count +35.
    {"SmbusConfig", &SmbusConfigGuid, 164},
    // Last read: UINT32 +32 -> 36. ACPI I/O base UINT16 +28.
    {"SouthBridgeGeneralConfig", &SouthBridgeGeneralConfigGuid, 36},
    // Looked up, no field read: a header and one UINT32 of data -> 32.
    {"SouthBridgePowerConfig", &SouthBridgePowerConfigGuid, 32},
    // Last read: UINT32 +28 bit 0 -> 32.
    {"SouthBridgeUnitConfig", &SouthBridgeUnitConfigGuid, 32},
    // Last read: UINT32 +28 bit 0 -> 32.
    {"WatchdogConfig", &WatchdogConfigGuid, 32},
    // Last read: UINT32 +28 (root-port enable bits) -> 32.
    {"RootPortEnableConfig", &RootPortEnableConfigGuid, 32},
    // Last read: UINT32 +32 (base) -> 36. Flags +28, bus UINT8 +29.
    {"HpetConfig", &HpetConfigGuid, 36},
    // Last read: UINT32 +28 flags -> 32.
    {"LpcDecodeConfig", &LpcDecodeConfigGuid, 32},
    // Last read: UINT32 +28 bit 0 -> 32.
    {"SteppingCheckConfig", &SteppingCheckConfigGuid, 32},
    // One 12-byte record per SATA port from +28, at most 8 ports -> 28 + 96 = 124.
    {"LanePhyConfig", &LanePhyConfigGuid, 124},
    // One 8-byte record per root port from +28 (at most 24 ports) and UINT8 +220
    // (lane-parameter index) -> 224.
    {"PortPhyConfig", &PortPhyConfigGuid, 224},
};

}  // namespace

std::span<const ConfigBlockInfo> ConfigBlockInventory() { return kInventory; }

const ConfigBlockInfo *FindConfigBlockInfo(std::string_view name) {
  for (const auto &b : kInventory)
    if (name == b.name) return &b;
  return nullptr;
}

const ConfigBlockInfo *FindConfigBlockInfo(const EFI_GUID &guid) {
  for (const auto &b : kInventory)
    if (GuidEqual(*b.guid, guid)) return &b;
  return nullptr;
}

}  // namespace sim
