/*
 * Checks the crypto helpers against fixed expected outputs. The helpers are SHA-256 as hex and as
 * raw bytes, HMAC-SHA256, random bytes, Base64 with a strict decoder, and an equality test that
 * also compares lengths. The tests share no state and can run in any order.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace {

using namespace std::string_literals;
namespace crypto = base::crypto;

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw digest's first and last bytes match the first and last hex pairs above, so the array
  // is in the same byte order as the hex text.
  const auto d = crypto::sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

TEST(HmacSha256, Rfc4231Vectors) {
  // Test cases 1, 2 and 6 (a key longer than the block size).
  EXPECT_EQ(crypto::hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(crypto::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The 131-byte key is longer than SHA-256's 64-byte block, which exercises the step that hashes
  // the key first.
  EXPECT_EQ(crypto::hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key is a valid key.
  EXPECT_EQ(crypto::hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(RandomBytes, GivesTheLengthAskedFor) {
  auto a = crypto::random_bytes(32);
  auto b = crypto::random_bytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws being equal is vanishingly unlikely. A length of zero yields an
  // empty string, not a failure.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(crypto::random_bytes(0).value(), "");
}

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  // The inputs cover every remainder of the length mod 3, so every padding form is tested, plus
  // NUL and high bytes; "+/8=" uses the two standard symbol characters.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"s, "//4A"},
      {"\xfb\xff"s, "+/8="},
  };
  for (const auto& [raw, enc] : vectors) {
    EXPECT_EQ(crypto::base64_encode(raw), enc);
    EXPECT_EQ(crypto::base64_decode(enc), raw) << enc;
  }
}

TEST(Base64, DecodeIsStrict) {
  for (const char* bad : {
           "Zg",         // padding missing
           "Zg=",        // padding short
           "Zm9v\n",     // white space
           "Zm 9v",      //
           "Zh==",       // unused bits set: only "Zg==" decodes to "f"
           "Zm9=",       // unused bits set: only "Zm8=" decodes to "fo"
           "Z===",       // too much padding
           "====",       //
           "Zg==Zg==",   // padding in the middle
           "Zm=v",       //
           "Zm9v-_8=",   // URL-safe alphabet
       }) {
    EXPECT_EQ(crypto::base64_decode(bad), std::nullopt) << bad;
  }
  // Valid text followed by NUL bytes is rejected, so the decoder reads the whole string and does
  // not stop at the first NUL.
  EXPECT_EQ(crypto::base64_decode("Zm9v\0\0\0\0"s), std::nullopt);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(crypto::constant_time_equal("", ""));
  EXPECT_TRUE(crypto::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(crypto::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(crypto::constant_time_equal("abc", "abcd"));
  // The strings differ only after an embedded NUL, so the comparison must run over the full
  // length.
  EXPECT_FALSE(crypto::constant_time_equal("a\0b"s, "a\0c"s));
}

}  // namespace
