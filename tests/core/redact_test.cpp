#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/redact.h"

namespace {

struct Case {
  const char* what;
  std::string in;
  std::string out;
};

TEST(RedactText, MasksSignedTokens) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"15 characters stay", "t=eyJabcdefghijkl;", "t=eyJabcdefghijkl;"},
      {"16 characters go", "t=eyJabcdefghijklm;", "t=eyJ***;"},
      {"a web token goes whole, its end stays",
       "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.Sf-l_KxwRJ9 next", "Bearer eyJ*** next"},
      {"starts inside a word, ends at a character outside the class", "xyeyJabcdefghijklmnop+/=rest",
       "xyeyJ***+/=rest"},
      {"a quote ends the run", "\"eyJabcdefghijklmnop\"", "\"eyJ***\""},
      {"two tokens", "eyJ0000000000000000 and eyJ1111111111111111", "eyJ*** and eyJ***"},
      {"case matters", "EYJabcdefghijklmnop eyjabcdefghijklmnop", "EYJabcdefghijklmnop eyjabcdefghijklmnop"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::redact_text(c.in), c.out) << c.what;
}

TEST(RedactText, MasksValuesOfSecretKeys) {
  const std::vector<Case> cases = {
      {"quoted value keeps its quotes", R"({"token":"abc123","x":1})", R"({"token":"***","x":1})"},
      {"blank after the colon is kept", R"({"secret": "s3"})", R"({"secret": "***"})"},
      {"every key, every occurrence", R"([{"code":"1"},{"code":"2","signature":"s","password":"p"}])",
       R"([{"code":"***"},{"code":"***","signature":"***","password":"***"}])"},
      {"a bare value ends where it ends", R"({"code":42, "next":"v","token":true})",
       R"({"code":***, "next":"v","token":***})"},
      {"a key in any letter case", R"({"Token":"abc","PASSWORD":"p","Secret":"s"})",
       R"({"Token":"***","PASSWORD":"***","Secret":"***"})"},
      {"bearer and API keys in any case", R"({"Authorization":"Bearer x","apiKey":"k","ACCESS_TOKEN":"a"})",
       R"({"Authorization":"***","apiKey":"***","ACCESS_TOKEN":"***"})"},
      {"key without quotes stays", "token: abc", "token: abc"},
      {"key inside escaped JSON", R"({"json":"{\"token\":\"abc\",\"n\":1}"})",
       R"({"json":"{\"token\":\"***\",\"n\":1}"})"},
      {"key inside JSON escaped twice", R"("{\\\"secret\\\":\\\"abc\\\"}")", R"("{\\\"secret\\\":\\\"***\\\"}")"},
      {"a longer word is no key", R"({"tokens":"abc"})", R"({"tokens":"abc"})"},
      {"no colon anywhere", R"(say "password" now)", R"(say "password" now)"},
      {"an empty string hides nothing; the next member stays", R"({"secret":"","b":"c"})", R"({"secret":"","b":"c"})"},
      {"no closing quote: to the end", R"(x {"password":"hunter2 and more)", R"(x {"password":"***)"},
      {"word as a value: the next colon's value", R"({"kind":"token","id":"abc"})", R"({"kind":"token","id":"***"})"},
      {"an escaped quote inside a string value is masked with it", R"({"password":"pa\"ss\\\"word","n":1})",
       R"({"password":"***","n":1})"},
      {"a string that starts with escapes", R"({"secret":"\\x\"y\"z","n":1})", R"({"secret":"***","n":1})"},
      {"an escaped backslash before the closing quote", R"({"token":"ab\\","n":"v"})", R"({"token":"***","n":"v"})"},
      {"a value opened by an escaped quote ends at the next one", R"("token": \"abc\" rest)",
       R"("token": \"***\" rest)"},
      {"tabs and line breaks are skipped", "{\"token\":\t\n\"abc\"}", "{\"token\":\t\n\"***\"}"},
      {"other text is copied byte for byte", "{\"note\":\"鱼\",\"password\":\"密码\"} 尾",
       "{\"note\":\"鱼\",\"password\":\"***\"} 尾"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::redact_text(c.in), c.out) << c.what;
}

// A string value goes whole at any depth of escaping: its blanks and its own (more deeply) escaped quotes
// are masked with it, and the mask ends at the closing quote of the value's own depth.
TEST(RedactText, MasksStringValuesWholeAtAnyEscapingDepth) {
  const std::vector<Case> cases = {
      {"depth 0, blanks", R"({"Authorization": "Bearer SECRET", "probe": "x"})",
       R"({"Authorization": "***", "probe": "x"})"},
      {"depth 1, blanks", R"({"json":"{\"Authorization\": \"Bearer SECRET\", \"probe\": \"x\"}"})",
       R"({"json":"{\"Authorization\": \"***\", \"probe\": \"x\"}"})"},
      {"depth 2, blanks", R"({"j":"{\"k\":\"{\\\"token\\\": \\\"a b c\\\", \\\"n\\\": 1}\"}"})",
       R"({"j":"{\"k\":\"{\\\"token\\\": \\\"***\\\", \\\"n\\\": 1}\"}"})"},
      {"depth 3", R"(\\\\\\\"secret\\\\\\\":\\\\\\\"s 1 \\\\\\\" tail)",
       R"(\\\\\\\"secret\\\\\\\":\\\\\\\"***\\\\\\\" tail)"},
      {"depth 1, the value's own escaped quote", R"({"j":"{\"password\":\"pa\\\"ss word\",\"n\":1}"})",
       R"({"j":"{\"password\":\"***\",\"n\":1}"})"},
      {"depth 1, an escaped backslash before the closing quote",
       R"({"j":"{\"token\":\"ab cd\\\\\",\"n\":\"v\"}"})", R"({"j":"{\"token\":\"***\",\"n\":\"v\"}"})"},
      {"depth 1, an escaped line break before the value", R"({"j":"{\"secret\":\n  \"s t\"}"})",
       R"({"j":"{\"secret\":\n  \"***\"}"})"},
      {"depth 1, empty string: the next member stays", R"({"j":"{\"secret\":\"\",\"b\":\"c d\"}"})",
       R"({"j":"{\"secret\":\"\",\"b\":\"c d\"}"})"},
      {"depth 1, unterminated: to the end", R"("{\"token\":\"abc def)", R"("{\"token\":\"***)"},
      {"depth 1, the string around it closes first", R"({"j":"{\"token\":\"abc def"} after)",
       R"({"j":"{\"token\":\"***"} after)"},
      {"depth 1, a bare value stays bounded", R"({"j":"{\"code\": 42, \"probe\": \"x y\"}"})",
       R"({"j":"{\"code\": ***, \"probe\": \"x y\"}"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::redact_text(c.in), c.out) << c.what;
}

// Log text is many records, one a line, and a line cut short may end inside a string: no value reaches past
// its line's end, so every later line comes through; a secret cut at the line's end is masked up to it.
TEST(RedactText, NoValueReachesPastItsLine) {
  const std::vector<Case> cases = {
      {"a string cut open in escaped JSON ends at its line",
       "[1] args={\"json\":\"{\\\"token\\\":\\\"S3C\u2026\n[2] plain one\n[3] plain two\n[4] {\"n\":\"v\"}\n",
       "[1] args={\"json\":\"{\\\"token\\\":\\\"***\n[2] plain one\n[3] plain two\n[4] {\"n\":\"v\"}\n"},
      {"cut at the opening quote: nothing to mask, the next lines stay",
       "{\\\"token\\\":\\\"\n[2] plain\n[3] \"q\"\n", "{\\\"token\\\":\\\"\n[2] plain\n[3] \"q\"\n"},
      {"a plain string cut open, blanks in it", "{\"password\":\"hunter2 and more\n[2] a \"b\" c\n",
       "{\"password\":\"***\n[2] a \"b\" c\n"},
      {"a carriage return before the line feed stays", "{\"token\":\"abc\r\n[2] plain\r\n",
       "{\"token\":\"***\r\n[2] plain\r\n"},
      {"a key that ends a cut line takes no colon of a later line", "{\\\"secret\\\"\u2026\n[2] x: \"v\"\n",
       "{\\\"secret\\\"\u2026\n[2] x: \"v\"\n"},
      {"a colon that ends a line takes no bare value from the next", "{\"code\":\n[2] 42 plain\n",
       "{\"code\":\n[2] 42 plain\n"},
      {"a secret with blanks and escaped quotes stays masked whole, the next line whole",
       "{\"password\":\"pa\\\"ss word\",\"n\":1}\n[2] {\"secret\": \"a \\\" b\"}\n[3] plain\n",
       "{\"password\":\"***\",\"n\":1}\n[2] {\"secret\": \"***\"}\n[3] plain\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::redact_text(c.in), c.out) << c.what;
}

// Addresses lose their user name, password and query, wherever they stand; the rest stays.
TEST(RedactText, MasksUserInfoAndQueryOfAddresses) {
  const std::vector<Case> cases = {
      {"user and password", "url=https://ann:pw@host.example/feed.json next",
       "url=https://***@host.example/feed.json next"},
      {"query up to the fragment", "https://host.example/a?token=x&b=2#top", "https://host.example/a?***#top"},
      {"both, inside JSON", R"({"u":"https://a:b@h/x?k=v","n":1})", R"({"u":"https://***@h/x?***","n":1})"},
      {"inside escaped JSON the escaped quote ends it", R"({"j":"{"u":"https://h/x?k=v"}"})",
       R"({"j":"{"u":"https://h/x?***"}"})"},
      {"an address without either stays", "yib://app/index.html and https://h/x?", "yib://app/index.html and https://h/x?"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::redact_text(c.in), c.out) << c.what;
}

// The key pass sees what the token pass left.
TEST(RedactText, TokenPassRunsFirst) {
  EXPECT_EQ(app::redact_text(R"({"token":"eyJhbGciOiJIUzI1NiJ9.x","n":"eyJshort"})"),
            R"({"token":"***","n":"eyJshort"})");
}

}  // namespace
