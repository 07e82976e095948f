// A small hand-written JSON writer: objects and arrays with stable key order, numbers
// and escaped strings. Used for the boot trace of premem-sim.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view value);
  void Number(uint64_t value);
  void SignedNumber(int64_t value);
  // value / 10^decimals as a decimal number (trailing zeros dropped): 12345, 3 -> 12.345.
  void FixedPoint(uint64_t value, unsigned decimals);
  void Real(double value);  // shortest form that reads back the same to six digits; null if not finite
  void Bool(bool value);
  void Null();
  const std::string &Text() const { return out_; }

  static std::string Escape(std::string_view s);

 private:
  void Separator();
  void Newline();
  std::string out_;
  // Per open container: number of members written so far.
  std::vector<int> counts_;
  bool afterKey_ = false;
};

}  // namespace sim
