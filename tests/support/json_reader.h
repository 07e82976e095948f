// A strict reader of the JSON the simulation writes, for tests: the whole text is one
// value, objects keep their key order and may not repeat a key, numbers keep their text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testjson {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's characters, or a number as written
  std::vector<Value> items;                             // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in order

  bool Has(const std::string &key) const { return Find(key) != nullptr; }
  const Value *Find(const std::string &key) const;
  // The member (a test failure, not a crash, when it is missing: an empty Null value).
  const Value &operator[](const std::string &key) const;
  const Value &operator[](size_t index) const;
  size_t size() const { return kind == Kind::Array ? items.size() : members.size(); }
  uint64_t Uint() const;   // a whole number (0 when it is not one)
  double Double() const;
  std::vector<std::string> Keys() const;
  // The same value: kind, text and every member and item in order.
  bool operator==(const Value &other) const;
};

// Null when the text is not exactly one well-formed value; `error` says where.
std::optional<Value> Parse(const std::string &text, std::string *error = nullptr);

}  // namespace testjson
