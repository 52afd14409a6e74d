#include "base/json.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "base/fatal.h"

namespace {

using json::Number;
using json::Value;

std::string compact_of(std::string_view text, const json::ParseOptions& options = {}) {
  auto v = json::parse(text, options);
  return v ? json::write_compact(*v) : "<not JSON>";
}

std::string reason_of(std::string_view text, const json::ParseOptions& options = {}) {
  auto r = json::parse_detailed(text, options);
  if (auto* e = std::get_if<json::ParseError>(&r)) return e->reason;
  return "<JSON>";
}

// The reason and offset of a refused text, or "<JSON>".
std::string error_of(std::string_view text, const json::ParseOptions& options = {}) {
  auto r = json::parse_detailed(text, options);
  if (auto* e = std::get_if<json::ParseError>(&r)) return e->reason + " at " + std::to_string(e->offset);
  return "<JSON>";
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---- reading ----

TEST(JsonRead, AcceptsRfc8259AndWritesCompactSorted) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {R"({"b":1.50,"a":-0,"_":1e2})", R"({"_":1e2,"a":-0,"b":1.50})"},
      {" \t\r\n[ 1 , 2.0 , -3e-2 , 4E+5 , 0.0 ] \n", "[1,2.0,-3e-2,4E+5,0.0]"},
      {"true", "true"},
      {"null", "null"},
      {"\"\"", "\"\""},
      {"{}", "{}"},
      {"[]", "[]"},
      {"1e-400", "1e-400"},  // underflow is a (tiny) number, not an overflow
      {"12345678901234567890123", "12345678901234567890123"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {R"("\ud83d\ude00 \u00e9 \/ \u0000")", "\"\xF0\x9F\x98\x80 \xC3\xA9 / \\u0000\""},
      {"\"\xE2\x82\xAC\xF4\x8F\xBF\xBF\"", "\"\xE2\x82\xAC\xF4\x8F\xBF\xBF\""},  // U+20AC, U+10FFFF
      // Sorted by name bytes at every depth: upper case before lower, prefix first, non-ASCII last.
      {R"({"z":{"y":[{"b":1,"a":2}],"x":0},"\u00e9":1,"a":{"aa":1,"a":2,"B":3}})",
       "{\"a\":{\"B\":3,\"a\":2,\"aa\":1},\"z\":{\"x\":0,\"y\":[{\"a\":2,\"b\":1}]},\"\xC3\xA9\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_of(c.in), c.out) << c.in;
}

TEST(JsonRead, RefusesWhatIsNotJson) {
  static const std::string many_nines(400, '9');
  struct Case {
    std::string_view in, reason;
  } cases[] = {
      {"", "empty document"},
      {" \n ", "empty document"},
      {"1 2", "trailing text after the value"},
      {"{} x", "trailing text after the value"},
      {std::string_view("1\0x", 3), "trailing text after the value"},
      {std::string_view("[1]\0", 4), "trailing text after the value"},
      {std::string_view("\"a\0\"", 4), "unterminated string"},
      {"// c\n1", "invalid value"},
      {"[1 /* c */]", "missing comma or ']' in array"},
      {"[1,]", "invalid value"},
      {R"({"a":1,})", "missing member name"},
      {"{'a':1}", "missing member name"},
      {R"({"a" 1})", "missing colon after member name"},
      {"[NaN]", "invalid value"},
      {"Infinity", "invalid value"},
      {"-Infinity", "invalid value"},
      {"01", "trailing text after the value"},
      {"[-01]", "missing comma or ']' in array"},
      {"1.", "missing digits after the decimal point"},
      {".5", "invalid value"},
      {"1e", "missing digits in the exponent"},
      {"+1", "invalid value"},
      {"0x10", "trailing text after the value"},
      {"1e400", "number overflows a double"},
      {"-1e400", "number overflows a double"},
      {"10e308", "number overflows a double"},
      {"1.7976931348623159e308", "number overflows a double"},
      {many_nines, "number overflows a double"},
      {R"("\ud800")", "lone surrogate in \\u escape"},
      {R"("\udbff x")", "lone surrogate in \\u escape"},
      {R"("\ud800\u0041")", "lone surrogate in \\u escape"},
      {R"("\ud800\ud800")", "lone surrogate in \\u escape"},
      {R"("\udc00")", "lone surrogate in \\u escape"},
      {R"("\udfff\ud800")", "lone surrogate in \\u escape"},
      {R"({"\udc00":1})", "lone surrogate in \\u escape"},
      {R"("\u12")", "invalid \\u escape"},
      {R"("\x")", "invalid escape or control character in string"},
      {"\"a\tb\"", "invalid escape or control character in string"},
      {"\"\xFF\"", "invalid UTF-8"},
      {"\"\xC3\"", "invalid UTF-8"},
      {"\"\xC0\x80\"", "invalid UTF-8"},          // overlong
      {"\"\xED\xA0\x80\"", "invalid UTF-8"},      // surrogate written raw
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8"},  // past U+10FFFF
      // The text ends inside a sequence: nothing past its end is read.
      {"\"\xE8", "invalid UTF-8"},
      {"[\"\xF0\x90", "invalid UTF-8"},
      {"{\"\xF4", "invalid UTF-8"},
      {"\"abc", "unterminated string"},
      {"tru", "invalid value"},
      {"[1,2", "missing comma or ']' in array"},
      {"\xEF\xBB\xBF{}", "byte order mark"},
  };
  // A depth limit too deep to read by recursion switches to the reader that nests on the heap; it refuses the
  // same texts for the same reason at the same offset.
  const json::ParseOptions deep{.max_depth = 100000};
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of(c.in), c.reason) << c.in;
    EXPECT_EQ(error_of(c.in, deep), error_of(c.in)) << c.in;
  }
}

// Without an exponent only a text of 309 or more digits can pass a double's maximum (about 1.8e308).
TEST(JsonRead, LongIntegersAtTheDoubleLimit) {
  const std::string nines_308(308, '9'), nines_309(309, '9');
  const std::string ten_to_308 = "1" + std::string(308, '0');
  for (const std::string& in : {nines_308, "-" + nines_308, ten_to_308, "-" + ten_to_308, ten_to_308 + ".5"}) {
    EXPECT_EQ(compact_of(in), in) << in.size();
  }
  for (const std::string& in : {nines_309, "-" + nines_309, "[" + nines_309 + ".0]"}) {
    EXPECT_EQ(reason_of(in), "number overflows a double") << in.size();
  }
}

TEST(JsonRead, ErrorOffsetPointsAtTheFault) {
  auto r = json::parse_detailed(R"({"a":[1,2,]})");
  ASSERT_TRUE(std::holds_alternative<json::ParseError>(r));
  EXPECT_EQ(std::get<json::ParseError>(r).offset, 10u);
  auto bom = json::parse_detailed("\xEF\xBB\xBF[x]", {.allow_bom = true});
  ASSERT_TRUE(std::holds_alternative<json::ParseError>(bom));
  EXPECT_EQ(std::get<json::ParseError>(bom).offset, 4u);  // counted from the first byte of the text
}

TEST(JsonRead, ByteOrderMarkOnlyWhenAllowed) {
  const json::ParseOptions allow{.allow_bom = true};
  EXPECT_EQ(compact_of("\xEF\xBB\xBF{\"a\":1}"), "<not JSON>");
  EXPECT_EQ(compact_of("\xEF\xBB\xBF{\"a\":1}", allow), "{\"a\":1}");
  EXPECT_EQ(compact_of("{\"a\":1}", allow), "{\"a\":1}");
  EXPECT_EQ(reason_of("\xEF\xBB\xBF\xEF\xBB\xBF{}", allow), "invalid value");  // only one mark
  EXPECT_EQ(reason_of(" \xEF\xBB\xBF{}", allow), "invalid value");             // only at the start
}

TEST(JsonRead, DepthLimit) {
  EXPECT_TRUE(json::parse(nested_arrays(json::kDefaultMaxDepth)));
  EXPECT_EQ(reason_of(nested_arrays(json::kDefaultMaxDepth + 1)), "nesting deeper than the limit");
  // Objects and arrays count alike; scalars add no depth.
  const json::ParseOptions two{.max_depth = 2};
  EXPECT_TRUE(json::parse(R"({"a":[1,"x",null]})", two));
  EXPECT_EQ(reason_of(R"({"a":[{}]})", two), "nesting deeper than the limit");
  EXPECT_EQ(reason_of("[[[]]]", two), "nesting deeper than the limit");
  EXPECT_TRUE(json::parse("7", {.max_depth = 0}));
  EXPECT_FALSE(json::parse("[]", {.max_depth = 0}));
  // Far past the limit is refused without exhausting the stack, also under a limit too deep to read by
  // recursion.
  EXPECT_EQ(reason_of(nested_arrays(200000)), "nesting deeper than the limit");
  const json::ParseOptions deep{.max_depth = 3000};
  EXPECT_TRUE(json::parse(nested_arrays(3000), deep));
  EXPECT_EQ(error_of(nested_arrays(3001), deep), "nesting deeper than the limit at 3000");
  EXPECT_EQ(error_of(nested_arrays(200000), deep), "nesting deeper than the limit at 3000");
}

TEST(JsonRead, DuplicateNamesKeepTheLastValueAndAreReported) {
  auto r = json::parse_detailed(R"({"a":1,"b":{"x":1,"x":[2],"x":3},"a":{"k":true},"c":[{"a":0,"a":1}]})");
  ASSERT_TRUE(std::holds_alternative<json::ParseResult>(r));
  const auto& pr = std::get<json::ParseResult>(r);
  EXPECT_EQ(json::write_compact(pr.value), R"({"a":{"k":true},"b":{"x":3},"c":[{"a":1}]})");
  EXPECT_EQ(pr.duplicate_names, (std::vector<std::string>{"x", "x", "a", "a"}));
  // Reported in document order even where an inner object closes after its enclosing object's repeat.
  auto order = json::parse_detailed(R"({"m":1,"m":2,"n":{"z":0,"b":1,"z":2,"b":3},"a":0,"m":3})");
  ASSERT_TRUE(std::holds_alternative<json::ParseResult>(order));
  EXPECT_EQ(json::write_compact(std::get<json::ParseResult>(order).value), R"({"a":0,"m":3,"n":{"b":3,"z":2}})");
  EXPECT_EQ(std::get<json::ParseResult>(order).duplicate_names, (std::vector<std::string>{"m", "z", "b", "m"}));
  // A later null or scalar replaces what was there, an object or array included.
  EXPECT_EQ(json::write_compact(*json::parse(R"({"a":1,"a":null,"b":{"k":[1]},"b":false,"c":[{}],"c":"s"})")),
            R"({"a":null,"b":false,"c":"s"})");
  // The same name in different objects is no duplicate.
  auto ok = json::parse_detailed(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})");
  EXPECT_TRUE(std::get<json::ParseResult>(ok).duplicate_names.empty());
}

// Texts of containers of a given size, sorted as the writer writes them: an array of its indexes; an object
// of names k0000, k0001 ... whose values are `inner`, or every seventh `inner` and the rest texts.
std::string array_of(int n) {
  std::string t = "[";
  for (int i = 0; i < n; ++i) t += (i ? "," : "") + std::to_string(i);
  return t + "]";
}
std::string object_of(int n, const std::string& inner, bool every_seventh = true) {
  std::string t = "{";
  for (int i = 0; i < n; ++i) {
    char name[16];  // "k" and the digits of any int
    std::snprintf(name, sizeof name, "k%04d", i);
    const bool inner_here = !every_seventh || i % 7 == 0;
    t += std::string(i ? "," : "") + "\"" + name + "\":" + (inner_here ? inner : "\"text " + std::string(name) + "\"");
  }
  return t + "}";
}

TEST(JsonRead, ContainersOfEveryShapeAtOneDepthReadBack) {
  // Large and small containers side by side at one depth, in both orders, nested in each other.
  const std::string text = "[" + array_of(600) + "," + array_of(0) + "," + array_of(1) + "," + object_of(300, array_of(3)) +
                           ",{}," + object_of(2, object_of(400, "null")) + "," + array_of(300) + "]";
  const auto v = json::parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::write_compact(*v), text);
  // A document refused half way leaves nothing behind for the next one.
  EXPECT_FALSE(json::parse("[[1,2],{\"b\":[3,{\"a\":"));
  EXPECT_EQ(json::write_compact(*json::parse(R"([[1,2],{"b":[3,{"a":4}],"a":0}])")), R"([[1,2],{"a":0,"b":[3,{"a":4}]}])");
}

TEST(JsonRead, DocumentsOfOtherShapesReadOneAfterAnother) {
  // Each document is sized from the one read before it on the thread: whatever that one was, the next reads
  // back byte for byte, and a refused one in between changes nothing.
  const auto numbers = array_of;
  const auto record = [](int n, const std::string& inner) { return object_of(n, inner, false); };
  const std::string large = "[" + numbers(900) + "," + record(700, numbers(2)) + "," + record(3, "{}") + "]";
  const std::string small = "[" + numbers(1) + "," + record(2, numbers(40)) + "," + record(800, "[]") + "]";
  const std::string deep = "[[" + numbers(5) + "," + record(1, record(2, numbers(3))) + "]," + record(1, "[[],[[]]]") + "]";
  std::string many_text = "[";  // more containers than the sizes kept of one document
  for (int i = 0; i < 5000; ++i) many_text += (i ? "," : "") + numbers(i % 3);
  many_text += "]";
  const std::string& many = many_text;
  // Deeper than the places sizes are kept for.
  const std::string nested = std::string(100, '[') + array_of(3) + "," + object_of(40, "[]") + std::string(100, ']');
  for (const std::string* text : {&large, &small, &deep, &large, &many, &small, &nested, &many, &nested, &large}) {
    const auto v = json::parse(*text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::write_compact(*v), *text);
    EXPECT_FALSE(json::parse(text->substr(0, text->size() / 2)));
  }
}

TEST(JsonRead, SurrogatesAndExponentsAreFoundAtEveryPlace) {
  // Strings and numbers are scanned several bytes at a time: what they hold is found at every place of every
  // length, up to well past one scan's width.
  for (std::size_t length = 0; length <= 20; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string before(at, 'a');
      const std::string after(length - at, 'b');
      SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at));
      EXPECT_EQ(reason_of("[\"" + before + "\\udc00" + after + "\"]"), "lone surrogate in \\u escape");
      EXPECT_EQ(reason_of("{\"" + before + "\\udfff" + after + "\":0}"), "lone surrogate in \\u escape");
      // U+D7FF is ED 9F BF: its first byte is a surrogate's, and it is text like any other.
      EXPECT_EQ(compact_of("[\"" + before + "\\ud7ff" + after + "\"]"), "[\"" + before + "\xED\x9F\xBF" + after + "\"]");
      // A number too large for a double, its exponent at any place.
      const std::string digits = "1" + std::string(at, '0') + (at < length ? "." + std::string(length - at, '0') : "");
      EXPECT_EQ(reason_of(digits + "e400"), "number overflows a double");
      EXPECT_EQ(reason_of(digits + "E+400"), "number overflows a double");
      EXPECT_EQ(compact_of(digits + "e1"), digits + "e1");
    }
  }
}

// ---- objects ----

std::string names_of(const json::Object& o) {
  std::string names;
  for (const auto& [name, value] : o) names += name + "=" + json::write_compact(value) + ";";
  return names;
}

// ---- container blocks ----

// Dropped by the thread's own end, with the blocks it keeps.
thread_local std::optional<Value> held_to_thread_exit;

TEST(JsonBlocks, ValuesMayBeDroppedOnAnotherThreadAndAtThreadExit) {
  const std::string text = "[" + array_of(50) + "," + object_of(40, array_of(3)) + "]";
  std::optional<Value> made;
  std::thread([&] {
    made = json::parse(text);
    held_to_thread_exit = json::parse(text);
  }).join();
  ASSERT_TRUE(made.has_value());
  const std::size_t before = json::detail::kept_block_bytes();
  made.reset();  // its blocks are kept here now
  EXPECT_GE(json::detail::kept_block_bytes(), before);
  EXPECT_EQ(json::write_compact(*json::parse(text)), text);
}

TEST(JsonBlocks, AThreadKeepsABoundedAmount) {
  // Many containers of every size up to far past the largest kept block, dropped twice over.
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) text += (i ? "," : "") + array_of(i % 97) + "," + object_of(i % 13, "1");
  text += "," + array_of(20000) + "," + object_of(3000, "[]") + "]";
  for (int round = 0; round < 2; ++round) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value());
    v.reset();
    EXPECT_LE(json::detail::kept_block_bytes(), std::size_t{512} << 10);
  }
}

TEST(JsonObject, KeepsNamesSortedAndOnce) {
  // Built from a list: sorted by name bytes, the first of a repeated name kept (as a map would).
  json::Object o{{"b", Value(true)}, {"B", Value("x")}, {"a", Value::integer(1)}, {"b", Value(false)}};
  EXPECT_EQ(names_of(o), "B=\"x\";a=1;b=true;");
  // Adding keeps the order; try_emplace and emplace leave an existing member, insert_or_assign replaces it.
  EXPECT_TRUE(o.try_emplace("ab", Value::integer(2)).second);
  EXPECT_FALSE(o.try_emplace("ab", Value::integer(3)).second);
  EXPECT_FALSE(o.emplace("b", Value(false)).second);
  EXPECT_FALSE(o.insert_or_assign("a", Value::integer(4)).second);
  EXPECT_TRUE(o.insert({"", Value()}).second);
  o["c"] = Value("new");
  EXPECT_EQ(names_of(o), "=null;B=\"x\";a=4;ab=2;b=true;c=\"new\";");
  EXPECT_TRUE(o.contains(std::string_view("ab")));
  EXPECT_EQ(o.count("zz"), 0u);
  EXPECT_THROW((void)o.at("zz"), std::out_of_range);
  EXPECT_EQ(o.erase("ab"), 1u);
  EXPECT_EQ(o.erase("ab"), 0u);
  auto next = o.erase(o.find("a"));
  EXPECT_EQ(next->first, "b");
  EXPECT_EQ(names_of(o), "=null;B=\"x\";b=true;c=\"new\";");
  // A value taken from the object itself survives the members moving while it is added.
  o.insert_or_assign("d", o.at("c"));
  o.try_emplace("e", o.at("B"));
  o.emplace("2", o.at("b"));
  EXPECT_EQ(names_of(o), "=null;2=true;B=\"x\";b=true;c=\"new\";d=\"new\";e=\"x\";");
  // Equal when the same names hold equal values.
  json::Object same;
  for (auto it = o.rbegin(); it != o.rend(); ++it) same[it->first] = it->second;
  EXPECT_EQ(same, o);
  same["c"] = Value("other");
  EXPECT_NE(same, o);
}

// ---- numbers ----

TEST(JsonNumber, EqualityByFormAndValue) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"1", "1", true},       {"1", "1.0", false},       {"1.50", "1.5", true},   {"1e2", "100", false},
      {"1e2", "100.0", true}, {"1e2", "1E+2", true},     {"0.1e1", "1.0", true},  {"-0", "0", true},
      {"-0.0", "0.0", true},  {"0e5", "0.000", true},    {"0", "0.0", false},     {"-1", "1", false},
      {"1.5", "-1.5", false}, {"2.5e-3", "0.0025", true}, {"120e-1", "12.0", true}, {"10", "100", false},
      // Exact decimal value, not the nearest double.
      {"9007199254740993", "9007199254740992", false},
      {"1.0000000000000000001", "1.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Number{c.a} == Number{c.b}, c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(Number{c.b} == Number{c.a}, c.equal) << c.b << " vs " << c.a;
  }
  // Values compare numbers the same way inside containers.
  EXPECT_NE(*json::parse(R"({"lang":1})"), *json::parse(R"({"lang":1.0})"));
  EXPECT_EQ(*json::parse(R"([{"x":1.50}])"), *json::parse(R"([ { "x" : 1.5 } ])"));
}

TEST(JsonNumber, Accessors) {
  struct Case {
    const char* text;
    bool integer_form;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
    double d;
  } cases[] = {
      {"0", true, 0, 0, 0.0},
      {"-0", true, std::nullopt, 0, -0.0},
      {"42", true, 42, 42, 42.0},
      {"-7", true, std::nullopt, -7, -7.0},
      {"1.0", false, std::nullopt, std::nullopt, 1.0},
      {"1e2", false, std::nullopt, std::nullopt, 100.0},
      {"18446744073709551615", true, UINT64_MAX, std::nullopt, 18446744073709551615.0},
      {"18446744073709551616", true, std::nullopt, std::nullopt, 18446744073709551616.0},
      {"9223372036854775807", true, INT64_MAX, INT64_MAX, 9223372036854775807.0},
      {"-9223372036854775808", true, std::nullopt, INT64_MIN, -9223372036854775808.0},
      {"-9223372036854775809", true, std::nullopt, std::nullopt, -9223372036854775809.0},
      {"0.1", false, std::nullopt, std::nullopt, 0.1},
      {"1e-400", false, std::nullopt, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    const Number n{c.text};
    EXPECT_EQ(n.is_integer_form(), c.integer_form) << c.text;
    EXPECT_EQ(n.as_u64(), c.u64) << c.text;
    EXPECT_EQ(n.as_i64(), c.i64) << c.text;
    EXPECT_EQ(n.as_double(), c.d) << c.text;
    EXPECT_EQ(std::signbit(n.as_double()), std::signbit(c.d)) << c.text;
  }
  EXPECT_TRUE(std::signbit(Number{"-1e-400"}.as_double()));
}

TEST(JsonNumber, BuiltNumbersWriteTheirTextAndKeepTheirForm) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},      {-0.0, "-0.0"},         {0.0, "0.0"},       {0.1, "0.1"},
      {1.5, "1.5"},      {100.0, "100.0"},       {1e20, "100000000000000000000.0"},
      {1e21, "1e21"},    {1e-6, "0.000001"},     {1.5e-7, "1.5e-7"}, {123456.789, "123456.789"},
      {-2.5e300, "-2.5e300"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    const Value v = Value::real(c.d);
    ASSERT_TRUE(v.is_number());
    EXPECT_EQ(v.as_number()->text, c.text);
    EXPECT_FALSE(v.as_number()->is_integer_form()) << c.text;
    EXPECT_EQ(json::parse(c.text)->as_number()->as_double(), c.d) << c.text;  // round trip
  }
  EXPECT_TRUE(Value::real(std::nan("")).is_null());
  EXPECT_TRUE(Value::real(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(Value::integer(INT64_MIN).as_number()->text, "-9223372036854775808");
  EXPECT_EQ(Value::unsigned_integer(UINT64_MAX).as_number()->text, "18446744073709551615");
  EXPECT_EQ(Value::integer(3), *json::parse("3"));
  EXPECT_NE(Value::integer(1), Value::real(1.0));
  // A C++ number never turns into a JSON bool by accident.
  static_assert(!std::is_constructible_v<Value, int>);
  static_assert(!std::is_constructible_v<Value, double>);
  static_assert(std::is_constructible_v<Value, bool>);
}

TEST(JsonNumber, WritersRefuseTextThatIsNoNumber) {
  for (const char* bad : {"", "1.", "01", "NaN", "1,2", "1 ", "\"x\""}) {
    EXPECT_THROW(json::write_compact(Value(Number{bad})), base::FatalError) << bad;
    json::Writer w;
    EXPECT_THROW(w.number(Number{bad}), base::FatalError) << bad;
  }
}

// ---- writing ----

TEST(JsonWrite, Escaping) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string_view("\0\x01\x1f\x0b", 4), "\"\\u0000\\u0001\\u001f\\u000b\""},
      {"/ \x7f", "\"/ \x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"<\xE2\x80\xA8>", "\"<\xE2\x80\xA8>\""},  // U+2028 raw as well
      // Bytes that are not UTF-8 become U+FFFD, so the text reads back.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::quote(c.in), c.out);
    EXPECT_TRUE(json::parse(json::quote(c.in))) << c.out;
  }
  // Names escape the same way.
  Value v = json::Object{{"a\"\n", Value(true)}};
  EXPECT_EQ(json::write_compact(v), R"({"a\"\n":true})");
}

// Plain text goes out in runs of eight bytes and long texts in pieces: a byte that needs escaping at any
// place of a run, and a UTF-8 sequence, an escape or a broken byte where a piece ends, come out as they do
// alone.
TEST(JsonWrite, EscapesAtEveryPlaceOfARunAndAcrossLongTexts) {
  for (std::size_t at = 0; at < 20; ++at) {
    for (const auto& [raw, written] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"\"", "\\\""}, {"\\", "\\\\"}, {"\x1f", "\\u001f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}}) {
      const std::string text = std::string(at, 'a') + std::string(raw) + std::string(9, 'b');
      EXPECT_EQ(json::quote(text), "\"" + std::string(at, 'a') + std::string(written) + std::string(9, 'b') + "\"")
          << at << " " << written;
    }
  }
  for (std::size_t before = 4090; before < 4100; ++before) {
    const std::string text = std::string(before, 'a') + "\xE2\x82\xAC\n\xF0\x9F\x98" + std::string(5000, 'b') + "\x01";
    const std::string expected = "\"" + std::string(before, 'a') + "\xE2\x82\xAC\\n\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" +
                                 std::string(5000, 'b') + "\\u0001\"";
    EXPECT_EQ(json::quote(text), expected) << before;
    EXPECT_EQ(json::write_compact(json::Object{{text, Value(text)}}), "{" + expected + ":" + expected + "}") << before;
  }
}

TEST(JsonWrite, PrettyForm) {
  auto v = json::parse(R"({"b":[1,{"y":null,"x":[]}],"a":{},"c":"s","d":[[]]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_pretty(*v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": [],\n"
            "      \"y\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": \"s\",\n"
            "  \"d\": [\n"
            "    []\n"
            "  ]\n"
            "}");
  EXPECT_EQ(json::write_pretty(Value(Number{"1.50"})), "1.50");
  EXPECT_EQ(json::write_pretty(json::Array{}), "[]");
  EXPECT_EQ(*json::parse(json::write_pretty(*v)), *v);
}

TEST(JsonWrite, StreamingWriterKeepsFieldOrder) {
  json::Writer w;
  w.begin_object()
      .key("z").integer(-5)
      .key("a").begin_array().unsigned_integer(UINT64_MAX).boolean(false).null().end_array()
      .key("m").begin_object().end_object()
      .key("n").number(Number{"1.50"})
      .key("v").value(*json::parse(R"({"b":1,"a":[2]})"))
      .key("s").string("q\"/\x01")
      .end_object();
  EXPECT_EQ(w.str(), R"({"z":-5,"a":[18446744073709551615,false,null],"m":{},"n":1.50,"v":{"a":[2],"b":1},"s":"q\"/\u0001"})");
  json::Writer arr;
  arr.begin_array().begin_array().end_array().begin_object().key("k").integer(1).end_object().string("x").end_array();
  EXPECT_EQ(arr.take(), R"([[],{"k":1},"x"])");
}

// ---- the jsoncheck tool ----

class JsonCheckTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("jsoncheck-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, std::string_view content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  struct Run {
    int code;
    std::string out, err;
  };
  Run run(const std::string& args) {
    const auto out = dir_ / "stdout", err = dir_ / "stderr";
    const std::string cmd = std::string(YIB_BINARY_DIR) + "/jsoncheck " + args + " >'" + out.string() + "' 2>'" +
                            err.string() + "'";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  std::filesystem::path dir_;
};

TEST_F(JsonCheckTool, PrintsCompactFormOrTheReason) {
  auto good = run("'" + write("good.json", "{\"b\":1.50,\"a\":-0,\"_\":1e2}\n") + "'");
  EXPECT_EQ(good.code, 0);
  EXPECT_EQ(good.out, "{\"_\":1e2,\"a\":-0,\"b\":1.50}\n");

  auto bad = run("'" + write("bad.json", "[1,2,]") + "'");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("invalid value"), std::string::npos) << bad.err;

  const std::string bom = write("bom.json", "\xEF\xBB\xBF[1]");
  auto refused = run("'" + bom + "'");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("byte order mark"), std::string::npos) << refused.err;
  auto allowed = run("--allow-bom '" + bom + "'");
  EXPECT_EQ(allowed.code, 0);
  EXPECT_EQ(allowed.out, "[1]\n");
}

TEST_F(JsonCheckTool, UsageAndReadErrorsExitTwo) {
  EXPECT_EQ(run("").code, 2);
  EXPECT_EQ(run("--bogus x").code, 2);
  EXPECT_EQ(run("a b").code, 2);
  EXPECT_EQ(run("'" + (dir_ / "missing.json").string() + "'").code, 2);
}

}  // namespace
