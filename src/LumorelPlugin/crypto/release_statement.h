#pragma once
// Release statements: a small canonical JSON document in which the publisher's key binds a release to
// an app, a channel, a version, the archive's digest (and the manifest's, when the release has one),
// an expiry and a sequence number that grows with every release of the channel. A device that checks
// them refuses a genuinely signed old archive announced under a new version, a release of another app
// or channel, a statement past its expiry (a frozen mirror), and one older than the newest it took.
//
// The signature is RSASSA-PKCS1-v1_5 with SHA-256 over the statement's exact bytes, by the same RSA
// owner key that signs checksums, so `openssl dgst -sha256 -verify` checks it from the command line.
// Everything here is pure: the caller supplies the keys, the time and the highest sequence seen.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace lumorel {

inline constexpr int kReleaseStatementFormat = 1;
// Statements are a few hundred bytes; anything much larger is not one.
inline constexpr size_t kMaxReleaseStatementBytes = 4096;

struct ReleaseStatement {
  int format = kReleaseStatementFormat;
  std::string appId;
  std::string channel;
  std::string version;
  std::string checksum;  // SHA-256 of bundle.zip, 64 lower-case hex digits
  uint64_t size = 0;     // bytes of bundle.zip
  std::optional<std::string> manifestSha256;
  int64_t created = 0;  // seconds since 1970
  int64_t expires = 0;  // seconds since 1970
  uint64_t sequence = 0;
  std::string keyId;  // releaseStatementKeyId of the signing key

  // The canonical text: keys in byte order, no white space, integers in decimal.
  std::string canonicalText() const;
};

// Reads a statement; refused unless it is exactly its own canonical text, of format 1, with every
// field present and well-formed.
StatusOr<ReleaseStatement> parseReleaseStatement(const std::string& text);

// A public key that may sign statements, with its id.
struct StatementKey {
  std::string keyId;
  std::string pem;
};
// The id of an RSA public key (PEM): the first 16 hex digits of the SHA-256 of its modulus as
// big-endian bytes without leading zeros. Absent when the text is not an RSA public key.
std::optional<std::string> releaseStatementKeyId(const std::string& publicKeyPem);

// True when `signatureBase64` is the RSASSA-PKCS1-v1_5 SHA-256 signature of `text` by `publicKeyPem`.
// The whole encoded block is compared with the one expected, so no part of it is parsed.
bool verifyStatementSignature(const std::string& text, const std::string& signatureBase64,
                              const std::string& publicKeyPem);

// What the device knows when it meets a statement.
struct StatementExpectation {
  std::string appId;
  std::optional<std::string> channel;  // absent: the device does not know its channel
  std::string version;
  std::optional<std::string> checksum;        // the plain digest the download will be held to
  std::optional<std::string> manifestSha256;  // when the release is taken file by file
  int64_t nowSeconds = 0;
  uint64_t highestSequence = 0;  // the newest accepted for that channel, 0 for none
};

// The statement when its signature verifies under one of `keys` (the one it names) and it matches
// every expectation; otherwise the reason, as a log line.
StatusOr<ReleaseStatement> checkReleaseStatement(const std::string& text, const std::string& signatureBase64,
                                                 const std::vector<StatementKey>& keys,
                                                 const StatementExpectation& expected);

}  // namespace lumorel
