#include "base/json.h"

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/per_thread.h"

namespace json {

using namespace std::string_view_literals;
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

// Whether any of the eight bytes of `w` needs a look of its own: a control character, '"', '\\' or a byte
// of a multi-byte sequence.
bool any_not_plain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = kOnes << 7;
  const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) | w) & kHigh) != 0;
}

// The most bytes one input byte becomes: a control character as \u00xx.
constexpr std::size_t kMaxEscapeGrowth = 6;
// Strings are written in pieces of at most this many input bytes, so the room made for the worst case
// stays small for long strings.
constexpr std::size_t kQuotedPiece = 4096;

// The written text, grown ahead of the writing: every piece makes room for its worst case once and is then
// written through a cursor, without a capacity check per byte.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), cur_(s.data() + s.size()), end_(cur_) {}
  ~Out() { s_.resize(static_cast<std::size_t>(cur_ - s_.data())); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Room for `n` more bytes at the cursor, which room() returns.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
      grow(n);
    return cur_;
  }
  void advance_to(char* at) { cur_ = at; }
  // Bytes written so far, the text's own included.
  std::size_t size() const { return static_cast<std::size_t>(cur_ - s_.data()); }
  void put(char c) { *room(1) = c, ++cur_; }
  void put(std::string_view bytes) {
    char* p = room(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    cur_ = p + bytes.size();
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(cur_ - s_.data());
    std::size_t want = used + n;
    want = want <= s_.capacity() ? s_.capacity() : std::max(want, s_.capacity() * 2);
    // The room is written before it is read: no need to fill it.
    s_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
    cur_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* cur_;
  char* end_;
};

// Writes s[i, end) quoted-body style at `p` (room for kMaxEscapeGrowth bytes per input byte, plus a UTF-8
// sequence of up to 3 bytes that starts before `end` and ends after it); `i` moves past what was written.
char* put_quoted_piece(char* p, std::string_view s, std::size_t& i, std::size_t end) {
  const char* in = s.data();
  while (i < end) {
    // Runs of plain ASCII eight bytes at a time.
    while (i + 8 <= end) {
      std::uint64_t w;
      std::memcpy(&w, in + i, 8);
      if (any_not_plain(w)) break;
      std::memcpy(p, &w, 8);
      p += 8;
      i += 8;
    }
    if (i == end) break;
    const auto c = static_cast<unsigned char>(in[i]);
    if (plain_ascii(c)) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t len = utf8_sequence_length(s, i)) {
        std::memcpy(p, in + i, len);
        p += len;
        i += len;
        continue;
      }
    }
    ++i;
    const auto two = [&](char e) {
      p[0] = '\\';
      p[1] = e;
      p += 2;
    };
    switch (c) {
      case '"': two('"'); break;
      case '\\': two('\\'); break;
      case '\b': two('b'); break;
      case '\t': two('t'); break;
      case '\n': two('n'); break;
      case '\f': two('f'); break;
      case '\r': two('r'); break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          std::memcpy(p, esc, sizeof esc);
          p += sizeof esc;
        } else {
          std::memcpy(p, "\xEF\xBF\xBD", 3);  // U+FFFD for a byte that starts no valid sequence
          p += 3;
        }
    }
  }
  return p;
}

// The string quoted, with `before` (when not 0) in front and `after` (when not 0) behind: a member name goes
// out with its comma and colon in one piece of room.
void put_quoted(Out& out, std::string_view s, char before = 0, char after = 0) {
  std::size_t i = 0;
  std::size_t end = std::min(s.size(), kQuotedPiece);
  // Room for the piece's worst case, a sequence that ends past it, the quotes and both extra bytes.
  char* p = out.room(end * kMaxEscapeGrowth + 7);
  if (before) *p++ = before;
  *p++ = '"';
  for (;;) {
    p = put_quoted_piece(p, s, i, end);
    if (i >= s.size()) break;
    out.advance_to(p);
    end = std::min(s.size(), i + kQuotedPiece);
    p = out.room((end - i) * kMaxEscapeGrowth + 5);
  }
  *p++ = '"';
  if (after) *p++ = after;
  out.advance_to(p);
}

void append_quoted(std::string& out, std::string_view s) {
  Out o(out);
  put_quoted(o, s);
}

void put_number(Out& out, const Number& n) {
  check_number(n);
  out.put(n.text);
}

void newline_indent(Out& out, int level) {
  const std::size_t n = static_cast<std::size_t>(level) * 2 + 1;
  char* p = out.room(n);
  p[0] = '\n';
  std::memset(p + 1, ' ', n - 1);
  out.advance_to(p + n);
}

// The cases of put_value follow the order of the alternatives.
using ValueKinds = decltype(Value::v);
static_assert(std::is_same_v<std::variant_alternative_t<0, ValueKinds>, Null> &&
              std::is_same_v<std::variant_alternative_t<1, ValueKinds>, bool> &&
              std::is_same_v<std::variant_alternative_t<2, ValueKinds>, Number> &&
              std::is_same_v<std::variant_alternative_t<3, ValueKinds>, std::string> &&
              std::is_same_v<std::variant_alternative_t<4, ValueKinds>, Array> &&
              std::is_same_v<std::variant_alternative_t<5, ValueKinds>, Object>);

// Compact, or pretty with the value at nesting `level`.
template <bool kPretty>
void put_value(Out& out, const Value& value, int level) {
  switch (value.v.index()) {
    case 0: out.put("null"sv); return;
    case 1: out.put(*std::get_if<bool>(&value.v) ? "true"sv : "false"sv); return;
    case 2: put_number(out, *std::get_if<Number>(&value.v)); return;
    case 3: put_quoted(out, *std::get_if<std::string>(&value.v)); return;
    case 4: {
      const Array& a = *std::get_if<Array>(&value.v);
      out.put('[');
      bool first = true;
      for (const Value& e : a) {
        if (!first) out.put(',');
        first = false;
        if constexpr (kPretty) newline_indent(out, level + 1);
        put_value<kPretty>(out, e, level + 1);
      }
      if (kPretty && !a.empty()) newline_indent(out, level);
      out.put(']');
      return;
    }
    case 5: {
      const Object& o = *std::get_if<Object>(&value.v);
      out.put('{');
      bool first = true;
      for (const auto& [name, member] : o) {
        if constexpr (kPretty) {
          if (!first) out.put(',');
          newline_indent(out, level + 1);
          put_quoted(out, name, 0, ':');
          out.put(' ');
        } else {
          put_quoted(out, name, first ? 0 : ',', ':');
        }
        first = false;
        put_value<kPretty>(out, member, level + 1);
      }
      if (kPretty && !o.empty()) newline_indent(out, level);
      out.put('}');
      return;
    }
  }
}

void append_value(std::string& out, const Value& value, bool pretty) {
  Out o(out);
  if (pretty) {
    put_value<true>(o, value, 0);
  } else {
    put_value<false>(o, value, 0);
  }
}

// ---- reading ----

// Whether any of the n bytes at s, each with the bits of `fold` set, is `byte`: eight bytes at a time, with
// overlapping reads at the end instead of a byte loop, and nothing read outside the n bytes.
template <unsigned char byte>
[[gnu::always_inline]] inline bool any_byte_is(const char* s, std::size_t n, unsigned char fold = 0) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t folds = kOnes * fold;
  const auto has = [&](std::uint64_t w) {
    const std::uint64_t x = (w | folds) ^ (kOnes * byte);
    return ((x - kOnes) & ~x & (kOnes << 7)) != 0;  // some byte of x is zero
  };
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, s + i, 8);
      if (has(w)) return true;
    }
    std::memcpy(&w, s + n - 8, 8);
    return has(w);
  }
  if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    return has(a | (std::uint64_t{b} << 32));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) | fold) == byte) return true;
  }
  return false;
}

// Whether a valid number text can exceed a double's range. Without an exponent a number needs 309 digits
// before its point to reach past 1.8e308, so only longer texts and texts with an exponent are converted.
bool may_overflow_double(std::string_view t) {
  if (t.size() > 308) return true;
  return any_byte_is<'e'>(t.data(), t.size(), 0x20);
}

// An open container while a document is read. Its members or elements are made where they stay: the block
// they are made in becomes the container's own when it closes, so no value is moved on the way. The block
// is sized from the container at the same place in the last document the thread read (a document read again
// is sized exactly), else from the last container of the same kind closed at the same depth, which in
// documents of records is usually exact.
struct Frame {
  bool object = false;        // an object (its members in `members`) or an array (`elements`)
  bool in_order = true;       // the member names so far are strictly increasing: sorted, none twice
  std::size_t first_number = 0;  // where this object's name numbers start on the numbers stack
  // The name just read, whose member is made when its value is: the name stays where the reader decoded it
  // in its copy of the text until the reading ends.
  std::string_view name;
  Object::Members members;
  Array elements;
};

// The reader's working stacks. Each thread keeps its own from one document to the next, so reading does not
// grow them again every time; stacks grown past kKeptScratch entries by a large document are given back.
struct Scratch {
  std::vector<Frame> stack;
  std::vector<std::size_t> numbers;  // per member of the open objects: the name's place among all names
  std::vector<std::size_t> object_sizes;  // per depth: the size of the last object closed there
  std::vector<std::size_t> array_sizes;   // the same for arrays
  // The sizes of the last document's containers, per depth and kind (depth * 2, plus 1 for objects), in the
  // order they came; the next document of the same shape then sizes every block exactly. Kept from one
  // document to the next, at most kShapeEntries of them.
  std::vector<std::vector<std::size_t>> shape;
  std::vector<std::vector<std::size_t>> next_shape;  // the document being read
  std::vector<std::size_t> opened;                   // per depth and kind: containers opened so far
  std::size_t recorded = 0;                          // entries in next_shape
  std::unique_ptr<char[]> text;       // the copy of the document the reader works in
  std::size_t text_capacity = 0;
};

constexpr std::size_t kKeptScratch = 4096;
// A block is sized ahead for at most this many entries; larger containers grow as they are read, so one large
// container does not make every later one at its depth take as much room.
constexpr std::size_t kMostSizedAhead = 256;
// A block is sized from the last document's container at the same place for at most this many entries, and
// at most this many sizes are kept, of containers less deep than kShapeDepths (so the lists of a document
// nested thousands deep are not kept or walked on every later reading).
constexpr std::size_t kShapeEntries = 4096;
constexpr std::size_t kShapeDepths = 64;
// Every thread that reads keeps its copy of the text up to this size (a settings document fits); the copy of a
// larger document is given back when its reading ends.
constexpr std::size_t kKeptText = std::size_t{64} << 10;

// ---- what a thread keeps from one reading to the next ----

#if defined(__SANITIZE_ADDRESS__)
#define JSON_KEEP_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JSON_KEEP_BLOCKS 0
#endif
#endif
#ifndef JSON_KEEP_BLOCKS
#define JSON_KEEP_BLOCKS 1
#endif

// Freed container blocks, by size class: sizes up to 64 bytes in steps of 16, then four classes to each
// doubling up to 128 KiB, so a block is at most a quarter larger than asked for. At most 256 KiB of one class
// and 512 KiB in all are kept; address-sanitizer builds keep none, so every use of a freed block is reported.
constexpr std::size_t kLargestKeptBlock = std::size_t{1} << 17;
constexpr std::size_t kBlockClasses = 4 + (17 - 6) * 4;
constexpr std::size_t kClassBytesKept = std::size_t{256} << 10;
constexpr std::size_t kBlockBytesKept = std::size_t{512} << 10;

struct SizeClass {
  std::size_t index;
  std::size_t bytes;
};

constexpr SizeClass size_class(std::size_t bytes) {
  if (bytes <= 64) {
    const std::size_t steps = bytes == 0 ? 1 : (bytes + 15) / 16;
    return {steps - 1, steps * 16};
  }
  const int k = std::bit_width(bytes - 1);  // 2^(k-1) < bytes <= 2^k
  const std::size_t step = std::size_t{1} << (k - 3);
  const std::size_t j = (bytes - 1 - (std::size_t{1} << (k - 1))) / step;
  return {4 + static_cast<std::size_t>(k - 7) * 4 + j, (std::size_t{1} << (k - 1)) + (j + 1) * step};
}
static_assert(size_class(1).bytes == 16 && size_class(64).bytes == 64 && size_class(65).bytes == 80);
static_assert(size_class(360).bytes == 384 && size_class(1600).bytes == 1792);
static_assert(size_class(kLargestKeptBlock).index == kBlockClasses - 1);
static_assert(size_class(kLargestKeptBlock).bytes == kLargestKeptBlock);

class BlockCache {
 public:
  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    for (Free* head : heads_) {
      while (head != nullptr) ::operator delete(std::exchange(head, head->next));
    }
  }

  // A kept block of the class, or nullptr.
  void* take(const SizeClass& c) {
    Free* block = heads_[c.index];
    if (block == nullptr) return nullptr;
    heads_[c.index] = block->next;
    --counts_[c.index];
    bytes_ -= c.bytes;
    return block;
  }
  // Keeps the block when there is room for it.
  bool keep(void* block, const SizeClass& c) {
    if (bytes_ + c.bytes > kBlockBytesKept || (counts_[c.index] + 1) * c.bytes > kClassBytesKept) return false;
    heads_[c.index] = ::new (block) Free{heads_[c.index]};
    ++counts_[c.index];
    bytes_ += c.bytes;
    return true;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Free {
    Free* next;
  };
  std::array<Free*, kBlockClasses> heads_{};
  std::array<std::size_t, kBlockClasses> counts_{};
  std::size_t bytes_ = 0;
};

// What a thread keeps from one reading to the next.
struct ThreadKeep {
  Scratch scratch;
  BlockCache blocks;  // destroyed first: blocks the scratch frees after it go back to the heap
};
using Keep = base::PerThread<ThreadKeep>;

template <class V>
void reset_scratch(V& v) {
  if (v.capacity() > kKeptScratch) {
    V().swap(v);
  } else {
    v.clear();
  }
}

// Sets `out` to the n bytes at `s`. Names, numbers and most texts are short: those are copied with a few
// fixed-size moves into the string's own room instead of a call out to memcpy.
[[gnu::always_inline]] inline void copy_text(std::string& out, const char* s, std::size_t n) {
  if (n > 15) {
    // Made whole and moved in: assigning to the empty string would go the long way of a replace.
    out = std::string(s, n);
    return;
  }
  out.resize_and_overwrite(n, [s](char* p, std::size_t size) {
    if (size >= 8) {
      std::memcpy(p, s, 8);
      std::memcpy(p + size - 8, s + size - 8, 8);
    } else if (size >= 4) {
      std::memcpy(p, s, 4);
      std::memcpy(p + size - 4, s + size - 4, 4);
    } else {
      for (std::size_t i = 0; i < size; ++i) p[i] = s[i];
    }
    return size;
  });
}

// A block sized for far more than it got (its depth's last container was larger) gives the room back; a block
// that grew keeps its room, as any vector that grew does.
template <class V>
V fitted(V&& block) {
  if (block.capacity() > 2 * block.size() + 8) block.shrink_to_fit();
  return std::move(block);
}

// A full block that must take one more entry: it was sized from nothing or too small, and a container that
// outgrows what was expected of it is likely to be large (the one long list of a document), so it grows four
// times over instead of doubling, which moves each entry made so far fewer times.
template <class V>
[[gnu::noinline]] void grow(V& block) {
  block.reserve(std::max<std::size_t>(4, block.capacity() * 4));
}

// Builds the value from RapidJSON's SAX events. An object's members come in document order: they are sorted
// at the close only when they came out of order, and a name given twice keeps its last value. Repeated names
// are reported in document order at the end (objects close inner first), by the number of the name's event.
class Builder {
 public:
  Builder(int max_depth, Scratch& scratch)
      : max_depth_(max_depth),
        stack_(scratch.stack),
        numbers_(scratch.numbers),
        object_sizes_(scratch.object_sizes),
        array_sizes_(scratch.array_sizes),
        scratch_(scratch) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  // Whatever a refused document left open is dropped here.
  ~Builder() {
    reset_scratch(stack_);
    reset_scratch(numbers_);
    object_sizes_.clear();
    array_sizes_.clear();
    // Lists emptied keep their room for the next document, as long as all of it stays small.
    std::size_t room = 0;
    for (auto& sizes : scratch_.next_shape) {
      room += sizes.capacity();
      sizes.clear();
    }
    if (room > 2 * kShapeEntries) std::vector<std::vector<std::size_t>>().swap(scratch_.next_shape);
    reset_scratch(scratch_.opened);
    scratch_.recorded = 0;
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
    copy_text(std::get_if<Number>(&make<Number>().v)->text, s, len);
    return true;
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (unicode_escapes_ && has_surrogate(s, len)) return fail("lone surrogate in \\u escape");
    copy_text(*std::get_if<std::string>(&make<std::string>().v), s, len);
    return true;
  }
  bool StartObject() { return open(true); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (unicode_escapes_ && has_surrogate(s, len)) return fail("lone surrogate in \\u escape");
    Frame& f = stack_.back();
    const std::string_view name(s, len);
    if (f.in_order && !f.members.empty() && !name_before(f.name, name)) f.in_order = false;
    f.name = name;
    numbers_.push_back(next_member_number_++);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    Frame& f = stack_.back();
    remember_size(true, f.members.size());
    Object made = close_object(f);
    numbers_.resize(f.first_number);
    stack_.pop_back();
    return put<Object>(std::move(made));
  }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) {
    Frame& f = stack_.back();
    remember_size(false, f.elements.size());
    Array made = fitted(std::move(f.elements));
    stack_.pop_back();
    return put<Array>(std::move(made));
  }

  // Whether the text holds a \u escape at all: a lone surrogate can come from nowhere else, so without one no
  // string is looked at for it.
  void set_unicode_escapes(bool any) { unicode_escapes_ = any; }
  const std::string& reason() const { return reason_; }
  Value take_root() { return std::move(root_); }
  // The document was read whole: its sizes are the ones to expect next time.
  void keep_shape() { scratch_.shape.swap(scratch_.next_shape); }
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

  bool open(bool object) {
    if (!room()) return false;
    const std::vector<std::size_t>& sizes = object ? object_sizes_ : array_sizes_;
    const std::size_t depth = stack_.size();
    Frame& f = stack_.emplace_back();
    f.object = object;
    f.first_number = numbers_.size();
    std::size_t expected = depth < sizes.size() ? std::min(sizes[depth], kMostSizedAhead) : 0;
    // The last document's container at the same place, when there was one, tells better.
    const std::size_t kind = kind_of(depth, object);
    std::vector<std::size_t>& opened = scratch_.opened;
    if (opened.size() <= kind) opened.resize(kind + 1, 0);
    const std::size_t nth = opened[kind]++;
    const auto& shape = scratch_.shape;
    if (kind < shape.size() && nth < shape[kind].size()) expected = std::min(shape[kind][nth], kShapeEntries);
    if (expected > 0) {
      if (object) {
        f.members.reserve(expected);
      } else {
        f.elements.reserve(expected);
      }
    }
    return true;
  }

  // A container's place in the kept sizes: its depth and kind.
  static std::size_t kind_of(std::size_t depth, bool object) { return depth * 2 + (object ? 1 : 0); }

  void remember_size(bool object, std::size_t size) {
    std::vector<std::size_t>& sizes = object ? object_sizes_ : array_sizes_;
    const std::size_t depth = stack_.size() - 1;
    if (sizes.size() <= depth) sizes.resize(depth + 1, 0);
    sizes[depth] = size;
    if (depth < kShapeDepths && scratch_.recorded < kShapeEntries) {
      const std::size_t kind = kind_of(depth, object);
      if (scratch_.next_shape.size() <= kind) scratch_.next_shape.resize(kind + 1);
      scratch_.next_shape[kind].push_back(size);
      ++scratch_.recorded;
    }
  }

  // The frame's members as one object.
  Object close_object(Frame& f) {
    if (f.in_order) return Object::from_sorted(fitted(std::move(f.members)));
    // Sort the places, not the members: equal names stay in document order, so the last of each name is the
    // one kept and every earlier one is followed by a repeat.
    Object::Members& members = f.members;
    const std::size_t n = members.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    Object::Members made;
    made.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto& member = members[order[i]];
      if (i > 0 && members[order[i - 1]].first == member.first) {
        duplicates_.push_back(Repeat{numbers_[f.first_number + order[i]], member.first});
      }
      if (i + 1 < n && members[order[i + 1]].first == member.first) continue;
      made.push_back(std::move(member));
    }
    return Object::from_sorted(fitted(std::move(made)));
  }

  // Whether `a` sorts before `b` by their bytes. Names are short: a loop here beats a call out to memcmp.
  static bool name_before(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }

  // The reader validates raw UTF-8 but writes a \u escape of a low surrogate (U+DC00..U+DFFF) without a
  // check; such a code point is the only way ED A0..ED BF can reach a string.
  static bool has_surrogate(const char* s, std::size_t len) {
    if (!any_byte_is<0xED>(s, len)) return false;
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

  // Makes a value where it belongs: the root, a new member of the open object (named by the name just read)
  // or a new element of the open array.
  template <class T, class... Args>
  bool put(Args&&... args) {
    make<T>(std::forward<Args>(args)...);
    return true;
  }
  template <class T, class... Args>
  [[gnu::always_inline]] Value& make(Args&&... args) {
    if (stack_.empty()) {
      root_.v.template emplace<T>(std::forward<Args>(args)...);
      return root_;
    }
    Frame& f = stack_.back();
    if (!f.object) {
      if (f.elements.size() == f.elements.capacity()) [[unlikely]] grow(f.elements);
      return f.elements.emplace_back(std::in_place_type<T>, std::forward<Args>(args)...);
    }
    if (f.members.size() == f.members.capacity()) [[unlikely]] grow(f.members);
    auto& member = f.members.emplace_back(std::piecewise_construct, std::forward_as_tuple(),
                                          std::forward_as_tuple(std::in_place_type<T>, std::forward<Args>(args)...));
    copy_text(member.first, f.name.data(), f.name.size());
    return member.second;
  }

  int max_depth_;
  std::vector<Frame>& stack_;
  std::vector<std::size_t>& numbers_;
  std::vector<std::size_t>& object_sizes_;
  std::vector<std::size_t>& array_sizes_;
  Scratch& scratch_;
  std::size_t next_member_number_ = 0;
  bool unicode_escapes_ = true;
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
  Scratch& scratch = Keep::get().scratch;
  const std::size_t need = body.size() + kEndPad;
  if (scratch.text_capacity < need) {
    scratch.text = std::make_unique_for_overwrite<char[]>(need);
    scratch.text_capacity = need;
  }
  char* const buffer = scratch.text.get();
  if (!body.empty()) std::memcpy(buffer, body.data(), body.size());
  std::memset(buffer + body.size(), 0, kEndPad);
  // A copy grown by a large document is given back when the reading ends.
  struct GiveBackLarge {
    Scratch& scratch;
    ~GiveBackLarge() {
      if (scratch.text_capacity > kKeptText) {
        scratch.text.reset();
        scratch.text_capacity = 0;
      }
    }
  } give_back{scratch};
  rapidjson::InsituStringStream stream(buffer);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, detail::ReaderStackAllocator> reader;
  Builder builder(options.max_depth, scratch);
  builder.set_unicode_escapes(body.find("\\u") != std::string_view::npos);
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
  builder.keep_shape();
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
  append_value(out, value, false);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  append_value(out, value, true);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

// ---- writing with the places of an inner object's members ----

namespace {

// A name written with its comma (unless first) and colon; the offset of its opening quote.
std::uint32_t put_member_name(Out& out, std::string_view name, bool first) {
  const std::size_t at = out.size() + (first ? 0 : 1);
  put_quoted(out, name, first ? 0 : ',', ':');
  // Offsets past 4 GiB wrap here; the whole text's size decides afterwards whether the starts are kept.
  return static_cast<std::uint32_t>(at);
}

// The names to erase in order, each once.
std::vector<std::string_view> erased_names(const MemberChanges& changes) {
  std::vector<std::string_view> names(changes.erase.begin(), changes.erase.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Calls `member(name, value, from_set)` for each member of `o` changed by `changes`, in name order.
template <class F>
void for_each_changed_member(const Object& o, const MemberChanges& changes, F&& member) {
  const std::vector<std::string_view> erased = erased_names(changes);
  auto e = erased.begin();
  auto s = changes.set.begin();
  const auto s_end = changes.set.end();
  for (const auto& [name, value] : o) {
    for (; s != s_end && std::string_view(s->first) < name; ++s) member(s->first, s->second, true);
    if (s != s_end && s->first == name) {
      member(s->first, s->second, true);
      ++s;
      continue;
    }
    while (e != erased.end() && *e < name) ++e;
    if (e != erased.end() && *e == name) continue;
    member(name, value, false);
  }
  for (; s != s_end; ++s) member(s->first, s->second, true);
}

// The inner object written member by member (changed by `changes` when given), its starts recorded.
void put_inner_whole(Out& out, const Object& o, const MemberChanges* changes, std::vector<std::uint32_t>& starts) {
  out.put('{');
  bool first = true;
  const auto member = [&](std::string_view name, const Value& value, bool) {
    starts.push_back(put_member_name(out, name, first));
    first = false;
    put_value<false>(out, value, 2);
  };
  if (changes != nullptr) {
    for_each_changed_member(o, *changes, member);
  } else {
    for (const auto& [name, value] : o) member(name, value, false);
  }
  starts.push_back(static_cast<std::uint32_t>(out.size()));
  out.put('}');
}

// The inner object changed by `changes`, its unchanged members copied from `earlier` (where `old` are their
// starts) a run at a time; only the changed members are written. Each change is found by its name in the
// object, never in the text, whose names may be escaped.
void put_inner_spliced(Out& out, const Object& o, const MemberChanges& changes, std::string_view earlier,
                       const std::vector<std::uint32_t>& old, std::vector<std::uint32_t>& starts) {
  const std::size_t n = o.size();
  starts.reserve(n + changes.set.size() + 1);
  out.put('{');
  bool first = true;
  std::size_t next = 0;  // the first member neither copied nor passed over yet
  // Members [next, end) as they were, with their commas between them.
  const auto copy_run = [&](std::size_t end) {
    if (end <= next) return;
    const std::size_t from = old[next];
    const std::size_t to = end < n ? old[end] - 1 : old[n];  // the comma before the next member, or the brace
    if (!first) out.put(',');
    first = false;
    const auto shift = static_cast<std::uint32_t>(out.size() - from);
    out.put(earlier.substr(from, to - from));
    for (std::size_t i = next; i < end; ++i) starts.push_back(old[i] + shift);
    next = end;
  };
  const std::vector<std::string_view> erased = erased_names(changes);
  auto s = changes.set.begin();
  const auto s_end = changes.set.end();
  auto e = erased.begin();
  while (s != s_end || e != erased.end()) {
    // The next changed name: set wins over an erase of the same name.
    std::string_view name;
    const Value* value = nullptr;
    if (e == erased.end() || (s != s_end && std::string_view(s->first) <= *e)) {
      name = s->first;
      value = &s->second;
      if (e != erased.end() && *e == name) ++e;
      ++s;
    } else {
      name = *e++;
    }
    const auto at = static_cast<std::size_t>(
        std::lower_bound(o.begin() + static_cast<std::ptrdiff_t>(next), o.end(), name, name_less) - o.begin());
    const bool exists = at < n && o.begin()[static_cast<std::ptrdiff_t>(at)].first == name;
    copy_run(at);
    if (value != nullptr) {
      starts.push_back(put_member_name(out, name, first));
      first = false;
      put_value<false>(out, *value, 2);
    }
    next = exists ? at + 1 : at;
  }
  copy_run(n);
  starts.push_back(static_cast<std::uint32_t>(out.size()));
  out.put('}');
}

// The document changed by `top` and `in_inner` (none: as it is), from `earlier` where it has the starts.
IndexedText write_indexed(const Value& document, std::string_view inner, const MemberChanges& top,
                          const MemberChanges* in_inner, const IndexedText* earlier) {
  IndexedText r;
  const Object* doc = document.as_object();
  if (doc == nullptr) {
    r.text = write_compact(document);
    return r;
  }
  // The changed text is about as long as the earlier one: one allocation in the usual case.
  if (earlier != nullptr) r.text.reserve(earlier->text.size() + earlier->text.size() / 16 + 64);
  {
    Out out(r.text);
    out.put('{');
    bool first = true;
    for_each_changed_member(*doc, top, [&](std::string_view name, const Value& value, bool from_set) {
      put_member_name(out, name, first);
      first = false;
      const Object* o = name == inner ? value.as_object() : nullptr;
      if (o == nullptr) {
        put_value<false>(out, value, 1);
      } else if (!from_set && earlier != nullptr && in_inner != nullptr &&
                 earlier->starts.size() == o->size() + 1 && earlier->starts.back() < earlier->text.size()) {
        put_inner_spliced(out, *o, *in_inner, earlier->text, earlier->starts, r.starts);
      } else {
        put_inner_whole(out, *o, in_inner, r.starts);
      }
    });
    out.put('}');
  }
  if (r.text.size() > std::numeric_limits<std::uint32_t>::max()) r.starts = {};
  return r;
}

}  // namespace

IndexedText write_compact_indexed(const Value& document, std::string_view inner) {
  return write_indexed(document, inner, MemberChanges{}, nullptr, nullptr);
}

IndexedText write_compact_changed(const Value& document, const IndexedText& earlier, std::string_view inner,
                                  const MemberChanges& top, const MemberChanges& in_inner) {
  return write_indexed(document, inner, top, &in_inner, &earlier);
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
  out_.append(b ? "true"sv : "false"sv);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null"sv);
  return *this;
}

Writer& Writer::value(const Value& v) {
  before_value();
  append_value(out_, v, false);
  return *this;
}

// ---- container blocks ----

namespace detail {

void* take_block(std::size_t bytes) {
  if constexpr (JSON_KEEP_BLOCKS) {
    if (bytes <= kLargestKeptBlock) {
      const SizeClass c = size_class(bytes);
      if (void* block = Keep::get().blocks.take(c)) return block;
      return ::operator new(c.bytes);
    }
  }
  return ::operator new(bytes);
}

void give_block(void* block, std::size_t bytes) noexcept {
  if constexpr (JSON_KEEP_BLOCKS) {
    // A thread that has never read or built a container keeps nothing: the block goes to the heap.
    ThreadKeep* const keep = Keep::if_made();
    if (bytes <= kLargestKeptBlock && keep != nullptr && keep->blocks.keep(block, size_class(bytes))) return;
  }
  ::operator delete(block);
}

std::size_t kept_block_bytes() noexcept {
  const ThreadKeep* const keep = Keep::if_made();
  return keep != nullptr ? keep->blocks.bytes() : 0;
}

}  // namespace detail

}  // namespace json
