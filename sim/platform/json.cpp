#include "sim/platform/json.h"

#include <cstdio>

namespace sim {

std::string JsonWriter::Escape(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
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

void JsonWriter::Bool(bool value) {
  Separator();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  Separator();
  out_ += "null";
}

}  // namespace sim
