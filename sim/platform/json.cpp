/*
 * Builds JSON text by appending to one string, one member per line, indented two spaces per open
 * container. Each key and value first passes through Separator, which decides from a stack of
 * member counts and an after-key flag whether a comma and a line break are due. Callers close
 * containers in the reverse order of opening and put a Key before each value inside an object.
 */
#include "sim/platform/json.h"

#include <cmath>
#include <cstdio>

#include <cstdio>

namespace sim {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so none of
  // them may lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

// Text from SPD images and other raw bytes need not be UTF-8: a byte that is not part of
// a well-formed sequence is written as the code point of the same value, so the output
// is always valid JSON.
std::string JsonWriter::Escape(std::string_view s) {
  std::string r = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t length = Utf8SequenceLength(s, i);
      if (length != 0) {
        r.append(s.substr(i, length));
        i += length - 1;
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
        r += buf;
      }
      continue;
    }
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          r += buf;
        } else {
          r += c;
        }
    }
  }
  return r + "\"";
}

void JsonWriter::Newline() {
  out_ += '\n';
  out_.append(2 * counts_.size(), ' ');
}

void JsonWriter::Separator() {
  // The key has already taken the comma, line break and count for this member, so its value
  // follows on the same line.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  Newline();
}

void JsonWriter::BeginObject() {
  Separator();
  out_ += '{';
  counts_.push_back(0);
}

void JsonWriter::EndObject() {
  // The count is popped before Newline so that the brace lands at the parent's indent. An empty
  // object stays {} on one line, and closing the outermost container ends the text with a line
  // break.
  bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (!empty) Newline();
  out_ += '}';
  if (counts_.empty()) out_ += '\n';
}

void JsonWriter::BeginArray() {
  Separator();
  out_ += '[';
  counts_.push_back(0);
}

void JsonWriter::EndArray() {
  bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (!empty) Newline();
  out_ += ']';
  if (counts_.empty()) out_ += '\n';
}

void JsonWriter::Key(std::string_view key) {
  Separator();
  out_ += Escape(key);
  out_ += ": ";
  afterKey_ = true;
}

void JsonWriter::String(std::string_view value) {
  Separator();
  out_ += Escape(value);
}

void JsonWriter::Number(uint64_t value) {
  Separator();
  out_ += std::to_string(value);
}

void JsonWriter::SignedNumber(int64_t value) {
  Separator();
  out_ += std::to_string(value);
}

// With 12045 and 3 the whole part is 12 and the remainder 45 is padded to 045, giving 12.045;
// 12000 gives plain 12. decimals must not exceed 19, as 10^20 does not fit 64 bits.
void JsonWriter::FixedPoint(uint64_t value, unsigned decimals) {
  Separator();
  uint64_t scale = 1;
  for (unsigned i = 0; i < decimals; ++i) scale *= 10;
  out_ += std::to_string(value / scale);
  if (decimals == 0) return;
  std::string fraction = std::to_string(value % scale);
  fraction.insert(0, decimals - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out_ += "." + fraction;
}

void JsonWriter::Real(double value) {
  // Null calls Separator itself, so this test has to come first or the member would be counted
  // twice.
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  Separator();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", value);
  out_ += buf;
}

void JsonWriter::Bool(bool value) {
  Separator();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  Separator();
  out_ += "null";
}

}  // namespace sim
