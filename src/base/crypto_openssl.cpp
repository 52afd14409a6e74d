// SHA-256 and HMAC-SHA256 over OpenSSL, random bytes from getrandom.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/fatal.h"

namespace base::crypto {

Digest sha256(std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  // EVP_Digest fails only on allocation failure or a broken provider set-up.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    base::fatal("SHA-256 digest failed");
  }
  return out;
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  // An empty key still needs a non-null pointer for OpenSSL to take it as a key.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    base::fatal("HMAC-SHA256 failed");
  }
  return out;
}

base::Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      return base::err(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace base::crypto
