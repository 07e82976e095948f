// The field layout of the silicon-policy config blocks, as the project's headers declare
// it (memory/memory_config.h, memory/host_services.h, memory/config/power_management.h):
// name, offset from the block start (the 28-byte header included) and width. Blocks whose
// fields no header declares have none; an offset in them needs an explicit width.
//
// Pointers the platform fills (saved-record pointer, service slots, board records) and
// the fields the module writes back are marked: a set there would hand the module an
// address of nobody's choosing, so it is refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sim/platform/boot.h"

namespace sim {

struct ConfigField {
  const char *name;
  uint32_t offset;
  uint8_t width;  // bytes
  bool settable;  // false: a pointer the platform fills or a field the module writes
};

// The declared fields of a block (by inventory name), in offset order; empty when none.
std::span<const ConfigField> ConfigFieldsOf(std::string_view block);

// Parses BLOCK:OFFSET=VALUE or BLOCK:OFFSET/WIDTH=VALUE against the inventory and the
// layout: false with a one-line reason when the block is unknown, the offset lies in the
// header or past the block's end, no field is declared there and no width is given, a
// given width differs from the declared field's, the field cannot be set, or the value
// does not fit.
bool ParseConfigFieldWrite(std::string_view text, ConfigFieldWrite &write, std::string &error);

// The blocks, their sizes and declared fields, for `--set help`.
std::string FormatConfigFieldHelp();

}  // namespace sim
