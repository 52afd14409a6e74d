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
// Matched in any letter case: a key's secret is as secret when a client spells it "Authorization" or
// "APIKEY" as when it spells it in lower case.
constexpr std::array<std::string_view, 8> kSecretKeys = {"code",     "token",        "secret",        "signature",
                                                         "password", "access_token", "authorization", "apikey"};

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
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The next `word` (lower case) at or after `from`, in any letter case.
std::size_t find_ci(std::string_view text, std::string_view word, std::size_t from) {
  if (word.empty() || text.size() < word.size()) return std::string_view::npos;
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    std::size_t k = 0;
    while (k < word.size() && lower_ascii(text[at + k]) == word[k]) ++k;
    if (k == word.size()) return at;
  }
  return std::string_view::npos;
}

std::size_t find_key(std::string_view text, std::string_view word, std::size_t from, std::size_t& start) {
  for (std::size_t at = find_ci(text, word, from); at != std::string_view::npos; at = find_ci(text, word, at + 1)) {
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

// Where a URL written inside text ends: at a blank, a quote, a backslash (an escaped quote of JSON around
// it), an angle bracket or the end.
bool ends_url(char c) { return is_json_blank(c) || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>'; }

// In every "scheme://" address: the user name and password before the host become "***", and so does the
// query (what follows "?" up to a "#" or the address's end).
std::string mask_url_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", pos)) {
    std::size_t i = sep + 3;
    out.append(text.substr(pos, i - pos));
    std::size_t host_end = i;
    while (host_end < text.size() && !ends_url(text[host_end]) && text[host_end] != '/' && text[host_end] != '?' &&
           text[host_end] != '#') {
      ++host_end;
    }
    const std::string_view authority = text.substr(i, host_end - i);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out += kValueMask;
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    i = host_end;
    while (i < text.size() && !ends_url(text[i]) && text[i] != '?' && text[i] != '#') out += text[i++];
    if (i < text.size() && text[i] == '?') {
      out += '?';
      std::size_t end = ++i;
      while (end < text.size() && !ends_url(text[end]) && text[end] != '#') ++end;
      if (end > i) out += kValueMask;
      i = end;
    }
    pos = i;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redact_text(std::string_view text) {
  std::string out = mask_tokens(text);
  for (std::string_view key : kSecretKeys) out = mask_key_values(out, key);
  return mask_url_secrets(out);
}

}  // namespace app
