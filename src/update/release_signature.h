// Release signatures: the installer a release manifest points at is signed with the release key pair in the
// minisign format (Ed25519; the file itself, or its BLAKE2b-512 digest, signed, plus a signature over the
// trusted comment). The updater checks every downloaded installer here before anything may start it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace update {

// Checks `data` against `signature` under `public_key`. Both texts are as the update settings and the
// manifest carry them: base64 of the minisign public-key file and of the minisign signature file.
// Fails with a short English reason: an unreadable key or signature, a signature made with another key,
// or a signature (over the data or over the trusted comment) that does not verify.
base::Result<void> verify_release_signature(std::string_view data, std::string_view signature,
                                            std::string_view public_key);

}  // namespace update
