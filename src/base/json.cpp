#include "base/json.h"

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fatal.h"

namespace json {
namespace detail {
// Marks the reader's working stack as ours; see the specialisation below.
struct ReaderStackAllocator {};
}  // namespace detail
}  // namespace json

namespace rapidjson::internal {

// The reader's working stack (the iterative reader's nesting states; strings and numbers are read in situ)
// for our reader only. The packaged stack starts from a null pointer and compares `null + n` on its first
// push, which is undefined behaviour that sanitizers stop at; this one holds its storage from the start, in
// place for the usual shallow documents. Pointers it returns stay valid until the next push, as the reader
// expects.
template <>
class Stack<json::detail::ReaderStackAllocator> {
 public:
  Stack(json::detail::ReaderStackAllocator*, std::size_t) {}
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void Clear() { top_ = 0; }

  template <typename T>
  RAPIDJSON_FORCEINLINE T* Push(std::size_t count = 1) {
    const std::size_t need = sizeof(T) * count;
    if (capacity_ - top_ < need) [[unlikely]] grow(need);
    T* at = reinterpret_cast<T*>(data_ + top_);
    top_ += need;
    return at;
  }

  template <typename T>
  T* Pop(std::size_t count) {
    top_ -= sizeof(T) * count;
    return reinterpret_cast<T*>(data_ + top_);
  }

  template <typename T>
  T* Top() {
    return reinterpret_cast<T*>(data_ + top_ - sizeof(T));
  }

 private:
  void grow(std::size_t need) {
    std::vector<char> bigger(std::max(capacity_ * 2, top_ + need));
    std::memcpy(bigger.data(), data_, top_);
    heap_ = std::move(bigger);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }

  alignas(std::max_align_t) char inline_[256];
  std::vector<char> heap_;
  char* data_ = inline_;
  std::size_t capacity_ = sizeof inline_;
  std::size_t top_ = 0;
};

}  // namespace rapidjson::internal

namespace json {
namespace {

// ---- number text ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 8259: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool valid_number_text(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  return i == n;
}

// The exact value of a valid number text as 0.<digits> x 10^exponent, with no leading or trailing zero in
// `digits`; zero has empty digits (and no sign). Exponents saturate far beyond any double's range, which
// keeps the arithmetic safe for absurd texts without changing any comparison that matters.
struct Decimal {
  bool negative = false;
  std::string digits;
  long long exponent = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

constexpr long long kExponentCap = 1'000'000'000'000'000LL;

Decimal decimal_of(std::string_view t) {
  Decimal d;
  std::size_t i = 0;
  if (t[i] == '-') {
    d.negative = true;
    ++i;
  }
  long long point = 0;  // digits before the decimal point, after leading zeros are dropped
  bool leading = true;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (leading && t[i] == '0') continue;
    leading = false;
    d.digits.push_back(t[i]);
    if (point < kExponentCap) ++point;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i) {
      if (leading && t[i] == '0') {
        if (point > -kExponentCap) --point;
        continue;
      }
      leading = false;
      d.digits.push_back(t[i]);
    }
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (t[i] == '+' || t[i] == '-') exp_negative = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exp < kExponentCap) exp = exp * 10 + (t[i] - '0');
    }
    if (exp_negative) exp = -exp;
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) return Decimal{};  // zero: no sign, no exponent
  d.exponent = point + exp;
  return d;
}

// The nearest double; nullopt when the magnitude overflows a double.
std::optional<double> double_of(std::string_view t) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc{} && ptr == t.data() + t.size()) return d;
  if (ec == std::errc::result_out_of_range) {
    const Decimal dec = decimal_of(t);
    const bool negative = !t.empty() && t[0] == '-';
    if (dec.exponent <= 0) return negative ? -0.0 : 0.0;  // too small: a zero of its sign
    return std::nullopt;
  }
  return std::nullopt;
}

void check_number(const Number& n) {
  if (!valid_number_text(n.text)) base::fatal("json: not a number text: \"" + n.text + "\"");
}

// ---- writing ----

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not UTF-8 (overlong forms,
// surrogates and code points past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Bytes written as they are: printable ASCII other than '"' and '\\' (DEL included).
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();
bool plain_ascii(unsigned char c) { return kPlainAscii[c]; }

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // The longest run that is written raw (plain ASCII and valid UTF-8 sequences) goes out in one append.
    const std::size_t run = i;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (plain_ascii(c)) {
        ++i;
      } else if (c >= 0x80) {
        const std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) break;
        i += len;
      } else {
        break;
      }
    }
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        } else {
          out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid sequence
        }
    }
  }
  out.push_back('"');
}

void append_number(std::string& out, const Number& n) {
  check_number(n);
  out.append(n.text);
}

void newline_indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Compact, or pretty with the value at nesting `level`.
void append_value(std::string& out, const Value& value, bool pretty, int level) {
  struct Visit {
    std::string& out;
    bool pretty;
    int level;
    void operator()(Null) const { out.append("null"); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(const Number& n) const { append_number(out, n); }
    void operator()(const std::string& s) const { append_quoted(out, s); }
    void operator()(const Array& a) const {
      out.push_back('[');
      bool first = true;
      for (const Value& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline_indent(out, level + 1);
        append_value(out, e, pretty, level + 1);
      }
      if (pretty && !a.empty()) newline_indent(out, level);
      out.push_back(']');
    }
    void operator()(const Object& o) const {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : o) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline_indent(out, level + 1);
        append_quoted(out, name);
        out.append(pretty ? ": " : ":");
        append_value(out, member, pretty, level + 1);
      }
      if (pretty && !o.empty()) newline_indent(out, level);
      out.push_back('}');
    }
  };
  std::visit(Visit{out, pretty, level}, value.v);
}

// ---- reading ----

// Whether a valid number text can exceed a double's range. Without an exponent a number needs 309 digits
// before its point to reach past 1.8e308, so only longer texts and texts with an exponent are converted.
bool may_overflow_double(std::string_view t) {
  if (t.size() > 308) return true;
  for (char c : t) {
    if (c == 'e' || c == 'E') return true;
  }
  return false;
}

// An open container while a document is read.
// An object member read, waiting for its object to close. The name points into the reader's copy of the
// text, which outlives the reading.
struct Pending {
  std::string_view name;
  std::size_t number;  // the name's place among all names in the document
  Value value;
};

struct Frame {
  bool object;        // an object (its members wait in `members`) or an array (`elements`)
  std::size_t first;  // where its members or elements start on their stack
};

// The reader's working stacks. Each thread keeps its own from one document to the next, so reading does not
// grow them again every time; stacks grown past kKeptScratch entries by a large document are given back.
struct Scratch {
  std::vector<Frame> stack;
  std::vector<Pending> members;
  std::vector<Value> elements;
};

constexpr std::size_t kKeptScratch = 4096;

template <class V>
void reset_scratch(V& v) {
  if (v.capacity() > kKeptScratch) {
    V().swap(v);
  } else {
    v.clear();
  }
}

// Builds the value from RapidJSON's SAX events. The members and elements of the containers still open wait on
// two scratch stacks; a container is made in one block when it closes and goes where it belongs (the root,
// the end of the enclosing array's elements, or the pending member of the enclosing object, which is always
// the last member on the stack). An object's members come in document order: they are sorted at the close
// only when they came out of order, and a name given twice keeps its last value. Repeated names are reported
// in document order at the end (objects close inner first), by the number of the name's event.
class Builder {
 public:
  Builder(int max_depth, Scratch& scratch)
      : max_depth_(max_depth),
        stack_(scratch.stack),
        members_(scratch.members),
        elements_(scratch.elements) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  // Whatever a refused document left open is dropped here.
  ~Builder() {
    reset_scratch(stack_);
    reset_scratch(members_);
    reset_scratch(elements_);
  }

  bool Null() { return put<json::Null>(); }
  bool Bool(bool b) { return put<bool>(b); }
  // With numbers read as raw text only RawNumber is called; the typed events never come.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    std::string_view text(s, len);
    if (may_overflow_double(text) && !double_of(text)) return fail("number overflows a double");
    return put<Number>(Number{std::string(text)});
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (has_surrogate(s, len)) return fail("lone surrogate in \\u escape");
    return put<std::string>(s, len);
  }
  bool StartObject() {
    if (!room()) return false;
    stack_.push_back(Frame{true, members_.size()});
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (has_surrogate(s, len)) return fail("lone surrogate in \\u escape");
    members_.push_back(Pending{std::string_view(s, len), next_member_number_++, Value()});
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    const std::size_t first = stack_.back().first;
    stack_.pop_back();
    Object made = close_object(first);
    members_.resize(first);
    put<Object>(std::move(made));
    return true;
  }
  bool StartArray() {
    if (!room()) return false;
    stack_.push_back(Frame{false, elements_.size()});
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    const std::size_t first = stack_.back().first;
    stack_.pop_back();
    Array made(std::make_move_iterator(elements_.begin() + static_cast<std::ptrdiff_t>(first)),
               std::make_move_iterator(elements_.end()));
    elements_.resize(first);
    put<Array>(std::move(made));
    return true;
  }

  const std::string& reason() const { return reason_; }
  Value take_root() { return std::move(root_); }
  std::vector<std::string> take_duplicates() {
    std::vector<std::string> names;
    names.reserve(duplicates_.size());
    if (duplicates_.size() > 1) {
      std::stable_sort(duplicates_.begin(), duplicates_.end(),
                       [](const Repeat& a, const Repeat& b) { return a.number < b.number; });
    }
    for (Repeat& r : duplicates_) names.push_back(std::move(r.name));
    return names;
  }

 private:
  struct Repeat {
    std::size_t number;  // the name's place among all names in the document
    std::string name;
  };

  // The members from `first` on, as one object.
  Object close_object(std::size_t first) {
    const std::size_t n = members_.size() - first;
    const Pending* const pending = members_.data() + first;
    Object::Members made;
    made.reserve(n);
    bool in_order = true;
    for (std::size_t i = 1; i < n && in_order; ++i) in_order = pending[i - 1].name < pending[i].name;
    if (in_order) {
      for (std::size_t i = 0; i < n; ++i) {
        made.emplace_back(std::piecewise_construct, std::forward_as_tuple(pending[i].name),
                          std::forward_as_tuple(std::move(members_[first + i].value)));
      }
      return Object::from_sorted(std::move(made));
    }
    // Sort the places, not the members: equal names stay in document order, so the last of each name is the
    // one kept and every earlier one is followed by a repeat.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = first + i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members_[a].name < members_[b].name; });
    for (std::size_t i = 0; i < n; ++i) {
      Pending& member = members_[order[i]];
      if (i > 0 && members_[order[i - 1]].name == member.name) {
        duplicates_.push_back(Repeat{member.number, std::string(member.name)});
      }
      if (i + 1 < n && members_[order[i + 1]].name == member.name) continue;
      made.emplace_back(std::piecewise_construct, std::forward_as_tuple(member.name),
                        std::forward_as_tuple(std::move(member.value)));
    }
    return Object::from_sorted(std::move(made));
  }

  // The reader validates raw UTF-8 but writes a \u escape of a low surrogate (U+DC00..U+DFFF) without a
  // check; such a code point is the only way ED A0..ED BF can reach a string.
  static bool has_surrogate(const char* s, std::size_t len) {
    for (std::size_t i = 0; i + 1 < len; ++i) {
      if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
    }
    return false;
  }

  bool fail(const char* reason) {
    reason_ = reason;
    return false;
  }

  bool room() {
    if (static_cast<int>(stack_.size()) < max_depth_) return true;
    return fail("nesting deeper than the limit");
  }

  // Makes a value where it belongs.
  template <class T, class... Args>
  bool put(Args&&... args) {
    Value* target = &root_;
    if (!stack_.empty()) target = stack_.back().object ? &members_.back().value : &elements_.emplace_back();
    target->v.template emplace<T>(std::forward<Args>(args)...);
    return true;
  }

  int max_depth_;
  std::vector<Frame>& stack_;
  std::vector<Pending>& members_;
  std::size_t next_member_number_ = 0;
  std::vector<Value>& elements_;
  Value root_;
  std::vector<Repeat> duplicates_;
  std::string reason_;
};

const char* reason_of(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty: return "empty document";
    case rapidjson::kParseErrorDocumentRootNotSingular: return "trailing text after the value";
    case rapidjson::kParseErrorValueInvalid: return "invalid value";
    case rapidjson::kParseErrorObjectMissName: return "missing member name";
    case rapidjson::kParseErrorObjectMissColon: return "missing colon after member name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: return "missing comma or '}' in object";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: return "missing comma or ']' in array";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return "invalid \\u escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: return "lone surrogate in \\u escape";
    case rapidjson::kParseErrorStringEscapeInvalid: return "invalid escape or control character in string";
    case rapidjson::kParseErrorStringMissQuotationMark: return "unterminated string";
    case rapidjson::kParseErrorStringInvalidEncoding: return "invalid UTF-8";
    case rapidjson::kParseErrorNumberTooBig: return "number overflows a double";
    case rapidjson::kParseErrorNumberMissFraction: return "missing digits after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent: return "missing digits in the exponent";
    default: return "syntax error";
  }
}

// In situ: the reader decodes strings into a copy of the text and hands out number texts where they stand,
// instead of pushing every byte of them onto its stack.
constexpr unsigned kParseFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseInsituFlag;
// The recursive reader is the faster one; it nests one call per open container, at most max_depth of them
// (the builder stops the reading at one more). Past this depth limit the iterative reader, which keeps its
// nesting on the heap, is used instead, so no limit a caller sets can exhaust the thread's stack.
constexpr int kMaxRecursiveDepth = 512;

}  // namespace

// ---- Number ----

bool Number::is_integer_form() const {
  for (char c : text) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  return true;
}

std::optional<std::uint64_t> Number::as_u64() const {
  if (!is_integer_form() || text.empty() || text[0] == '-') return std::nullopt;
  std::uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return u;
}

std::optional<std::int64_t> Number::as_i64() const {
  if (!is_integer_form()) return std::nullopt;
  std::int64_t i = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return i;
}

double Number::as_double() const {
  if (!valid_number_text(text)) return std::numeric_limits<double>::quiet_NaN();
  if (auto d = double_of(text)) return *d;
  return text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

bool operator==(const Number& a, const Number& b) {
  if (a.text == b.text) return true;
  if (!valid_number_text(a.text) || !valid_number_text(b.text)) return false;
  if (a.is_integer_form() != b.is_integer_form()) return false;
  return decimal_of(a.text) == decimal_of(b.text);
}

// ---- Value ----

Value Value::integer(std::int64_t i) { return Value(Number{std::to_string(i)}); }

Value Value::unsigned_integer(std::uint64_t u) { return Value(Number{std::to_string(u)}); }

Value Value::real(double d) {
  if (!std::isfinite(d)) return Value();
  // Shortest round-trip digits, then laid out as JavaScript does (plain between 1e-7 and 1e21, else an
  // exponent), always with a fraction or exponent so the number keeps its non-integer form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e[+-]xx
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  if (digits == "0") return Value(Number{out + "0.0"});
  const int n = exp10 + 1;  // position of the decimal point after the first digit's place
  const int k = static_cast<int>(digits.size());
  if (n >= k && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (n > 0 && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (n > -6 && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(n - 1);
  }
  return Value(Number{std::move(out)});
}

// ---- Object ----

namespace {
bool name_less(const Object::value_type& member, std::string_view name) {
  return std::string_view(member.first) < name;
}
}  // namespace

Object::Object(std::initializer_list<value_type> members) : members_(members) {
  std::stable_sort(members_.begin(), members_.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  // Of a name given twice the first stays, as in a map built from the same list.
  members_.erase(std::unique(members_.begin(), members_.end(),
                             [](const value_type& a, const value_type& b) { return a.first == b.first; }),
                 members_.end());
}

Object::iterator Object::lower_bound(std::string_view name) {
  return std::lower_bound(members_.begin(), members_.end(), name, name_less);
}

Object::const_iterator Object::lower_bound(std::string_view name) const {
  return std::lower_bound(members_.begin(), members_.end(), name, name_less);
}

Object::iterator Object::find(std::string_view name) {
  auto at = lower_bound(name);
  return at != end() && at->first == name ? at : end();
}

Object::const_iterator Object::find(std::string_view name) const {
  auto at = lower_bound(name);
  return at != end() && at->first == name ? at : end();
}

Value& Object::at(std::string_view name) {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("json::Object::at: no such member");
  return it->second;
}

const Value& Object::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("json::Object::at: no such member");
  return it->second;
}

Value& Object::operator[](std::string_view name) {
  auto at = lower_bound(name);
  if (at != end() && at->first == name) return at->second;
  return add_at(at, name)->second;
}

std::pair<Object::iterator, bool> Object::insert(value_type member) {
  auto at = lower_bound(member.first);
  if (at != end() && at->first == member.first) return {at, false};
  const auto index = at - members_.begin();
#ifndef NDEBUG
  relocate_for_checks(1);
#endif
  return {members_.insert(members_.begin() + index, std::move(member)), true};
}

std::size_t Object::erase(std::string_view name) {
  auto it = find(name);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

Object::iterator Object::erase(const_iterator at) { return erase(at, at + 1); }

Object::iterator Object::erase(const_iterator first, const_iterator last) {
  const auto index = first - members_.cbegin();
  members_.erase(first, last);
#ifndef NDEBUG
  relocate_for_checks(0);
#endif
  return members_.begin() + index;
}

Object::iterator Object::add_at(const_iterator at, std::string_view name) {
  std::string owned(name);  // the name may be one of the members' own
  const auto index = at - members_.cbegin();
#ifndef NDEBUG
  relocate_for_checks(1);
#endif
  return members_.emplace(members_.begin() + index, std::move(owned), Value());
}

void Object::relocate_for_checks(std::size_t extra) {
  Members moved;
  moved.reserve(members_.size() + extra);
  for (value_type& member : members_) moved.push_back(std::move(member));
  members_.swap(moved);
}

const Value* Value::find(std::string_view name) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

// ---- reading ----

std::variant<ParseResult, ParseError> parse_detailed(std::string_view text, const ParseOptions& options) {
  std::size_t start = 0;
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (!options.allow_bom) return ParseError{"byte order mark", 0};
    start = 3;
  }
  const std::string_view body = text.substr(start);
  // The copy the reader works in, ended by the NUL it reads as the end. A UTF-8 check takes the rest of a
  // started sequence (up to three more bytes) before it looks at them, so four NULs end the copy.
  constexpr std::size_t kEndPad = 4;
  char small[512];
  std::unique_ptr<char[]> large;
  char* buffer = small;
  if (body.size() + kEndPad > sizeof small) {
    large = std::make_unique_for_overwrite<char[]>(body.size() + kEndPad);
    buffer = large.get();
  }
  if (!body.empty()) std::memcpy(buffer, body.data(), body.size());
  std::memset(buffer + body.size(), 0, kEndPad);
  rapidjson::InsituStringStream stream(buffer);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, detail::ReaderStackAllocator> reader;
  thread_local Scratch scratch;
  Builder builder(options.max_depth, scratch);
  const rapidjson::ParseResult ok =
      options.max_depth <= kMaxRecursiveDepth
          ? reader.Parse<kParseFlags>(stream, builder)
          : reader.Parse<kParseFlags | rapidjson::kParseIterativeFlag>(stream, builder);
  if (!ok) {
    const char* reason =
        ok.Code() == rapidjson::kParseErrorTermination ? builder.reason().c_str() : reason_of(ok.Code());
    return ParseError{reason, start + ok.Offset()};
  }
  // The stream reads a NUL byte as its end; anything left after one is trailing text.
  if (stream.Tell() != body.size()) return ParseError{"trailing text after the value", start + stream.Tell()};
  return ParseResult{builder.take_root(), builder.take_duplicates()};
}

std::optional<Value> parse(std::string_view text, const ParseOptions& options) {
  auto result = parse_detailed(text, options);
  if (auto* r = std::get_if<ParseResult>(&result)) return std::move(r->value);
  return std::nullopt;
}

// ---- writing ----

std::string write_compact(const Value& value) {
  std::string out;
  append_value(out, value, false, 0);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  append_value(out, value, true, 0);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

// ---- Writer ----

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::number(const Number& n) {
  check_number(n);
  before_value();
  out_.append(n.text);
  return *this;
}

Writer& Writer::integer(std::int64_t i) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::value(const Value& v) {
  before_value();
  append_value(out_, v, false, 0);
  return *this;
}

}  // namespace json
