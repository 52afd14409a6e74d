/*
 * Checks a downloaded installer against a minisign signature. It parses the public key and
 * signature texts, each as base64 or as a raw file, and requires them to carry the same key id. It
 * then verifies Ed25519 over the data, or over its BLAKE2b-512 digest, and then over the signature
 * plus trusted comment. Only after both pass is the comment's version field compared with the
 * expected version.
 */
#include "update/release_signature.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "update/signature_primitives.h"

namespace update {
namespace {

// Key blobs are 2 algorithm bytes, an 8-byte id and a 32-byte key, so 42 bytes. Signature blobs
// are 2 + 8 + 64 = 74 bytes.
constexpr std::size_t kKeyIdLen = 8;
constexpr std::size_t kPublicKeyLen = 32;
constexpr std::size_t kSigLen = 64;

// The lines of a minisign file, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The file a setting or manifest field carries as base64; a raw file is taken as it is.
std::string file_text(std::string_view field) {
  // Base64 decoding is tried first; the field is taken as raw text only when decoding fails.
  if (auto decoded = base::crypto::base64_decode(field)) return *decoded;
  return std::string(field);
}

struct PublicKey {
  std::string key_id;
  std::string key;
};

std::optional<PublicKey> parse_public_key(std::string_view field) {
  const std::string text = file_text(field);
  const auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
  const auto raw = base::crypto::base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + kKeyIdLen + kPublicKeyLen || raw->substr(0, 2) != "Ed") return std::nullopt;
  return PublicKey{raw->substr(2, kKeyIdLen), raw->substr(2 + kKeyIdLen)};
}

struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string sig;
  std::string trusted_comment;
  std::string global_sig;
};

// Needs four lines: the untrusted comment, the signature blob, the trusted comment and the global
// signature. "Ed" marks a signature over the raw data, "ED" one over the BLAKE2b-512 digest.
std::optional<Signature> parse_signature(std::string_view field) {
  const std::string text = file_text(field);
  const auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return std::nullopt;
  }
  const auto raw = base::crypto::base64_decode(lines[1]);
  const auto global = base::crypto::base64_decode(lines[3]);
  if (!raw || raw->size() != 2 + kKeyIdLen + kSigLen || !global || global->size() != kSigLen) return std::nullopt;
  const std::string alg = raw->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::nullopt;
  Signature s;
  s.prehashed = alg == "ED";
  s.key_id = raw->substr(2, kKeyIdLen);
  s.sig = raw->substr(2 + kKeyIdLen);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  s.global_sig = *global;
  return s;
}

// The value of the field "<name>:" among the trusted comment's tab-separated fields; nullopt without one.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
  while (true) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return field.substr(name.size() + 1);
    }
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

}  // namespace

base::Result<void> verify_release_signature(std::string_view data, std::string_view signature,
                                            std::string_view public_key, std::string_view version) {
  const auto key = parse_public_key(public_key);
  if (!key) return base::err(std::string("the update public key is not a minisign public key"));
  const auto sig = parse_signature(signature);
  if (!sig) return base::err(std::string("the release signature is not a minisign signature"));
  // A key-id mismatch is rejected before any cryptographic work is done.
  if (sig->key_id != key->key_id) return base::err(std::string("the release was signed with another key"));
  std::string signed_bytes;
  if (sig->prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return base::err(std::string("BLAKE2b digest failed"));
    signed_bytes = std::move(*digest);
  } else {
    signed_bytes = std::string(data);
  }
  if (!ed25519_verify(key->key, signed_bytes, sig->sig)) {
    return base::err(std::string("the installer's signature does not verify"));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, which ties
  // the comment to this signature.
  if (!ed25519_verify(key->key, sig->sig + sig->trusted_comment, sig->global_sig)) {
    return base::err(std::string("the signature's trusted comment does not verify"));
  }
  // Only now is the comment the signer's own: it must name this very release.
  const auto signed_version = comment_field(sig->trusted_comment, "version");
  if (!signed_version) return base::err(std::string("the release signature names no version"));
  if (*signed_version != version) {
    return base::err("the release signature is for version " + std::string(*signed_version) + ", not " +
                     std::string(version));
  }
  return {};
}

}  // namespace update
