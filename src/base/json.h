// JSON values, strict reading and exact writing. Numbers keep their written text ("1.0" stays "1.0");
// objects are kept sorted by the bytes of their names, and come out in that order at every depth.
#pragma once

#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace json {

struct Value;

namespace detail {
void* take_block(std::size_t bytes);
void give_block(void* block, std::size_t bytes) noexcept;
// The bytes of freed blocks the calling thread keeps (at most 512 KiB; none in address-sanitizer builds).
std::size_t kept_block_bytes() noexcept;
}  // namespace detail

// The blocks of arrays and objects come from the thread's own freed blocks of their size class before the
// heap: a document read again (the settings, on every settings command) takes the blocks the one dropped before
// it gave back, instead of taking each through the heap's bins.
template <class T>
struct BlockAllocator {
  using value_type = T;

  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::take_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::give_block(p, n * sizeof(T)); }
  friend bool operator==(BlockAllocator, BlockAllocator) { return true; }
};

using Array = std::vector<Value, BlockAllocator<Value>>;

// Members sorted by the bytes of their names, each name once, held in one block; looked up by any
// string-like name without building a std::string. The interface is the map's, with one difference: a
// reference, pointer or iterator to a member does not survive a later insert or erase on the same object
// (members move). In builds with assertions every insert that adds a member and every erase moves all members
// to new storage, so the address sanitizer reports any such stale use.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using size_type = std::size_t;
  using Members = std::vector<value_type, BlockAllocator<value_type>>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;
  using reverse_iterator = Members::reverse_iterator;
  using const_reverse_iterator = Members::const_reverse_iterator;

  Object() = default;
  // As a map built from the list: a name given twice keeps its first value.
  Object(std::initializer_list<value_type> members);

  // Takes members already sorted by name with no name twice (the reader's close of an object).
  static Object from_sorted(Members&& sorted);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const;
  const_iterator cend() const;
  reverse_iterator rbegin();
  reverse_iterator rend();
  const_reverse_iterator rbegin() const;
  const_reverse_iterator rend() const;
  std::size_t size() const;
  bool empty() const;
  void clear();
  void swap(Object& other) noexcept;

  // First member whose name is not less than `name`.
  iterator lower_bound(std::string_view name);
  const_iterator lower_bound(std::string_view name) const;
  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // The member's value; std::out_of_range when there is none.
  Value& at(std::string_view name);
  const Value& at(std::string_view name) const;
  // The member's value, added as null when there is none.
  Value& operator[](std::string_view name);

  // Adds the member when the name is not there yet (an existing member is left as it is); the member and
  // whether it was added.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view name, Args&&... args);
  template <class V>
  std::pair<iterator, bool> emplace(std::string_view name, V&& value) {
    return try_emplace(name, std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type member);
  template <class It>
  void insert(It first, It last);
  // Adds the member or replaces its value.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view name, V&& value);

  std::size_t erase(std::string_view name);
  iterator erase(const_iterator at);
  iterator erase(const_iterator first, const_iterator last);

  friend bool operator==(const Object& a, const Object& b);

 private:
  // Makes room for a member at `at` and names it; its value is null.
  iterator add_at(const_iterator at, std::string_view name);
  // Moves every member to new storage (builds with assertions only; see above).
  void relocate_for_checks(std::size_t extra);

  Members members_;
};

// A number as written. Two numbers are equal when they have the same form (integer or not) and the same
// exact decimal value: 1 and 1.0 differ, 1e2 and 100 differ (an exponent is not integer form), 1.50 and 1.5
// are equal, 1e2 and 100.0 are equal. Zero has no sign here: -0 equals 0 and -0.0 equals 0.0 (as in JSON
// readers everywhere, which give both the same double). The text must be an RFC 8259 number; the writers
// end the thread with base::fatal on any other text (a programming error, never input).
struct Number {
  std::string text;

  // The text is an integer literal: no fraction and no exponent ("-0" included).
  bool is_integer_form() const;
  // An unsigned integer: integer form, no minus sign ("-0" does not pass), at most 2^64-1.
  std::optional<std::uint64_t> as_u64() const;
  // A signed integer: integer form within the type's range; "-0" counts as 0.
  std::optional<std::int64_t> as_i64() const;
  // Any number as the nearest double. Numbers that the reader accepts are finite; a number too small for a
  // double gives a zero of its sign.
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
  // Makes the kind's value in place from the arguments.
  template <class T, class... Args>
  explicit Value(std::in_place_type_t<T> kind, Args&&... args) : v(kind, std::forward<Args>(args)...) {}
  // No implicit number from a C++ arithmetic value (it would silently become a bool): say which form.
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Value(T) = delete;
  // Integers write their decimal text. A double writes its shortest round-trip text and always keeps the
  // fraction form ("1.0", "0.1", "1.5e-7", "1e21"); NaN and infinities, which JSON cannot hold, give null.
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

// ---- Object members that need a whole Value ----

inline Object Object::from_sorted(Members&& sorted) {
  Object o;
  o.members_ = std::move(sorted);
  return o;
}
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::const_iterator Object::cbegin() const { return members_.begin(); }
inline Object::const_iterator Object::cend() const { return members_.end(); }
inline Object::reverse_iterator Object::rbegin() { return members_.rbegin(); }
inline Object::reverse_iterator Object::rend() { return members_.rend(); }
inline Object::const_reverse_iterator Object::rbegin() const { return members_.rbegin(); }
inline Object::const_reverse_iterator Object::rend() const { return members_.rend(); }
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::clear() { members_.clear(); }
inline void Object::swap(Object& other) noexcept { members_.swap(other.members_); }
inline bool Object::contains(std::string_view name) const { return find(name) != end(); }
inline std::size_t Object::count(std::string_view name) const { return contains(name) ? 1 : 0; }
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }


template <class... Args>
std::pair<Object::iterator, bool> Object::try_emplace(std::string_view name, Args&&... args) {
  auto at = lower_bound(name);
  if (at != end() && at->first == name) return {at, false};
  // The value is made before the members move: the arguments may refer to one of them.
  Value made(std::forward<Args>(args)...);
  at = add_at(at, name);
  at->second = std::move(made);
  return {at, true};
}

template <class It>
void Object::insert(It first, It last) {
  for (; first != last; ++first) insert(value_type(*first));
}

template <class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view name, V&& value) {
  auto at = lower_bound(name);
  if (at != end() && at->first == name) {
    at->second = std::forward<V>(value);
    return {at, false};
  }
  Value made(std::forward<V>(value));
  at = add_at(at, name);
  at->second = std::move(made);
  return {at, true};
}

// ---- reading ----

inline constexpr int kDefaultMaxDepth = 128;

struct ParseOptions {
  int max_depth = kDefaultMaxDepth;  // deeper input is not JSON
  bool allow_bom = false;            // accept (and skip) one leading UTF-8 byte order mark
};

struct ParseResult {
  Value value;
  // Object member names that occurred more than once in one object (the last value was kept): one entry for
  // every repeated occurrence, in document order, at any depth.
  std::vector<std::string> duplicate_names;
};

struct ParseError {
  std::string reason;      // a short English reason ("trailing text after the value", "invalid UTF-8" ...)
  std::size_t offset = 0;  // byte offset into the text where the fault was seen
};

// Strict RFC 8259: no trailing text, no comments, no NaN/Infinity, no lone surrogates, valid UTF-8, numbers
// that overflow a double refused. Depth counts open arrays and objects: max_depth of them nest, one more is
// not JSON. One known narrowing: a zero written with a very large exponent ("0e400") is refused as too big.
std::variant<ParseResult, ParseError> parse_detailed(std::string_view text, const ParseOptions& options = {});
// The value, or nullopt when the text is not JSON under the same rules (duplicates keep the last value).
std::optional<Value> parse(std::string_view text, const ParseOptions& options = {});

// ---- writing ----

// Compact: no white space. Pretty: two spaces per level, ": ", one member per line, [] and {} when empty.
// Neither adds a trailing newline.
std::string write_compact(const Value& value);
std::string write_pretty(const Value& value);
// A JSON string literal with the quotes: escapes " and \, \b \t \n \f \r, other control characters as \u00xx
// (lower-case hex); "/", DEL and non-ASCII are written raw. Bytes that are not UTF-8 (only a string built in
// code can hold them; the reader refuses them) are written as U+FFFD, so every written text reads back.
std::string quote(std::string_view text);

// A compact text of an object with the places of the members of one of its object members (`inner`):
// starts[i] is the offset in `text` of the opening quote of the inner object's member i's name (in the
// object's order), starts[size] the offset of the inner object's closing brace. `starts` is empty when the
// value is not an object or has no object member of that name, and when the text is too long for the offsets.
struct IndexedText {
  std::string text;
  std::vector<std::uint32_t> starts;
};

// write_compact, with the starts of `inner`'s members.
IndexedText write_compact_indexed(const Value& document, std::string_view inner);

// The members of an object to set (added or replaced) and to erase; a name in both is set.
struct MemberChanges {
  Object set;
  std::vector<std::string> erase;
};

// The indexed compact text of `document` changed by `top` (members of the top-level object) and `in_inner`
// (members of its object member `inner`), made from `earlier`: write_compact_indexed(document, inner) for the
// document exactly as it is now (the caller keeps the two together). The result is byte for byte what
// write_compact_indexed gives for the changed document, `starts` included, but the unchanged members of the
// inner object are copied from the earlier text (whole runs at once) instead of written again; the other
// top-level members are written anew. `document` itself is not changed. Where the shortcut cannot apply (the
// earlier text has no starts, or `top` sets or erases `inner`, or the inner member is not an object) the
// changed document is written whole, with the same result.
// The changed document is `document` with `top` applied first, then `in_inner` applied to its member `inner`
// when that is then an object (so `in_inner` also changes an inner object that `top` sets); a document that is
// no object stays as it is.
IndexedText write_compact_changed(const Value& document, const IndexedText& earlier, std::string_view inner,
                                  const MemberChanges& top, const MemberChanges& in_inner);

// Streaming writer for records written in their own field order (compact), with the same escaping and
// number rules as the value writers. The caller keeps the shape right: key() before each member value,
// balanced begin/end; the writer only places the commas and colons.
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
