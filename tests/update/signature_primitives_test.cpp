// The two primitives under release signatures, with known answers: RFC 8032's Ed25519 vector and values
// OpenSSL gives. The same file runs against OpenSSL on Linux and against libgcrypt in the Windows build (under
// Wine), so both builds accept and refuse the same signatures.
#include "update/signature_primitives.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

struct Vector {
  const char* name;
  std::string_view key;
  std::string_view message;
  std::string_view sig;
};

// RFC 8032 test 2, and a longer message signed by OpenSSL with RFC 8032's first key.
constexpr Vector kSigned[] = {
    {"rfc8032-2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00"
     "d291612bb0c00"},
    {"openssl", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "quillmere release manifest v1",
     "e73218ef0fd6aea4b50b10b162875ece925f08f02193e4575faf057893a0e11740f7ff9b206884817884202bdc0e24b165cf17fcac95bdad3d"
     "46bb6f607f920f"},
};

TEST(SignaturePrimitives, Ed25519AcceptsKnownSignaturesAndRefusesAnyChange) {
  for (const Vector& v : kSigned) {
    SCOPED_TRACE(v.name);
    const std::string key = unhex(v.key);
    const std::string sig = unhex(v.sig);
    const std::string message(v.message);
    EXPECT_TRUE(update::ed25519_verify(key, message, sig));

    std::string flipped_sig = sig;
    flipped_sig[10] ^= 0x01;
    EXPECT_FALSE(update::ed25519_verify(key, message, flipped_sig));
    EXPECT_FALSE(update::ed25519_verify(key, message + "!", sig));
    std::string other_key = key;
    other_key[0] ^= 0x01;
    EXPECT_FALSE(update::ed25519_verify(other_key, message, sig));
    // Wrong lengths are refused, never read past.
    EXPECT_FALSE(update::ed25519_verify(key.substr(0, 31), message, sig));
    EXPECT_FALSE(update::ed25519_verify(key, message, sig.substr(0, 63)));
    EXPECT_FALSE(update::ed25519_verify("", message, ""));
  }
}

TEST(SignaturePrimitives, Blake2b512KnownDigests) {
  const std::pair<std::string_view, std::string_view> digests[] = {
      {"", "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b"
           "755d56f701afe9be2ce"},
      {"abc", "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8d"
              "bf1925ab92386edd4009923"},
      {"quillmere release manifest v1", "b4214668f5a730ee937ad22623e9dc57a2f0e14d1f1bd4499ecb847721689d6c3012418aaeb39c"
                                        "955b5f5eb3b3d97d0facf0a41cfa418a38d4b3ef344c5a8146"},
  };
  for (const auto& [data, digest] : digests) {
    const auto got = update::blake2b512(data);
    ASSERT_TRUE(got) << data;
    EXPECT_EQ(hex(*got), digest) << data;
  }
}

}  // namespace
