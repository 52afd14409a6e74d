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
constexpr std::array<std::string_view, 5> kSecretKeys = {
    "\"code\"", "\"token\"", "\"secret\"", "\"signature\"", "\"password\"",
};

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

bool is_skipped_before_value(char c) { return c == ' ' || c == '"' || c == '\\'; }

// Where a value that starts at `from` ends: the next double quote, a backslash directly before one, or the
// end of the text.
std::size_t value_end(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '"') return i;
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') return i;
  }
  return text.size();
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
  while (i < value && text[i] == ' ') ++i;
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

std::string mask_key_values(std::string_view text, std::string_view key) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = text.find(key, pos);
    if (found == std::string_view::npos) break;
    const std::size_t colon = text.find(':', found + key.size());
    if (colon == std::string_view::npos) break;
    std::size_t value = colon + 1;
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
