#include "app/core/redact.h"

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

// Where a value that starts at `from` ends: the next double quote, a backslash directly before one (an
// escaped quote inside the value), or the end of the text.
std::size_t value_end(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '"') return i;
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') return i;
  }
  return text.size();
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
    pos = value_end(text, value);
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
