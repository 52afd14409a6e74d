// JSON values, strict reading and exact writing. Numbers keep their written text ("1.0" stays "1.0");
// objects are kept sorted by the bytes of their names, and come out in that order at every depth.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;  // sorted by name bytes

// A number as written. Two numbers are equal when their text is equal after canonical reading: same form
// (integer or not) and same value; 1 and 1.0 differ, 1.50 and 1.5 are equal.
struct Number {
  std::string text;

  // The text is an integer literal: no fraction and no exponent ("-0" included).
  bool is_integer_form() const;
  // Integer form and within the type's range; "-0" counts as 0.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number as a double (finite; the reader refuses numbers that overflow a double).
  double as_double() const;

  friend bool operator==(const Number& a, const Number& b);
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

struct Value {
  std::variant<Null, bool, Number, std::string, Array, Object> v;

  Value() = default;
  Value(Null) {}
  Value(bool b) : v(b) {}
  Value(Number n) : v(std::move(n)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  // Integers write their decimal text; a double writes its shortest round-trip text.
  static Value integer(std::int64_t i);
  static Value unsigned_integer(std::uint64_t u);
  static Value real(double d);

  bool is_null() const { return std::holds_alternative<Null>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_number() const { return std::holds_alternative<Number>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_object() const { return std::holds_alternative<Object>(v); }

  // Typed access; nullptr when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const Number* as_number() const { return std::get_if<Number>(&v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const Array* as_array() const { return std::get_if<Array>(&v); }
  const Object* as_object() const { return std::get_if<Object>(&v); }
  Array* as_array() { return std::get_if<Array>(&v); }
  Object* as_object() { return std::get_if<Object>(&v); }
  std::string* as_string() { return std::get_if<std::string>(&v); }

  // Member of an object, or nullptr (also when this is no object).
  const Value* find(std::string_view name) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v == b.v; }
};

// ---- reading ----

inline constexpr int kDefaultMaxDepth = 128;

struct ParseOptions {
  int max_depth = kDefaultMaxDepth;  // deeper input is not JSON
  bool allow_bom = false;            // accept (and skip) one leading UTF-8 byte order mark
};

struct ParseResult {
  Value value;
  // Object member names that occurred more than once (the last value was kept), in document order.
  std::vector<std::string> duplicate_names;
};

struct ParseError {
  std::string reason;  // a short English reason
  std::size_t offset = 0;
};

// Strict RFC 8259: no trailing text, no comments, no NaN/Infinity, no lone surrogates, valid UTF-8, numbers
// that overflow a double refused.
std::variant<ParseResult, ParseError> parse_detailed(std::string_view text, const ParseOptions& options = {});
// The value, or nullopt when the text is not JSON under the same rules (duplicates keep the last value).
std::optional<Value> parse(std::string_view text, const ParseOptions& options = {});

// ---- writing ----

// Compact: no white space. Pretty: two spaces per level, ": ", one member per line, [] and {} when empty.
// Neither adds a trailing newline.
std::string write_compact(const Value& value);
std::string write_pretty(const Value& value);
// A JSON string literal with the quotes: escapes " and \, \b \t \n \f \r, other control characters as \u00xx
// (lower-case hex); "/", DEL and non-ASCII are written raw.
std::string quote(std::string_view text);

// Streaming writer for records written in their own field order (compact), with the same escaping and
// number rules as the value writers.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view s);
  Writer& number(const Number& n);
  Writer& integer(std::int64_t i);
  Writer& unsigned_integer(std::uint64_t u);
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v);  // a whole value, objects in sorted order
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace json
