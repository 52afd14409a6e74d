// Text helpers: UTF-8/UTF-16 conversion, JavaScript string literals for page scripts, Unicode white-space
// trim, cutting to a number of characters, hex and ASCII case. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// UTF-8 to UTF-16. Invalid sequences become U+FFFD (one per maximal ill-formed subpart, as Unicode
// recommends), so any bytes convert.
std::u16string utf8_to_utf16(std::string_view utf8);
// UTF-16 to UTF-8; nullopt when the text holds a lone surrogate (what Windows' wide strings may carry).
std::optional<std::string> utf16_to_utf8(std::u16string_view utf16);
// As above, with each lone surrogate written as U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view utf16);
// The bytes as UTF-8 with each maximal ill-formed subpart replaced by U+FFFD; valid input comes back
// unchanged.
std::string utf8_lossy(std::string_view bytes);
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// A double-quoted JavaScript string literal for a page script. The escaping is JSON's ("\"", "\\",
// \b \t \n \f \r, other control characters as \u00xx in lower-case hex, everything else raw), plus
// U+2028 and U+2029 as \u2028 and \u2029, which older script engines take for line ends. The result is
// also valid JSON. Invalid UTF-8 in the input is written as U+FFFD.
std::string js_string_literal(std::string_view utf8);

// The text's debug form for a log line: in double quotes, with a backslash before a quote or a backslash,
// \n \r \t as such, and other control characters (and DEL) as \u{hex}, so no text can break its line.
std::string debug_quoted(std::string_view text);

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// The text without White_Space characters at both ends. Invalid bytes are not white space and stop the
// trim.
std::string_view trim_ws(std::string_view utf8);

// The first `n` Unicode scalar values of the text; never splits a character. An invalid byte counts as
// one character.
std::string cut_chars(std::string_view utf8, std::size_t n);
// The number of Unicode scalar values, counted as cut_chars counts them.
std::size_t count_chars(std::string_view utf8);

// The one form in which outside text enters a log line: it stays on its line and within a bound whatever
// it holds. A line feed becomes a blank; every other control character, DEL, the C1 controls and U+2028 /
// U+2029 are written escaped (\r, \t, \u00xx, \u2028); each byte that is not valid UTF-8 as \xNN. Past
// `max_bytes` of output the rest is replaced by "…[cut <n> bytes]" (n: the input bytes left out), never
// inside a character. Applying it again to its own output changes nothing within the bound.
inline constexpr std::size_t kLogTextMaxBytes = 16 * 1024;
std::string log_escape(std::string_view text, std::size_t max_bytes = kLogTextMaxBytes);

// Two lower-case hex digits per byte.
std::string hex_lower(std::string_view bytes);
// ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace base::text
