/*
 * Keeps the registry of declared simulation settings and checks NAME=VALUE text against it.
 * SimSetting constructors add their entries through RegisterSimSetting; lookup, parsing and the
 * help text then read the same list. The registry holds pointers, so each SimSettingInfo must live
 * as long as the registry is used.
 */
#include "sim/hw/sim_settings.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/hw/number.h"

namespace sim {

namespace {

// A function-local static is built on first call, so settings declared as globals in different
// source files can register in whatever order they are initialised.
std::vector<const SimSettingInfo *> &Registry() {
  static std::vector<const SimSettingInfo *> registry;
  return registry;
}

// Masks read best in hex, counts in decimal.
std::string Number(uint64_t v) {
  char buf[24];
  // True for values above 255 whose set bits are all the lowest ones: 0xFFFF prints in hex, 256 in
  // decimal. For the 64-bit maximum v + 1 wraps to 0, so it prints in hex too.
  const bool mask = v > 0xFF && (v & (v + 1)) == 0;
  std::snprintf(buf, sizeof buf, mask ? "0x%" PRIX64 : "%" PRIu64, v);
  return buf;
}

}  // namespace

namespace detail {

void RegisterSimSetting(const SimSettingInfo *info) {
  // Two models declaring one name is a programming error caught at start-up.
  for (const SimSettingInfo *known : Registry())
    if (std::strcmp(known->name, info->name) == 0) {
      std::fprintf(stderr, "simulation setting %s declared twice\n", info->name);
      std::abort();
    }
  Registry().push_back(info);
}

}  // namespace detail

std::vector<const SimSettingInfo *> SimSettingList() {
  // Sorts a copy, leaving the registry in declaration order.
  std::vector<const SimSettingInfo *> list = Registry();
  std::sort(list.begin(), list.end(),
            [](const SimSettingInfo *a, const SimSettingInfo *b) { return std::strcmp(a->name, b->name) < 0; });
  return list;
}

const SimSettingInfo *FindSimSetting(std::string_view name) {
  for (const SimSettingInfo *info : Registry())
    if (name == info->name) return info;
  return nullptr;
}

bool ParseSimSetting(std::string_view text, std::string &name, uint64_t &value, std::string &error) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    error = "--sim wants NAME=VALUE, got '" + std::string(text) + "'";
    return false;
  }
  // The name is stored before it is looked up, and value before the range check, so the outputs
  // may have changed even when the result is false.
  name = std::string(text.substr(0, eq));
  const std::string valueText(text.substr(eq + 1));
  const SimSettingInfo *info = FindSimSetting(name);
  if (!info) {
    error = "unknown simulation setting '" + name + "' (--sim help lists them)";
    return false;
  }
  // An empty value, as in NAME=, fails here because ParseNumber refuses empty text.
  if (!ParseNumber(valueText, value)) {
    error = "--sim " + name + ": '" + valueText + "' is not a number";
    return false;
  }
  if (value < info->min || value > info->max) {
    error = "--sim " + name + ": " + valueText + " is outside " + Number(info->min) + ".." + Number(info->max);
    return false;
  }
  return true;
}

std::string FormatSimSettingHelp() {
  std::string out = "Simulation settings (--sim NAME=VALUE; default, range, meaning):\n";
  for (const SimSettingInfo *info : SimSettingList()) {
    char line[96];
    // The padded columns take 59 characters when nothing overflows its width, and snprintf cuts
    // the line at 95. The meaning is appended separately, so its length is not limited by the
    // buffer.
    std::snprintf(line, sizeof line, "  %-30s %-10s %-14s ", info->name, Number(info->defaultValue).c_str(),
                  (Number(info->min) + ".." + Number(info->max)).c_str());
    out += line;
    out += info->meaning;
    out += "\n";
  }
  return out;
}

}  // namespace sim
