#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace {

using namespace std::string_literals;
namespace text = base::text;

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x90\x9F", "plain \xC3\xA9 \xF0\x9F\x90\x9F"},  // valid passes unchanged
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                                      // byte that never starts one
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                // overlong: two subparts
      {"\xE2\x82", "\xEF\xBF\xBD"},                                            // truncated: one subpart
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                // encoded surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x90", "\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                // lone continuations
      {"nul\0x"s, "nul\0x"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.out) << text::hex_lower(c.in);
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << text::hex_lower(c.in);
  }
}

TEST(Utf16, RoundTripsAndRefusesLoneSurrogates) {
  const std::string s = "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x90\x9F";  // 1, 2, 3 and 4 byte forms
  const std::u16string w = text::utf8_to_utf16(s);
  EXPECT_EQ(w, u"A\u00e9\u4e2d\U0001F41F");
  EXPECT_EQ(text::utf16_to_utf8(w), s);

  const std::u16string lone_high = u"a"s + char16_t(0xD83D) + u"b";
  const std::u16string lone_low = u"a"s + char16_t(0xDC1F);
  const std::u16string reversed = u""s + char16_t(0xDC1F) + char16_t(0xD83D);
  for (const auto& bad : {lone_high, lone_low, reversed}) {
    EXPECT_EQ(text::utf16_to_utf8(bad), std::nullopt);
  }
  EXPECT_EQ(text::utf16_to_utf8_lossy(lone_high), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::utf16_to_utf8_lossy(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(text::utf8_to_utf16("x\xFFy"), u"x\uFFFDy");
}

TEST(DebugQuoted, NoTextBreaksItsLine) {
  EXPECT_EQ(text::debug_quoted(""), "\"\"");
  EXPECT_EQ(text::debug_quoted(R"(C:\Users\a "b")"), R"("C:\\Users\\a \"b\"")");
  EXPECT_EQ(text::debug_quoted("a\nb\rc\td"), R"("a\nb\rc\td")");
  EXPECT_EQ(text::debug_quoted("\x01\x1b\x7f\0"s), R"("\u{1}\u{1b}\u{7f}\u{0}")");
  EXPECT_EQ(text::debug_quoted("\xE4\xB8\xAD"), "\"\xE4\xB8\xAD\"");
}

// Outside text in a log line: one line of valid text, within its bound, and a second pass changes nothing.
TEST(LogEscape, OneBoundedLineOfValidText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain 鱼 text", "plain 鱼 text"},
      {"a\nb\r\n[1] c", "a b\\r [1] c"},
      {std::string("x\0y\x1b[2J\x7f", 8), "x\\u0000y\\u001b[2J\\u007f"},
      {"sep\u2028par\u2029nel\u0085", "sep\\u2028par\\u2029nel\\u0085"},
      {"bad \xff\xc3 end", "bad \\xff\\xc3 end"},
      {"quote \" and \\ stay", "quote \" and \\ stay"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::text::log_escape(c.in), c.out) << c.in;
    EXPECT_EQ(base::text::log_escape(c.out), c.out) << c.out;
  }
  // Cut within the bound, never inside a character, with the count of what was left out.
  const std::string fish = std::string(90, 'a') + "鱼鱼鱼鱼鱼鱼鱼鱼鱼鱼";
  const std::string cut = base::text::log_escape(fish, 100);
  EXPECT_LE(cut.size(), 100u);
  EXPECT_EQ(cut, std::string(68, 'a') + "\u2026[cut " + std::to_string(fish.size() - 68) + " bytes]");
  EXPECT_EQ(base::text::log_escape(cut, 100), cut);
  EXPECT_EQ(base::text::log_escape(std::string(100, 'a'), 100), std::string(100, 'a'));
  const std::string controls(5000, '\x01');
  const std::string escaped = base::text::log_escape(controls, 1000);
  EXPECT_LE(escaped.size(), 1000u);
  EXPECT_TRUE(escaped.starts_with("\\u0001\\u0001"));
}

TEST(JsStringLiteral, EscapesAsJsonPlusLineSeparators) {
  EXPECT_EQ(text::js_string_literal(""), "\"\"");
  EXPECT_EQ(text::js_string_literal("a\"b\\c/d"), R"("a\"b\\c/d")");
  EXPECT_EQ(text::js_string_literal("\b\t\n\f\r\x01\x1f\x7f"), R"("\b\t\n\f\r\u0001\u001f)" "\x7f\"");
  EXPECT_EQ(text::js_string_literal("\0"s), R"("\u0000")");
  // U+2028 and U+2029 end a line in older script engines; other non-ASCII stays raw.
  EXPECT_EQ(text::js_string_literal("x\xE2\x80\xA8y\xE2\x80\xA9z\xE4\xB8\xAD"), R"("x\u2028y\u2029z)" "\xE4\xB8\xAD\"");
  EXPECT_EQ(text::js_string_literal("</script>"), R"("</script>")");
  EXPECT_EQ(text::js_string_literal("a\xFF"), "\"a\xEF\xBF\xBD\"");
  // Apart from the line separators, a page literal is the document form of the same text.
  std::string sample;
  for (int c = 0; c < 0x80; ++c) sample.push_back(static_cast<char>(c));
  sample += "\xC3\xA9\xFF\xE4\xB8\xAD\xED\xA0\x80";
  EXPECT_EQ(text::js_string_literal(sample), json::quote(sample));
}

TEST(TrimWs, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {" \t\r\n\v\fabc \n", "abc"},
      {"\xE3\x80\x80zh\xE3\x80\x80", "zh"},                        // U+3000 ideographic space
      {"\xC2\xA0\xC2\x85x\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+00A0 U+0085 U+200A U+202F U+205F
      {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},                // U+1680 U+2028 U+2029
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                            // nor is the BOM
      {" a b ", "a b"},
      {" \xFF ", "\xFF"},                                          // invalid bytes stop the trim
      {" \x80", "\x80"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim_ws(c.in), c.out) << text::hex_lower(c.in);
}

TEST(CutChars, NeverSplitsACharacter) {
  const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x90\x9F" "b";  // a é 中 🐟 b
  EXPECT_EQ(text::count_chars(s), 5u);
  EXPECT_EQ(text::cut_chars(s, 0), "");
  EXPECT_EQ(text::cut_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(text::cut_chars(s, 4), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x90\x9F");
  EXPECT_EQ(text::cut_chars(s, 5), s);
  EXPECT_EQ(text::cut_chars(s, 100), s);
  // A truncated sequence at the end counts as one character and is kept whole.
  EXPECT_EQ(text::cut_chars("x\xE4\xB8", 2), "x\xE4\xB8");
  EXPECT_EQ(text::count_chars("x\xE4\xB8"), 2u);
}

TEST(AsciiHelpers, HexAndCase) {
  EXPECT_EQ(text::hex_lower("\x00\x7f\x80\xff"s), "007f80ff");
  EXPECT_EQ(text::ascii_lower("AbC-\xC3\x89Z"), "abc-\xC3\x89z");  // É untouched
  EXPECT_TRUE(text::iequals_ascii("TRUE", "true"));
  EXPECT_FALSE(text::iequals_ascii("true", "true "));
  EXPECT_FALSE(text::iequals_ascii("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
