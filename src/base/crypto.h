// Digests, MACs, random bytes and base64: OpenSSL 3 on Linux, BCrypt on Windows (kept out of this header).
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
// Lower-case hex, 64 digits.
std::string sha256_hex(std::string_view data);

// HMAC-SHA256 (RFC 2104); any key length.
Digest hmac_sha256(std::string_view key, std::string_view data);
// Lower-case hex, two digits per byte: the form signatures are stored in.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// `n` bytes from the OS random source (getrandom). Fails with the OS text when the source does.
base::Result<std::string> random_bytes(std::size_t n);

// Standard alphabet ("+", "/"), padded with "=".
std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet only, a length that is a multiple of 4 with "=" padding, no white space,
// and unused bits of the last group zero (so every text has one decoding and one encoding). nullopt else.
std::optional<std::string> base64_decode(std::string_view text);

// Compares without an early exit on the first differing byte. Different lengths are unequal (the
// lengths are not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace base::crypto
