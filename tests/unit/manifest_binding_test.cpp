// The manifest signature: which texts it covers and when a device takes a manifest because of it.
#include <gtest/gtest.h>

#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/manifest_binding.h"
#include "crypto_test_fixtures.h"

namespace lumorel {
namespace {

using S = std::optional<std::string>;

// The URL is left out unless a test passes one, so most entries here show that a manifest can be
// signed and verified without any download address.
ManifestEntry entry(const char* name, const char* hash, S url = std::nullopt) {
  return ManifestEntry{std::string(name), std::string(hash), std::move(url)};
}

// The hex digest is turned back into raw bytes before signing, so the signature covers the bytes
// and not their hex spelling. The digest must be valid hex, because the decoded optional is
// dereferenced unchecked.
std::string signDigest(const test::TestRsaKey& key, const std::string& hexDigest) {
  return crypto_encoding::hexEncode(key.sign(*crypto_encoding::hexDecode(hexDigest)));
}

TEST(ManifestBinding, TheCanonicalTextListsNamesAndHashesInByteOrderAndNothingElse) {
  const std::vector<ManifestEntry> manifest = {entry("index.html.br", "0a77", S("https://a/index.html.br")),
                                               entry("img/logo.png", "c3d0"), entry("Z.js", "ff")};
  // Byte order puts "Z" (0x5A) before "i" (0x69), and "img" before "index" since "m" is below "n".
  // Each line holds the hash, one space and the name.
  EXPECT_EQ(canonicalManifestText(manifest), "lumorel-manifest 1\nff Z.js\nc3d0 img/logo.png\n0a77 index.html.br\n");
  // Another order and other download URLs: the same text, so a service may rewrite its URLs.
  const std::vector<ManifestEntry> moved = {entry("Z.js", "ff", S("https://b/z")), entry("img/logo.png", "c3d0"),
                                            entry("index.html.br", "0a77")};
  EXPECT_EQ(manifestBindingDigest(moved), manifestBindingDigest(manifest));
  EXPECT_EQ(canonicalManifestText({}), "lumorel-manifest 1\n");
}

TEST(ManifestBinding, AManifestTheTextCannotCarryHasNoDigest) {
  // A line break in a name, or a space or line break in a hash, would blur where one entry ends
  // and the next begins. An entry lacking either field has no line at all.
  for (const std::vector<ManifestEntry>& manifest :
       {std::vector<ManifestEntry>{entry("a\nb", "00")}, {entry("a", "0 0")}, {entry("a", "0\n")},
        {ManifestEntry{std::string("a"), std::nullopt, std::nullopt}},
        {ManifestEntry{std::nullopt, std::string("00"), std::nullopt}}}) {
    EXPECT_EQ(manifestBindingDigest(manifest), std::nullopt);
  }
}

TEST(ManifestBinding, OnlyTheOwnersSignatureOfThisManifestVerifies) {
  const test::TestRsaKey& key = test::sharedKey();
  const std::string pem = key.publicPkcs1Pem();
  const CryptoCipher cipher;
  const std::vector<ManifestEntry> manifest = {entry("index.html", "11"), entry("app.js", "22")};
  const std::string good = signDigest(key, *manifestBindingDigest(manifest));
  EXPECT_EQ(verifyManifestBinding(cipher, manifest, good, pem), ManifestBinding::verified);
  // No signature and an empty one both give absent, which stays distinct from invalid, so a caller
  // can tell an unsigned manifest from a wrongly signed one.
  EXPECT_EQ(verifyManifestBinding(cipher, manifest, S(), pem), ManifestBinding::absent);
  EXPECT_EQ(verifyManifestBinding(cipher, manifest, S(""), pem), ManifestBinding::absent);

  std::vector<ManifestEntry> swapped = manifest;
  swapped[1].file_hash = "33";
  std::vector<ManifestEntry> added = manifest;
  added.push_back(entry("evil.js", "44"));
  struct Case {
    const char* name;
    std::vector<ManifestEntry> manifest;
    std::string signature;
  };
  // The truncated case keeps 510 hex digits, an even count that still decodes to 255 whole bytes.
  // The plain digest is likewise well-formed hex, but nobody signed it.
  for (const Case& c : {Case{"a hash changed", swapped, good}, Case{"a file added", added, good},
                        Case{"another key", manifest, signDigest(test::otherKey(), *manifestBindingDigest(manifest))},
                        Case{"the plain digest", manifest, *manifestBindingDigest(manifest)},
                        Case{"not hex or base64", manifest, "%%%"}, Case{"truncated", manifest, good.substr(0, 510)}}) {
    EXPECT_EQ(verifyManifestBinding(cipher, c.manifest, c.signature, pem), ManifestBinding::invalid) << c.name;
  }
}

}  // namespace
}  // namespace lumorel
