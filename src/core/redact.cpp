#include "core/redact.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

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

// The next key `word` in its double quotes at or after `from`, also where the JSON is itself inside a JSON
// string (its quotes escaped, once or more): a double quote, the word, any backslashes, a double quote.
// Answers where the key text ends, or npos.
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

// How deep in escaping a double quote at `quote` stands, from the backslashes directly before it: each level
// of JSON-in-a-string doubles them and adds one, so a run of k peels to a plain quote after as many levels as
// k has trailing one bits (0: ", 1: \", 3: \\\", 7: ...). `run` receives the run's length.
std::size_t quote_depth(std::string_view text, std::size_t quote, std::size_t& run) {
  run = 0;
  while (run < quote && text[quote - run - 1] == '\\') ++run;
  std::size_t depth = 0;
  for (std::size_t k = run; k % 2 == 1; k /= 2) ++depth;
  return depth;
}

// The backslashes of a quote at escaping depth `depth` itself: 2^depth - 1. Deeper than a text can hold
// stands for "more than any run".
std::size_t escape_run(std::size_t depth) {
  return depth >= 8 * sizeof(std::size_t) - 1 ? static_cast<std::size_t>(-1) : (std::size_t{1} << depth) - 1;
}

// Where a line ends whose line feed stands at `feed`: at the carriage return directly before it, when there
// is one after `from`, so the line break stays whole.
std::size_t line_end_before(std::string_view text, std::size_t feed, std::size_t from) {
  return feed > from && text[feed - 1] == '\r' ? feed - 1 : feed;
}

// A JSON string value that opens at `from` (after the blanks that follow the colon): a double quote with
// exactly the backslashes of one escaping depth before it, nothing else. Answers where its contents begin
// and end: up to the next quote of the same depth, quotes of deeper escaping (the value's own escaped
// quotes) and blanks included; a quote of a shallower depth (the string around it closed) or the end of its
// line ends it as well. A log line cut inside a string leaves it open, and the records after it are no part
// of it. The quote's own backslashes stay outside the contents.
struct StringValue {
  std::size_t begin;
  std::size_t end;
};

std::optional<StringValue> string_value_at(std::string_view text, std::size_t from) {
  std::size_t quote = from;
  while (quote < text.size() && text[quote] == '\\') ++quote;
  if (quote >= text.size() || text[quote] != '"') return std::nullopt;
  std::size_t run = 0;
  const std::size_t depth = quote_depth(text, quote, run);
  if (quote - from != run || run != escape_run(depth)) return std::nullopt;
  for (std::size_t i = text.find_first_of("\"\n", quote + 1); i != std::string_view::npos;
       i = text.find_first_of("\"\n", i + 1)) {
    if (text[i] == '\n') return StringValue{quote + 1, line_end_before(text, i, quote + 1)};
    std::size_t close_run = 0;
    const std::size_t close_depth = quote_depth(text, i, close_run);
    if (close_depth <= depth) return StringValue{quote + 1, i - escape_run(close_depth)};
  }
  return StringValue{quote + 1, text.size()};
}

// Blanks between a colon and its value: real ones, and in escaped JSON the escaped line breaks and tabs
// (backslashes, then n, r or t).
std::size_t skip_blanks(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    if (is_json_blank(text[i])) {
      ++i;
      continue;
    }
    std::size_t after = i;
    while (after < text.size() && text[after] == '\\') ++after;
    if (after == i || after >= text.size() || (text[after] != 'n' && text[after] != 'r' && text[after] != 't')) break;
    i = after + 1;
  }
  return i;
}

std::string mask_key_values(std::string_view text, std::string_view word) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;     // copied up to here
  std::size_t search = 0;  // the next key is looked for from here
  while (true) {
    std::size_t found = 0;
    const std::size_t key_end = find_key(text, word, search, found);
    if (key_end == std::string_view::npos) break;
    // The colon stands on the key's line: a key that ends a cut line has lost its value, and the colon of a
    // later line is another record's.
    const std::size_t colon = text.find_first_of(":\n", key_end);
    if (colon == std::string_view::npos) break;
    search = colon;
    if (text[colon] == '\n') continue;
    const std::size_t opening = skip_blanks(text, colon + 1);
    if (const auto string = string_value_at(text, opening)) {
      // The contents go whole, at whatever depth of escaping; an empty string hides nothing. A string may
      // open on a later line than its key (JSON laid out over lines).
      out.append(text.substr(pos, string->begin - pos));
      if (string->end > string->begin) out += kValueMask;
      pos = search = std::max(string->begin, string->end);
      continue;
    }
    std::size_t value = colon + 1;
    while (value < text.size() && is_skipped_before_value(text[value])) ++value;
    // Any other value begins on the colon's line: what starts the next line is that line's own text.
    if (text.substr(colon, value - colon).find('\n') != std::string_view::npos) continue;
    out.append(text.substr(pos, value - pos));
    out += kValueMask;
    pos = search = value_end(text, value);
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
