// The platform's inventory of silicon-policy config blocks: every block the module looks
// up by GUID, with the size the board gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pi/types.h"

namespace sim {

struct ConfigBlockInfo {
  const char *name;     // e.g. "MemoryConfig"
  const EFI_GUID *guid;
  uint16_t size;        // bytes, the 28-byte header included
};

// Every block of the inventory, in the order the default policy lays them out.
std::span<const ConfigBlockInfo> ConfigBlockInventory();

// Null when the name or GUID is not in the inventory.
const ConfigBlockInfo *FindConfigBlockInfo(std::string_view name);
const ConfigBlockInfo *FindConfigBlockInfo(const EFI_GUID &guid);


}  // namespace sim
