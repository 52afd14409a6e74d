// Ed25519 verification and BLAKE2b-512 over libgcrypt.
#include <gcrypt.h>

#include <mutex>

#include "update/signature_primitives.h"

namespace update {
namespace {

// Initializes libgcrypt once per process through call_once, so threads calling either primitive
// agree on one outcome. If the version check fails, ready stays false and both primitives refuse
// from then on. Secure memory is turned off before initialization is declared finished.
bool gcrypt_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
    if (ready) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
  return ready;
}

// Owns one S-expression and releases it when it goes out of scope, so each early return in
// ed25519_verify frees whatever was already built.
struct Sexp {
  gcry_sexp_t p = nullptr;
  ~Sexp() {
    if (p) gcry_sexp_release(p);
  }
};

}  // namespace

bool ed25519_verify(std::string_view key, std::string_view message, std::string_view sig) {
  if (!gcrypt_ready() || key.size() != 32 || sig.size() != 64) return false;
  Sexp pub, signature, data;
  if (gcry_sexp_build(&pub.p, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0) {
    return false;
  }
  // R is the first 32 bytes of the signature and S is the last 32.
  if (gcry_sexp_build(&signature.p, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32,
                      sig.data() + 32) != 0) {
    return false;
  }
  // The message goes in whole, and with the eddsa flag libgcrypt hashes it itself with SHA-512.
  if (gcry_sexp_build(&data.p, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  return gcry_pk_verify(signature.p, data.p, pub.p) == 0;
}

std::optional<std::string> blake2b512(std::string_view data) {
  if (!gcrypt_ready()) return std::nullopt;
  std::string out(64, '\0');
  // gcry_md_hash_buffer reports no status, so once the library is initialized the result is always
  // 64 bytes.
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, out.data(), data.data(), data.size());
  return out;
}

}  // namespace update
