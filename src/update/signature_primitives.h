// The two primitives a release signature needs, from the platform's crypto library (OpenSSL on Linux,
// libgcrypt on Windows). Only release_signature.cpp uses them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace update {

// Whether `sig` (64 bytes) is an Ed25519 signature of `message` under the 32-byte public key `key`.
bool ed25519_verify(std::string_view key, std::string_view message, std::string_view sig);
// The 64-byte BLAKE2b-512 digest, nullopt when the library fails.
std::optional<std::string> blake2b512(std::string_view data);

}  // namespace update
