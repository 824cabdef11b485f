/*
 * Reduces a manifest to one canonical text, hashes it and compares the result with the digest
 * unwrapped from the release's signature. The three functions form a chain: verifyManifestBinding
 * calls manifestBindingDigest, which calls canonicalManifestText, and a signed manifest that has
 * no canonical text surfaces as invalid. Both digests are lower-case hex when compared.
 */
#include "LumorelPlugin/crypto/manifest_binding.h"

#include <algorithm>

#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "platform/crypto.h"

namespace lumorel {

std::optional<std::string> canonicalManifestText(const std::vector<ManifestEntry>& manifest) {
  std::vector<std::pair<const std::string*, const std::string*>> lines;
  lines.reserve(manifest.size());
  size_t length = 0;
  for (const ManifestEntry& entry : manifest) {
    if (!entry.file_name || !entry.file_hash) return std::nullopt;
    if (entry.file_name->find('\n') != std::string::npos) return std::nullopt;
    if (entry.file_hash->find_first_of(" \n") != std::string::npos) return std::nullopt;
    lines.emplace_back(&*entry.file_name, &*entry.file_hash);
    // The 2 stands for the space and the line feed: hash "ff" and name "a.js" give "ff a.js" and a
    // line feed, 2 + 4 + 2 = 8 bytes.
    length += entry.file_name->size() + entry.file_hash->size() + 2;
  }
  // Sorting makes the digest independent of the order in which the service lists the files;
  // sorting pointers spares copying the strings.
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return *a.first != *b.first ? *a.first < *b.first : *a.second < *b.second;
  });
  std::string text = "lumorel-manifest 1\n";
  text.reserve(text.size() + length);
  for (const auto& [name, hash] : lines) {
    text += *hash;
    text += ' ';
    text += *name;
    text += '\n';
  }
  return text;
}

std::optional<std::string> manifestBindingDigest(const std::vector<ManifestEntry>& manifest) {
  const std::optional<std::string> text = canonicalManifestText(manifest);
  if (!text) return std::nullopt;
  const crypto::Sha256Digest digest = crypto::sha256(text->data(), text->size());
  return crypto_encoding::hexEncode(digest.data(), digest.size());
}

ManifestBinding verifyManifestBinding(const CryptoCipher& cipher, const std::vector<ManifestEntry>& manifest,
                                      const std::optional<std::string>& signature, const std::string& publicKey) {
  // Tested before the manifest, so an unsigned release reports absent even when its manifest has
  // no canonical text.
  if (!signature || signature->empty()) return ManifestBinding::absent;
  const std::optional<std::string> digest = manifestBindingDigest(manifest);
  if (!digest) return ManifestBinding::invalid;
  try {
    std::string signedDigest = cipher.decryptChecksum(*signature, publicKey);
    std::transform(signedDigest.begin(), signedDigest.end(), signedDigest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return signedDigest == *digest ? ManifestBinding::verified : ManifestBinding::invalid;
  } catch (const std::exception&) {
    return ManifestBinding::invalid;
  }
}

}  // namespace lumorel
