/*
 * Parses JSON text by recursive descent into a tree of Value nodes and provides the lookups on
 * that tree. Parse gives the text to a Reader, whose one cursor only moves forward: each reading
 * method starts on the first character of its construct and, on success, leaves the cursor just
 * past the last. A failure records a message and its byte position, and false then passes up
 * through the callers, so no partial tree gets out. Index lookups that miss yield a shared Null
 * value, which lets tests chain them without checks.
 */
#include "support/json_reader.h"

#include <cctype>
#include <cstdlib>

namespace testjson {

namespace {

// Serves one document: neither the cursor nor the error is reset. The text is held by reference
// and must outlive the reader.
class Reader {
 public:
  explicit Reader(const std::string &s) : s_(s) {}

  bool Document(Value &v) {
    Ws();
    if (!Read(v, 0)) return false;
    Ws();
    return p_ == s_.size() || Fail("text after the value");
  }
  std::string error;

 private:
  bool Fail(const std::string &why) {
    // The first message wins, so the innermost cause survives: a bad escape inside a key is not
    // replaced by Object's "key expected".
    if (error.empty()) error = why + " at byte " + std::to_string(p_);
    return false;
  }
  bool Read(Value &v, int depth) {
    // Bounds the recursion. The outermost value has depth 0, so a value inside 64 containers is
    // still read and one inside 65 is refused.
    if (depth > 64) return Fail("nested too deep");
    if (p_ >= s_.size()) return Fail("value expected");
    const char c = s_[p_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v.kind = Value::Kind::String;
      return String(v.text);
    }
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return Number(v);
    // A failed Literal leaves the cursor where it was, so the words can be tried in turn. The
    // comma expression sets the value and then returns true.
    if (Literal("null")) return v.kind = Value::Kind::Null, true;
    if (Literal("true")) return v.kind = Value::Kind::Bool, v.boolean = true, true;
    if (Literal("false")) return v.kind = Value::Kind::Bool, v.boolean = false, true;
    return Fail("value expected");
  }
  bool Object(Value &v, int depth) {
    v.kind = Value::Kind::Object;
    ++p_;
    Ws();
    if (Peek('}')) return ++p_, true;
    for (;;) {
      Ws();
      std::string key;
      // After a comma the loop comes back here and insists on another key, so {"a":1,} fails.
      if (!Peek('"') || !String(key)) return Fail("key expected");
      if (v.Has(key)) return Fail("key '" + key + "' repeated");
      Ws();
      if (!Peek(':')) return Fail("':' expected");
      ++p_;
      Ws();
      Value member;
      if (!Read(member, depth + 1)) return false;
      v.members.emplace_back(std::move(key), std::move(member));
      Ws();
      if (Peek('}')) return ++p_, true;
      if (!Peek(',')) return Fail("',' or '}' expected");
      ++p_;
    }
  }
  bool Array(Value &v, int depth) {
    v.kind = Value::Kind::Array;
    ++p_;
    Ws();
    if (Peek(']')) return ++p_, true;
    for (;;) {
      Ws();
      Value item;
      // A trailing comma fails here: in [1,] the next character is the closing bracket, which
      // starts no value.
      if (!Read(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      Ws();
      if (Peek(']')) return ++p_, true;
      if (!Peek(',')) return Fail("',' or ']' expected");
      ++p_;
    }
  }
  // Expects the cursor on the opening quote and appends to `out` without clearing it, so callers
  // pass an empty string.
  bool String(std::string &out) {
    ++p_;
    while (p_ < s_.size() && s_[p_] != '"') {
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c < 0x20) return Fail("control character in a string");
      if (c == '\\') {
        // A backslash as the last character leaves the while loop and is reported below as an
        // unterminated string.
        if (++p_ >= s_.size()) break;
        const char e = s_[p_];
        switch (e) {
          case '"': case '\\': case '/': out += e; break;
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'u': {
            // The cursor is on the 'u', so the fourth hex digit is at p_ + 4 and must lie inside
            // the text.
            if (p_ + 4 >= s_.size()) return Fail("short \\u escape");
            for (int i = 1; i <= 4; ++i)
              if (!std::isxdigit(static_cast<unsigned char>(s_[p_ + i]))) return Fail("bad \\u escape");
            const unsigned code = static_cast<unsigned>(std::strtoul(s_.substr(p_ + 1, 4).c_str(), nullptr, 16));
            out += code < 0x80 ? static_cast<char>(code) : '?';
            p_ += 4;
            break;
          }
          default: return Fail("bad escape");
        }
        ++p_;
        continue;
      }
      out += static_cast<char>(c);
      ++p_;
    }
    if (p_ >= s_.size()) return Fail("unterminated string");
    ++p_;
    return true;
  }
  bool Number(Value &v) {
    v.kind = Value::Kind::Number;
    const size_t start = p_;
    if (Peek('-')) ++p_;
    if (!Digits()) return Fail("digits expected");
    if (Peek('.')) {
      ++p_;
      if (!Digits()) return Fail("digits expected after '.'");
    }
    if (Peek('e') || Peek('E')) {
      ++p_;
      if (Peek('+') || Peek('-')) ++p_;
      if (!Digits()) return Fail("exponent expected");
    }
    v.text = s_.substr(start, p_ - start);
    return true;
  }
  bool Digits() {
    const size_t start = p_;
    while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
    return p_ > start;
  }
  bool Literal(const char *word) {
    const std::string w = word;
    // `compare` shortens the range at the end of the text, so a cut-off word simply does not
    // match.
    if (s_.compare(p_, w.size(), w) != 0) return false;
    p_ += w.size();
    return true;
  }
  bool Peek(char c) const { return p_ < s_.size() && s_[p_] == c; }
  void Ws() {
    while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
  }
  const std::string &s_;
  size_t p_ = 0;
};

const Value &Missing() {
  // A static object, so the references handed out for missing members stay valid after the call.
  static const Value missing;
  return missing;
}

}  // namespace

const Value *Value::Find(const std::string &key) const {
  for (const auto &[k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

const Value &Value::operator[](const std::string &key) const {
  const Value *v = Find(key);
  return v ? *v : Missing();
}

const Value &Value::operator[](size_t index) const { return index < items.size() ? items[index] : Missing(); }

uint64_t Value::Uint() const {
  // strtoull would stop at the first character that is not a digit and read 1e3 as 1, so signs,
  // fractions and exponents are turned away first.
  if (kind != Kind::Number || text.empty() || text[0] == '-' || text.find_first_of(".eE") != std::string::npos)
    return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

double Value::Double() const { return kind == Kind::Number ? std::strtod(text.c_str(), nullptr) : 0.0; }

std::vector<std::string> Value::Keys() const {
  std::vector<std::string> keys;
  for (const auto &[k, v] : members) keys.push_back(k);
  return keys;
}

bool Value::operator==(const Value &other) const {
  // Numbers compare as written, so 1.0 and 1 differ, and so do objects with the same members in
  // another order.
  return kind == other.kind && boolean == other.boolean && text == other.text && items == other.items &&
         members == other.members;
}

std::optional<Value> Parse(const std::string &text, std::string *error) {
  Reader reader(text);
  Value v;
  if (!reader.Document(v)) {
    if (error) *error = reader.error;
    return std::nullopt;
  }
  return v;
}

}  // namespace testjson
