// Ed25519 verification and BLAKE2b-512 over OpenSSL.
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "update/signature_primitives.h"

namespace update {

bool ed25519_verify(std::string_view key, std::string_view message, std::string_view sig) {
  // The key bytes are handed over as a raw Ed25519 public key. If creation fails, the null pointer
  // makes the function answer false.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest argument stays null and the whole message goes
  // through one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only a return of 1 passes; a bad signature (0) and an error (negative) both answer false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // len receives the digest's real length, and only that many bytes of the buffer are returned.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

}  // namespace update
