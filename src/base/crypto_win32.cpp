// SHA-256, HMAC-SHA256 and random bytes over Windows CNG (bcrypt.dll).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/fatal.h"

namespace base::crypto {
namespace {

Digest hash(std::string_view key, std::string_view data, bool hmac) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0))) {
    base::fatal("SHA-256 provider failed");
  }
  BCRYPT_HASH_HANDLE h = nullptr;
  // An empty key still needs a non-null pointer to count as a key.
  static UCHAR kEmpty = 0;
  auto* key_ptr = key.empty() ? &kEmpty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  Digest out{};
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(alg, &h, nullptr, 0, hmac ? key_ptr : nullptr,
                                              hmac ? static_cast<ULONG>(key.size()) : 0, 0));
  // Large inputs go in pieces: the call takes a 32-bit length.
  for (std::size_t at = 0; ok && at < data.size();) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, 1u << 30));
    ok = BCRYPT_SUCCESS(::BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at)), n, 0));
    at += n;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0));
  if (h) ::BCryptDestroyHash(h);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) base::fatal(hmac ? "HMAC-SHA256 failed" : "SHA-256 digest failed");
  return out;
}

}  // namespace

Digest sha256(std::string_view data) { return hash({}, data, false); }

Digest hmac_sha256(std::string_view key, std::string_view data) { return hash(key, data, true); }

base::Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t at = 0; at < n;) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n - at, 1u << 30));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + at), chunk,
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return base::err("BCryptGenRandom failed (NTSTATUS 0x" + std::to_string(static_cast<unsigned long>(status)) + ")");
    }
    at += chunk;
  }
  return out;
}

}  // namespace base::crypto
