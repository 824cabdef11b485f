#pragma once
// How a signed release binds its manifest. The archive's checksum is signed by the publisher, but a
// manifest's per-file hashes would otherwise be protected only when the release is encrypted. The
// publisher therefore signs the manifest too, with the same key and the same scheme as the checksum:
// the PKCS#1 v1.5 type-1 private-key operation over the raw SHA-256 of the manifest's canonical text,
// sent as 512 hex characters in the release's "manifest_signature".
//
// The canonical text covers what decides the installed bytes, each file's name and hash, and leaves
// out the download URLs, which a service may rewrite for its own address:
//   "lumorel-manifest 1\n", then for every entry, sorted by file name and then by hash as bytes,
//   <file_hash> " " <file_name> "\n"
// A hash holds no space or line feed and a name no line feed, so the text splits back one way only.
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/service/manifest_entry.h"

namespace lumorel {

class CryptoCipher;

// The canonical text; absent when an entry lacks its name or hash, or holds what the text cannot carry.
std::optional<std::string> canonicalManifestText(const std::vector<ManifestEntry>& manifest);
// The lower-case hex SHA-256 of the canonical text: the value a release's signature covers.
std::optional<std::string> manifestBindingDigest(const std::vector<ManifestEntry>& manifest);

enum class ManifestBinding {
  verified,  // the signature unwraps with the key to the manifest's digest
  absent,    // the release carries no signature (made before releases bound their manifests)
  invalid,   // a signature that does not unwrap, or names another manifest
};

// Checks a release's manifest signature with the configured public key (PEM, not empty). Never throws;
// the cause of an invalid binding is in the cipher's log.
ManifestBinding verifyManifestBinding(const CryptoCipher& cipher, const std::vector<ManifestEntry>& manifest,
                                      const std::optional<std::string>& signature, const std::string& publicKey);

}  // namespace lumorel
