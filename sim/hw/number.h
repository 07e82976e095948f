// Numbers as the command line and the simulation settings take them: decimal digits, or
// 0x followed by hex digits, that fit 64 bits. No sign, no blanks, and a leading 0 is
// still decimal (010 is ten, not eight).
#pragma once

#include <cstdint>
#include <string_view>

namespace sim {

inline bool ParseNumber(std::string_view text, uint64_t &value) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (v > (UINT64_MAX - digit) / base) return false;
    v = v * base + digit;
  }
  value = v;
  return true;
}

}  // namespace sim
