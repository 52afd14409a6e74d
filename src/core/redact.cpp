#include "core/redact.h"

#include <array>
#include <cstddef>

namespace app {
namespace {

constexpr std::string_view kTokenStart = "eyJ";
constexpr std::string_view kTokenMask = "eyJ***";
// "eyJ" and at least 13 more: shorter runs are too short to be a signed token's header.
constexpr std::size_t kMinTokenRun = 16;

constexpr std::string_view kValueMask = "***";
constexpr std::array<std::string_view, 5> kSecretKeys = {"code", "token", "secret", "signature", "password"};

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string mask_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, kTokenStart.size()) == kTokenStart) {
      std::size_t end = i + kTokenStart.size();
      while (end < text.size() && is_token_char(text[end])) ++end;
      if (end - i >= kMinTokenRun) {
        out += kTokenMask;
        i = end;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_skipped_before_value(char c) { return is_json_blank(c) || c == '"' || c == '\\'; }

// Where a value that is not an open string ends: the next double quote or a backslash directly before one
// (the end of an escaped string), the end of a bare value (a comma, a closing bracket, a blank), or the end
// of the text. A bare value (a number, true) never takes the members after it along.
std::size_t value_end(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == ',' || c == '}' || c == ']' || is_json_blank(c)) return i;
    if (c == '\\') {
      std::size_t run = i;
      while (run < text.size() && text[run] == '\\') ++run;
      if (run < text.size() && text[run] == '"') return i;
      i = run - 1;
    }
  }
  return text.size();
}

// The next key `word` in its double quotes at or after `from`, also where the JSON is itself inside a JSON
// string (its quotes escaped, once or more): a double quote, the word, any backslashes, a double quote.
// Answers where the key text ends, or npos.
std::size_t find_key(std::string_view text, std::string_view word, std::size_t from, std::size_t& start) {
  for (std::size_t at = text.find(word, from); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at == 0 || text[at - 1] != '"') continue;
    std::size_t end = at + word.size();
    while (end < text.size() && text[end] == '\\') ++end;
    if (end < text.size() && text[end] == '"') {
      start = at - 1;
      return end + 1;
    }
  }
  return std::string_view::npos;
}

// Where a JSON string's contents that start at `from` end: its closing double quote (escapes such as \"
// and \\ stay inside), or the end of the text. Stopping at an escaped quote would leave the rest of a
// secret that holds a quote in clear.
std::size_t string_end(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '"') return i;
    if (text[i] == '\\') ++i;
  }
  return text.size();
}

// True when the skipped run between the colon and the value opened a JSON string that is still open at the
// value: after the blanks comes a double quote, and no unescaped quote closes it before the value. (An
// empty string closes inside the run; then the value is whatever follows, up to the next quote.)
bool inside_open_string(std::string_view text, std::size_t colon, std::size_t value) {
  std::size_t i = colon + 1;
  while (i < value && is_json_blank(text[i])) ++i;
  if (i >= value || text[i] != '"') return false;
  for (++i; i < value; ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped character
    } else if (text[i] == '"') {
      return false;
    }
  }
  return true;
}

std::string mask_key_values(std::string_view text, std::string_view word) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t found = 0;
    const std::size_t key_end = find_key(text, word, pos, found);
    if (key_end == std::string_view::npos) break;
    const std::size_t colon = text.find(':', key_end);
    if (colon == std::string_view::npos) break;
    std::size_t value = colon + 1;
    std::size_t opening = value;
    while (opening < text.size() && is_json_blank(text[opening])) ++opening;
    if (text.substr(opening, 2) == "\"\"") {
      // An empty string hides nothing; what follows it is another member.
      out.append(text.substr(pos, opening + 2 - pos));
      pos = opening + 2;
      continue;
    }
    while (value < text.size() && is_skipped_before_value(text[value])) ++value;
    out.append(text.substr(pos, value - pos));
    out += kValueMask;
    pos = inside_open_string(text, colon, value) ? string_end(text, value) : value_end(text, value);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redact_text(std::string_view text) {
  std::string out = mask_tokens(text);
  for (std::string_view key : kSecretKeys) out = mask_key_values(out, key);
  return out;
}

}  // namespace app
