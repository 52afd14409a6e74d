// The installer fixture shared by the update tests: a key pair made for this test run (never a release key)
// and the installer bytes signed with it in the minisign format, the trusted comment naming the release's
// version as release signatures do.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace update_fixture {

constexpr std::string_view kData = "QUILLMERE-INSTALLER-FIXTURE";
constexpr std::string_view kKeyId = "\x08\x07\x06\x05\x04\x03\x02\x01";

struct TestKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::string public_file;  // base64 of the minisign public-key file
};

inline std::string ed25519_sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, 64> sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(sig.data()), len);
}

inline const TestKey& test_key() {
  static const TestKey* key = [] {
    auto* k = new TestKey();
    k->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::array<unsigned char, 32> raw{};
    std::size_t len = raw.size();
    if (k->key) EVP_PKEY_get_raw_public_key(k->key.get(), raw.data(), &len);
    const std::string blob = "Ed" + std::string(kKeyId) + std::string(reinterpret_cast<const char*>(raw.data()), len);
    k->public_file = base::crypto::base64_encode("untrusted comment: minisign public key 0102030405060708\n" +
                                                 base::crypto::base64_encode(blob) + "\n");
    return k;
  }();
  return *key;
}

// base64 of the test key's minisign public-key file, as the update settings carry it.
inline const std::string& pubkey() { return test_key().public_file; }

// base64 of a minisign signature file over `data` ("Ed": the bytes themselves; "ED": their BLAKE2b-512
// digest) with the given trusted comment, as a manifest carries it.
inline std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = false) {
  EVP_PKEY* key = test_key().key.get();
  std::string message(data);
  if (prehashed) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_blake2b512(), nullptr);
    message.assign(reinterpret_cast<const char*>(digest.data()), n);
  }
  const std::string sig = ed25519_sign(key, message);
  const std::string global = ed25519_sign(key, sig + std::string(trusted_comment));
  const std::string file = "untrusted comment: signature from the test key\n" +
                           base::crypto::base64_encode(std::string(prehashed ? "ED" : "Ed") + std::string(kKeyId) + sig) +
                           "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
                           base::crypto::base64_encode(global) + "\n";
  return base::crypto::base64_encode(file);
}

// The installer fixture signed for the release `version`.
inline std::string sig_for(std::string_view version, bool prehashed = false) {
  return sign(kData, "timestamp:1765700000\tfile:setup.exe\tversion:" + std::string(version), prehashed);
}

}  // namespace update_fixture
