/*
 * Names the fields of five config blocks and uses them to turn a --set argument into a checked
 * write and to print the help for it. The tables hold runs of equal fields, which Layouts expands
 * on first use into one entry per element; ConfigFieldsOf hands out views of that storage to the
 * parser and the help. Block sizes and GUIDs come from the inventory instead, so a block without a
 * table here can still be written when the width is given.
 */
#include "sim/platform/config_fields.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "memory/config/power_management.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "sim/hw/number.h"
#include "sim/platform/config_blocks.h"
#include "sim/platform/policy.h"

namespace sim {

namespace {

// One declared field or a run of `count` equal ones (an array).
struct FieldRun {
  // Element k of a run lies at offset + k * width. The count is one byte, so a run holds at most
  // 255 elements.
  const char *name;
  uint32_t offset;
  uint8_t width;
  uint8_t count;
  bool settable;
};

// The stringised constant becomes the field's name in the help and in error messages, so renaming
// a constant changes that text too.
#define FIELD(constant, width) {#constant, static_cast<uint32_t>(constant), width, 1, true}
#define ARRAY(constant, width, count) {#constant, static_cast<uint32_t>(constant), width, count, true}
// Pointers are 4 bytes wide whatever the host's pointer size, and are listed so that a write
// touching them can be refused.
#define POINTERS(constant, count) {#constant, static_cast<uint32_t>(constant), 4, count, false}

// Runs of one block must not overlap: the parser accepts a write only when it meets no declared
// field other than the one it matches exactly. The order of the entries affects only the help.
constexpr FieldRun kMemoryConfig[] = {
    FIELD(MC_OFFSET_SUMMARY_SIZE_CODE, 1),
    FIELD(MC_OFFSET_TIMING_PROFILE, 1),
    FIELD(MC_OFFSET_USER_TCL, 2),
    FIELD(MC_OFFSET_USER_TRCD_TRP, 2),
    FIELD(MC_OFFSET_USER_TRAS, 2),
    FIELD(MC_OFFSET_USER_TWR, 2),
    FIELD(MC_OFFSET_USER_TRFC, 2),
    FIELD(MC_OFFSET_USER_TRRD, 2),
    FIELD(MC_OFFSET_USER_TWTR, 2),
    FIELD(MC_OFFSET_USER_TRTP, 2),
    FIELD(MC_OFFSET_USER_TFAW, 2),
    FIELD(MC_OFFSET_USER_TCWL, 2),
    FIELD(MC_OFFSET_USER_TREFI, 2),
    FIELD(MC_OFFSET_USER_VDD_MV, 2),
    FIELD(MC_OFFSET_USER_COMMAND_RATE, 1),
    FIELD(MC_OFFSET_LOCK_OPTION, 1),
    FIELD(MC_OFFSET_STEP_ENABLE, 4),
    FIELD(MC_OFFSET_OPTIONS, 4),
    FIELD(MC_OFFSET_OPTIONS2, 4),
    FIELD(MC_OFFSET_BASE_CLOCK_HZ, 4),
    FIELD(MC_OFFSET_MAX_DATA_RATE, 2),
    FIELD(MC_OFFSET_REF_CLOCK, 1),
    FIELD(MC_OFFSET_USER_RATIO, 1),
    FIELD(MC_OFFSET_EXTRA_REGIONS, 1),
    FIELD(MC_OFFSET_REGION_SIZE_A, 1),
    FIELD(MC_OFFSET_REGION_SIZE_B, 1),
    FIELD(MC_OFFSET_HASH_SHIFT, 1),
    FIELD(MC_OFFSET_HASH_MASK, 2),
    ARRAY(MC_OFFSET_SLOT_CODES, 1, 2),
    // The power-management values: bytes 88..91 and words 92..111 (throttling and
    // limits), bytes 112..119 and words 120..131 (manual per-channel values).
    {"power byte 88", MC_OFFSET_POWER_FIRST, 1, 4, true},
    {"power word 92", MC_OFFSET_POWER_FIRST + 4, 2, 10, true},
    {"manual power byte 112", MC_OFFSET_POWER_FIRST + 24, 1, 8, true},
    {"manual power word 120", MC_OFFSET_POWER_FIRST + 32, 2, 6, true},
    FIELD(MC_OFFSET_POWER_COMMAND_WORD, 2),
    FIELD(MC_OFFSET_POWER_CHANNEL_BYTE, 1),
    FIELD(MC_OFFSET_POWER_CHANNEL_BYTE_LP, 1),
    FIELD(MC_OFFSET_POWER_WEIGHT_CLASS, 1),
    FIELD(MC_OFFSET_POWER_CHANNEL1_WEIGHT, 1),
    FIELD(MC_OFFSET_POWER_CHANNEL0_WEIGHT, 1),
    FIELD(MC_OFFSET_POWER_DOWN_MODE, 1),
    FIELD(MC_OFFSET_POWER_DOWN_IDLE, 1),
    FIELD(MC_OFFSET_LPDDR3_CS_MAP, 1),
    FIELD(MC_OFFSET_ADDRESS_COUNT, 1),
    ARRAY(MC_OFFSET_ADDRESSES, 4, 8),
    FIELD(MC_OFFSET_PCI_INDEX_PORT, 2),
    FIELD(MC_OFFSET_PCI_DATA_PORT, 2),
    FIELD(MC_OFFSET_LPDDR3_IO_BYTE, 1),
    FIELD(MC_OFFSET_COMMAND_VREF_MODE, 1),
    FIELD(MC_OFFSET_PASS0_DATA_RATE, 2),
    FIELD(MC_OFFSET_POWER_FACTOR_A, 2),
    FIELD(MC_OFFSET_POWER_FACTOR_B, 2),
    FIELD(MC_OFFSET_REPORT_DIMM_POWER, 1),
    FIELD(MC_OFFSET_ACT_LIMIT_FORCE, 1),
    FIELD(MC_OFFSET_ACT_LIMIT_FIELD, 1),
    FIELD(MC_OFFSET_PASS_MODE, 1),
    FIELD(MC_OFFSET_FAST_TEST_RESET, 1),
    FIELD(MC_OFFSET_VENDOR_WORKAROUND_MODE, 1),
    ARRAY(MC_OFFSET_MAILBOX_FIELDS, 1, 4),
    FIELD(MC_OFFSET_VOLTAGE_SETTLE, 4),
    FIELD(MC_OFFSET_CMD_RATE1_TIMING, 1),
    FIELD(MC_OFFSET_POWER_POLICY, 1),
    FIELD(MC_OFFSET_LEGACY_REGION, 1),
    FIELD(MC_OFFSET_STEP_ENABLE_EXT, 1),
    ARRAY(MC_OFFSET_TURNAROUND_OVERRIDES, 1, MC_TURNAROUND_OVERRIDE_COUNT),
};

// The saved-data pointer is listed but not settable; a test supplies an earlier boot's record
// through BootOptions::savedTrainingData.
constexpr FieldRun kHostBridgePreMemConfig[] = {
    ARRAY(HB_OFFSET_SPD_ADDRESSES, 1, 4),
    POINTERS(HB_OFFSET_SAVED_DATA, 1),
    FIELD(HB_OFFSET_MC_REGISTER_BASE, 4),
    FIELD(HB_OFFSET_VALUE_30, 4),
    FIELD(HB_OFFSET_AUX_MMIO_BASE, 4),
    FIELD(HB_OFFSET_SMM_SIZE_A, 4),
    FIELD(HB_OFFSET_SMM_SIZE_B, 4),
    FIELD(HB_OFFSET_BOARD_TYPE, 1),
    FIELD(HB_OFFSET_FLAGS_4C, 1),
    FIELD(HB_OFFSET_OPTION_BYTE_50, 1),
    FIELD(HB_OFFSET_MMIO_WINDOW_MB, 2),
    FIELD(HB_OFFSET_S3_MEMORY_BASE, 8),
    FIELD(HB_OFFSET_S3_MEMORY_LENGTH, 4),
};

// The number of exported operations is taken from the struct's size at 4 bytes each, so the run
// grows with the struct.
constexpr FieldRun kHostServicesConfig[] = {
    POINTERS(HSC_OFFSET_PLATFORM_SLOTS, HostServicesPlatformSlotCount),
    POINTERS(HSC_OFFSET_EXPORTED_OPERATIONS, sizeof(ExportedMemoryOperations) / 4),
    POINTERS(HSC_OFFSET_SPD_IMAGES, 1),
    POINTERS(HSC_OFFSET_BOARD_RECORDS, 1),
    POINTERS(HSC_OFFSET_BYTE_LANE_MAPS, 1),
    POINTERS(HSC_OFFSET_BOARD_VALUES, 1),
    FIELD(HSC_OFFSET_PEI_MEMORY_SIZE_LOW, 4),
    FIELD(HSC_OFFSET_PEI_MEMORY_SIZE_HIGH, 4),
    FIELD(HSC_OFFSET_OPTIONS, 4),
    FIELD(HSC_OFFSET_PLATFORM_BYTE, 1),
};

// Other offsets of this block need an explicit width, as in GraphicsConfig:0x20/4=VALUE, which
// fits between the two fields declared here.
constexpr FieldRun kGraphicsConfig[] = {
    FIELD(GFX_OFFSET_FLAGS, 4),
    FIELD(GFX_OFFSET_TABLE_SIZE_CODE, 1),
};

constexpr FieldRun kReservedRegionConfig[] = {
    FIELD(RRC_OFFSET_SIZE_BYTES, 4),
};

#undef FIELD
#undef ARRAY
#undef POINTERS

struct BlockLayout {
  const char *block;
  std::span<const FieldRun> runs;
};

// The names must equal the inventory's exactly, because the help and the parser look fields up by
// them; a name that differs would leave its block without declared fields.
constexpr BlockLayout kLayouts[] = {
    {"MemoryConfig", kMemoryConfig},
    {"HostBridgePreMemConfig", kHostBridgePreMemConfig},
    {"HostServicesConfig", kHostServicesConfig},
    {"GraphicsConfig", kGraphicsConfig},
    {"ReservedRegionConfig", kReservedRegionConfig},
};

// Every field of every block, one entry per array element, built once.
struct Expanded {
  // Each field's name pointer refers to a string in names, so names may not change once fields is
  // filled, and a copied Expanded would still point into the original.
  std::string block;
  std::vector<std::string> names;
  std::vector<ConfigField> fields;
};

// The result lives until the program ends, which is what keeps the spans and name pointers taken
// from it valid.
const std::vector<Expanded> &Layouts() {
  static const std::vector<Expanded> layouts = [] {
    std::vector<Expanded> out;
    out.reserve(std::size(kLayouts));  // the fields point into the names: build in place
    for (const BlockLayout &layout : kLayouts) {
      Expanded &e = out.emplace_back();
      e.block = layout.block;
      // All names are added before the first pointer to one is taken. Growing the vector moves its
      // strings, and a short string keeps its text inside itself, so an earlier pointer could
      // dangle.
      for (const FieldRun &run : layout.runs)
        for (unsigned k = 0; k < run.count; ++k)
          e.names.push_back(run.count == 1 ? std::string(run.name)
                                           : std::string(run.name) + "[" + std::to_string(k) + "]");
      // Walks the names in the order the first pass added them; both passes must loop the same way
      // or fields get each other's names.
      size_t n = 0;
      for (const FieldRun &run : layout.runs)
        for (unsigned k = 0; k < run.count; ++k)
          e.fields.push_back({e.names[n++].c_str(), run.offset + k * run.width, run.width, run.settable});
    }
    return out;
  }();
  return layouts;
}

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// The comparison is exact, and a block without a table yields an empty span, not an error.
std::span<const ConfigField> ConfigFieldsOf(std::string_view block) {
  for (const Expanded &e : Layouts())
    if (e.block == block) return e.fields;
  return {};
}

// On failure the error is set and the write is left as it was; on success the error is not
// touched. For example, SouthBridgePowerConfig:0x1C/4=1 has no declared field but states its
// width, ends exactly at the block's 32 bytes, and is accepted.
bool ParseConfigFieldWrite(std::string_view text, ConfigFieldWrite &write, std::string &error) {
  const std::string all(text);
  const size_t colon = text.find(':'), eq = text.find('=');
  if (colon == std::string_view::npos || eq == std::string_view::npos || eq < colon) {
    error = "--set wants BLOCK:OFFSET=VALUE or BLOCK:OFFSET/WIDTH=VALUE, got '" + all + "'";
    return false;
  }
  const std::string block(text.substr(0, colon));
  std::string offsetText(text.substr(colon + 1, eq - colon - 1));
  const std::string valueText(text.substr(eq + 1));
  const ConfigBlockInfo *info = FindConfigBlockInfo(block);
  if (!info) {
    error = "--set: unknown config block '" + block + "' (--set help lists them)";
    return false;
  }
  // Zero means that no width was given; an explicit zero is refused below, so the two cannot be
  // confused.
  uint64_t width = 0;
  if (size_t slash = offsetText.find('/'); slash != std::string::npos) {
    const std::string widthText = offsetText.substr(slash + 1);
    offsetText.resize(slash);
    if (!ParseNumber(widthText, width) || (width != 1 && width != 2 && width != 4 && width != 8)) {
      error = "--set " + all + ": width must be 1, 2, 4 or 8";
      return false;
    }
  }
  uint64_t offset = 0, value = 0;
  if (!ParseNumber(offsetText, offset)) {
    error = "--set " + all + ": '" + offsetText + "' is not an offset";
    return false;
  }
  if (!ParseNumber(valueText, value)) {
    error = "--set " + all + ": '" + valueText + "' is not a number";
    return false;
  }
  if (offset < kConfigBlockHeaderSize) {
    error = "--set " + all + ": offsets below " + Hex(kConfigBlockHeaderSize) + " are the config block header";
    return false;
  }
  // Together with the check above, this bounds the offset before any width is added, so the sums
  // further down cannot wrap even if a huge number was typed.
  if (offset >= info->size) {
    error = "--set " + all + ": offset past the end of " + block + " (" + Hex(info->size) + " bytes)";
    return false;
  }
  // The field declared at the offset, or one the explicit width would overlap.
  const ConfigField *at = nullptr;
  for (const ConfigField &f : ConfigFieldsOf(block)) {
    // Without a width a single byte is probed, which is enough to find a field that contains the
    // offset. For a 4-byte field at 0x20, offset 0x22 probes up to 0x23 and is reported as an
    // overlap.
    const uint64_t end = offset + (width ? width : 1);
    if (f.offset < end && offset < f.offset + f.width) {
      // An exact match needs the field's own start and, when a width is given, the same width;
      // writing half of a field or two neighbours at once is refused.
      if (f.offset == offset && (width == 0 || width == f.width)) {
        at = &f;
      } else {
        error = "--set " + all + ": overlaps " + f.name + " (" + Hex(f.offset) + ", " + std::to_string(f.width) +
                " bytes)";
        return false;
      }
    }
  }
  // An explicit width does not get past this: the pointer's own width matches it here, and another
  // width has already failed as an overlap.
  if (at && !at->settable) {
    error = "--set " + all + ": " + at->name + " is a pointer the platform fills or the module writes";
    return false;
  }
  if (!at && width == 0) {
    error = "--set " + all + ": no field of " + block + " is declared at " + Hex(offset) +
            "; give its width as OFFSET/WIDTH";
    return false;
  }
  if (at) width = at->width;
  // The start was inside the block, but the end may not be: 4 bytes at 0x1E in a 32-byte block
  // would reach 34.
  if (offset + width > info->size) {
    error = "--set " + all + ": " + std::to_string(width) + " bytes at " + Hex(offset) + " run past the end of " +
            block + " (" + Hex(info->size) + " bytes)";
    return false;
  }
  // Eight bytes hold any value, and shifting a 64-bit number by 64 is undefined, so that width
  // skips the test. For one byte, 0xFF >> 8 is 0 and passes, while 0x100 >> 8 is 1 and fails.
  if (width < 8 && value >> (8 * width)) {
    error = "--set " + all + ": " + valueText + " does not fit " + std::to_string(width) + " byte" +
            (width == 1 ? "" : "s");
    return false;
  }
  // The casts lose nothing after the checks above. The GUID pointer is the inventory's own, so it
  // stays valid after the return.
  write = {info->guid, static_cast<uint32_t>(offset), static_cast<uint8_t>(width), value};
  return true;
}

// Goes through the inventory, not the tables here, so blocks without declared fields are listed
// too, with a note that they need a width.
std::string FormatConfigFieldHelp() {
  std::string out = "Config blocks (--set BLOCK:OFFSET=VALUE; sizes include the 28-byte header):\n";
  for (const ConfigBlockInfo &info : ConfigBlockInventory()) {
    out += "  " + std::string(info.name) + ", " + Hex(info.size) + " bytes";
    const auto fields = ConfigFieldsOf(info.name);
    out += fields.empty() ? ": no declared fields (give OFFSET/WIDTH)\n" : ":\n";
    for (const ConfigField &f : fields) {
      char line[120];
      // snprintf cuts what does not fit, the newline included, so a field name must leave room in
      // the buffer for the offset, the width and the suffix.
      std::snprintf(line, sizeof line, "    %-6s %u  %s%s\n", Hex(f.offset).c_str(), f.width, f.name,
                    f.settable ? "" : " (not settable)");
      out += line;
    }
  }
  return out;
}

}  // namespace sim
