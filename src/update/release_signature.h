// Release signatures: the installer a release manifest points at is signed with the release key pair in the
// minisign format (Ed25519; the file itself, or its BLAKE2b-512 digest, signed, plus a signature over the
// trusted comment, which names the release's version). The updater checks every downloaded installer here before anything may start it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace update {

// Checks `data` against `signature` under `public_key`, for the release `version`. Both texts are as the
// update settings and the manifest carry them: base64 of the minisign public-key file and of the minisign
// signature file. The signed trusted comment names the release: among its tab-separated fields one is
// "version:<version>", exactly the manifest's version, so a genuine installer of another release (an older
// one, say) cannot be served under a newer manifest. Fails with a short English reason: an unreadable key
// or signature, a signature made with another key, a signature (over the data or over the trusted comment)
// that does not verify, or one made for another version or for none.
base::Result<void> verify_release_signature(std::string_view data, std::string_view signature,
                                            std::string_view public_key, std::string_view version);

}  // namespace update
