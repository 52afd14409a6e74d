/*
 * Converts, checks, trims, cuts and escapes text, all by reading UTF-8 one character at a time
 * through decode_one. decode_one returns either a scalar value or one maximal ill-formed subpart
 * at the front, and always consumes at least one byte, so every loop moves forward. Each caller
 * then handles an invalid subpart its own way: it replaces it with U+FFFD, escapes it, counts it
 * as one character, or stops there. append_utf8 encodes a value back into UTF-8, and no function
 * keeps state between calls.
 */
#include "base/text.h"

#include <cstdint>

namespace base::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding: the value and how many bytes it took.
struct Decoded {
  char32_t cp;      // kInvalid when the bytes are ill-formed
  std::size_t len;  // bytes consumed: the character, or the maximal ill-formed subpart (at least 1)
};
// Above U+10FFFF, so no well-formed sequence can decode to it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// One character at the front of `s` (not empty), by the well-formed byte sequences of Unicode table 3-7.
Decoded decode_one(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  // Only the second byte's range moves. After E0 it starts at A0, which rules out overlong
  // three-byte forms, and after ED it stops at 9F, which rules out surrogates. After F0 it starts
  // at 90, which rules out overlong four-byte forms, and after F4 it stops at 8F, which keeps
  // values at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  // C0 and C1 could only start overlong forms. They, F5..FF and stray continuation bytes go to the
  // final else and are consumed as a single invalid byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  // On a short input or an out-of-range byte, i bytes are consumed: the lead byte plus the
  // continuation bytes that were good. The offending byte is left to start the next decode, so E2
  // 82 41 gives {kInvalid, 2} and then 'A'.
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {kInvalid, i};
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {kInvalid, i};
    // E2 82 AC: cp goes 0x2, then (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // After a full loop i is need + 1, the whole sequence's length.
  return {cp, i};
}

// 0x20AC is below 0x10000, so it takes three bytes: E2, 82, AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, or ends the conversion with false when `strict`.
bool utf16_to_utf8_impl(std::u16string_view in, std::string& out, bool strict) {
  // Each UTF-16 unit gives at least one byte, so this is a lower bound.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    // A high surrogate followed by a low one forms a pair, for example D83D DE00 gives 0x10000 +
    // (0x3D<<10) + 0x200 = U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return false;
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  // Each input byte gives at most one UTF-16 unit.
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const Decoded d = decode_one(utf8);
    utf8.remove_prefix(d.len);
    const char32_t c = d.cp == kInvalid ? kReplacement : d.cp;
    // U+1F600: c - 0x10000 = 0xF600, so 0xF600>>10 = 0x3D gives D83D and 0xF600&0x3FF = 0x200
    // gives DE00.
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  if (!utf16_to_utf8_impl(utf16, out, true)) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view utf16) {
  std::string out;
  utf16_to_utf8_impl(utf16, out, false);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (d.cp == kInvalid) {
      append_utf8(out, kReplacement);
    } else {
      // The original bytes are copied, which leaves valid input byte for byte the same.
      out.append(bytes.substr(0, d.len));
    }
    bytes.remove_prefix(d.len);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // ASCII runs are the common case in documents and logs.
    if (static_cast<unsigned char>(bytes[0]) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const Decoded d = decode_one(bytes);
    if (d.cp == kInvalid) return false;
    bytes.remove_prefix(d.len);
  }
  return true;
}

std::string js_string_literal(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  while (!utf8.empty()) {
    const Decoded d = decode_one(utf8);
    const char32_t c = d.cp;
    // kInvalid matches no case label, so it reaches default.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (c == kInvalid) {
          append_utf8(out, kReplacement);
        } else if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.append(utf8.substr(0, d.len));
        }
    }
    utf8.remove_prefix(d.len);
  }
  out.push_back('"');
  return out;
}

bool is_white_space(char32_t c) {
  // Tab through carriage return (0x09..0x0D) and the space.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  // None of 0x21..0x84 is white space.
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_ws(std::string_view utf8) {
  // Front: decode forward.
  while (!utf8.empty()) {
    const Decoded d = decode_one(utf8);
    if (d.cp == kInvalid || !is_white_space(d.cp)) break;
    utf8.remove_prefix(d.len);
  }
  // Back: step to the start of the last character (at most 3 continuation bytes back), decode it.
  while (!utf8.empty()) {
    std::size_t start = utf8.size() - 1;
    // Steps back over at most three continuation bytes. For "a" E3 80 80 (U+3000), start moves
    // from 3 to 1 and the decode from there takes 3 bytes.
    while (start > 0 && utf8.size() - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Decoded d = decode_one(utf8.substr(start));
    // The decode must end exactly at the end of the text. Otherwise the tail is a broken sequence,
    // which is not white space, and the trim stops.
    if (d.cp == kInvalid || start + d.len != utf8.size() || !is_white_space(d.cp)) break;
    utf8.remove_suffix(d.len);
  }
  return utf8;
}

std::string cut_chars(std::string_view utf8, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < utf8.size(); ++count) {
    // pos < size, so the slice is not empty, and each invalid subpart counts as one character.
    pos += decode_one(utf8.substr(pos)).len;
  }
  return std::string(utf8.substr(0, pos));
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t count = 0;
  while (!utf8.empty()) {
    utf8.remove_prefix(decode_one(utf8).len);
    ++count;
  }
  return count;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string log_escape(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The marker's room is kept within the bound, so a cut line stays within it too (and a second pass
  // leaves it as it is): the last place where the output still leaves that room is where a cut goes.
  constexpr std::size_t kMarkerRoom = 32;
  // With max_bytes 16384, cut_room is 16352. At 32 or less a cut keeps no text at all.
  const std::size_t cut_room = max_bytes > kMarkerRoom ? max_bytes - kMarkerRoom : 0;
  std::string out;
  out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
  std::size_t pos = 0;
  std::size_t cut_out = 0, cut_in = 0;
  while (pos < text.size()) {
    // This runs before each piece is added, so it remembers the last piece boundary (in both
    // output and input) at which the output still fit in cut_room. A cut goes back to that
    // boundary, never into a character.
    if (out.size() <= cut_room) {
      cut_out = out.size();
      cut_in = pos;
    }
    const Decoded d = decode_one(text.substr(pos));
    std::string piece;
    if (d.cp == kInvalid) {
      // Bytes that are not text: each as \xNN, so the line stays valid UTF-8 and shows what came.
      for (std::size_t k = 0; k < d.len; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        piece += "\\x";
        piece += kHex[b >> 4];
        piece += kHex[b & 0xf];
      }
    } else if (d.cp == '\n') {
      // A line feed becomes a blank, so the entry stays on one line.
      piece = " ";
    } else if (d.cp == '\r') {
      piece = "\\r";
    } else if (d.cp == '\t') {
      piece = "\\t";
    } else if (d.cp < 0x20 || (d.cp >= 0x7f && d.cp <= 0x9f) || d.cp == 0x2028 || d.cp == 0x2029) {
      // Other controls, C1 controls (NEL among them) and the Unicode line and paragraph separators, which
      // some viewers break lines at.
      piece = "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) piece += kHex[(d.cp >> shift) & 0xf];
    } else {
      piece.assign(text.substr(pos, d.len));
    }
    // With max_bytes 40 and 100 ASCII bytes, cut_room is 8 and the last recorded boundary is
    // cut_out = cut_in = 8. At pos 40 the next byte would pass 40, so the output goes back to 8
    // bytes and ends with "…[cut 92 bytes]".
    if (out.size() + piece.size() > max_bytes) {
      out.resize(cut_out);
      out += "\u2026[cut ";
      out += std::to_string(text.size() - cut_in);
      out += " bytes]";
      return out;
    }
    out += piece;
    pos += d.len;
  }
  return out;
}

}  // namespace base::text
