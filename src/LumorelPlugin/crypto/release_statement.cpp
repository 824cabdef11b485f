/*
 * Parses a signed release statement, verifies its RSA signature and compares its claims with what
 * the caller expects. checkReleaseStatement drives the steps in order: parseReleaseStatement, the
 * choice of a configured key by the statement's key id, verifyStatementSignature, then the single
 * fields, expiry and sequence. The signature covers the raw text, so the parser accepts only text
 * equal to what canonicalText would write. No state is kept here: the caller passes in the current
 * time and the highest sequence.
 */
#include "LumorelPlugin/crypto/release_statement.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/rsa_public_key.h"
#include "platform/crypto.h"
#include "platform/json.h"

namespace lumorel {
namespace {

bool isLowerHex(const std::string& text, size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool sameHex(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// DER of the DigestInfo of a SHA-256 digest, before the digest itself.
constexpr uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

std::optional<std::string> textField(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <typename T>
std::optional<T> integerField(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_number_integer()) return std::nullopt;
  if constexpr (std::is_unsigned_v<T>) {
    // A negative number is also an integer: without this test -1 would become 18446744073709551615
    // in a uint64_t.
    if (!it->is_number_unsigned()) return std::nullopt;
  }
  return it->get<T>();
}

}  // namespace

std::string ReleaseStatement::canonicalText() const {
  Json json = {{"app_id", appId},   {"channel", channel}, {"checksum", checksum}, {"created", created},
               {"expires", expires}, {"format", format},   {"key_id", keyId},      {"sequence", sequence},
               {"size", size},       {"version", version}};
  // Left out when absent instead of written as null; parseReleaseStatement counts on 10 fields
  // without it and 11 with it.
  if (manifestSha256) json["manifest_sha256"] = *manifestSha256;
  return json.dump();
}

StatusOr<ReleaseStatement> parseReleaseStatement(const std::string& text) {
  if (text.size() > kMaxReleaseStatementBytes) return resourceExhaustedError("Release statement is too large");
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return invalidArgumentError("Release statement is not a JSON object");
  ReleaseStatement s;
  auto format = integerField<int64_t>(json, "format");
  if (!format || *format != kReleaseStatementFormat)
    return invalidArgumentError("Release statement format is not " + std::to_string(kReleaseStatementFormat));
  auto appId = textField(json, "app_id");
  auto channel = textField(json, "channel");
  auto version = textField(json, "version");
  auto checksum = textField(json, "checksum");
  auto keyId = textField(json, "key_id");
  auto size = integerField<uint64_t>(json, "size");
  auto created = integerField<int64_t>(json, "created");
  auto expires = integerField<int64_t>(json, "expires");
  auto sequence = integerField<uint64_t>(json, "sequence");
  if (!appId || !channel || !version || !checksum || !keyId || !size || !created || !expires || !sequence)
    return invalidArgumentError("Release statement lacks a field or has one of the wrong type");
  if (appId->empty() || channel->empty() || version->empty())
    return invalidArgumentError("Release statement has an empty app id, channel or version");
  if (!isLowerHex(*checksum, 64)) return invalidArgumentError("Release statement checksum is not a SHA-256 digest");
  if (!isLowerHex(*keyId, 16)) return invalidArgumentError("Release statement key id is not 16 hex digits");
  // Keeps the sequence within 1 to 9223372036854775807, so it also fits a signed 64-bit integer.
  if (*sequence == 0 || *sequence > static_cast<uint64_t>(INT64_MAX))
    return invalidArgumentError("Release statement sequence is out of range");
  s.appId = *appId;
  s.channel = *channel;
  s.version = *version;
  s.checksum = *checksum;
  s.keyId = *keyId;
  s.size = *size;
  s.created = *created;
  s.expires = *expires;
  s.sequence = *sequence;
  if (json.contains("manifest_sha256")) {
    auto manifest = textField(json, "manifest_sha256");
    if (!manifest || !isLowerHex(*manifest, 64))
      return invalidArgumentError("Release statement manifest_sha256 is not a SHA-256 digest");
    s.manifestSha256 = *manifest;
  }
  // Only the known fields, in their one spelling: the signed bytes are then all the device reads.
  if (json.size() != (s.manifestSha256 ? 11u : 10u)) return invalidArgumentError("Release statement has unknown fields");
  // Catches what the field count misses: a repeated key, extra white space, another escape for the
  // same character, or a timestamp above the int64_t range, which would be written back as a
  // different number.
  if (s.canonicalText() != text) return invalidArgumentError("Release statement is not in canonical form");
  return s;
}

std::optional<std::string> releaseStatementKeyId(const std::string& publicKeyPem) {
  auto key = RSAPublicKey::load(publicKeyPem);
  if (!key || key->key().modulus.empty()) return std::nullopt;
  const crypto::Bytes& n = key->key().modulus;
  // Leading zero bytes are skipped so that a modulus stored with a sign byte gives the same id as
  // one without.
  auto first = std::find_if(n.begin(), n.end(), [](uint8_t b) { return b != 0; });
  if (first == n.end()) return std::nullopt;
  const crypto::Sha256Digest digest = crypto::sha256(&*first, static_cast<size_t>(n.end() - first));
  // The first 16 hex digits stand for the first 8 bytes of the digest, the form that
  // parseReleaseStatement demands of key_id.
  return crypto_encoding::hexEncode(digest.data(), digest.size()).substr(0, 16);
}

bool verifyStatementSignature(const std::string& text, const std::string& signatureBase64,
                              const std::string& publicKeyPem) {
  auto key = RSAPublicKey::load(publicKeyPem);
  auto signature = crypto_encoding::base64Decode(signatureBase64);
  if (!key || !signature) return false;
  crypto::Bytes modulus = key->key().modulus;
  // k must be the true length of the modulus: 257 stored bytes with a leading zero become 256, the
  // size the signature must have.
  modulus.erase(modulus.begin(), std::find_if(modulus.begin(), modulus.end(), [](uint8_t b) { return b != 0; }));
  const size_t k = modulus.size();
  const size_t tail = sizeof(kSha256DigestInfo) + 32;
  // The tail is 19 + 32 = 51 bytes. PKCS#1 v1.5 needs 11 more, 00 01, at least eight ff and 00, so
  // the modulus has to be 62 bytes or longer.
  if (k < tail + 11 || signature->size() != k) return false;
  // A signature must be below the modulus; an equivalent larger value would be a second encoding.
  if (!std::lexicographical_compare(signature->begin(), signature->end(), modulus.begin(), modulus.end())) return false;
  auto block = crypto::modPow(*signature, key->key().exponent, modulus);
  if (!block || block->size() > k) return false;
  // Pads the number on the left to k bytes. A valid block starts with 00, so for RSA-2048 a result
  // without leading zeros has 255 bytes and gets one back.
  crypto::Bytes encoded(k - block->size(), 0);
  encoded.insert(encoded.end(), block->begin(), block->end());

  // Builds the one acceptable block and compares it whole, so there is no padding to parse. With k
  // = 256, byte 0 is 00, byte 1 is 01, 2 to 203 are ff, 204 is 00, 205 to 223 hold the DigestInfo
  // and 224 to 255 the digest.
  crypto::Bytes expected(k, 0xff);
  expected[0] = 0x00;
  expected[1] = 0x01;
  expected[k - tail - 1] = 0x00;
  std::copy(std::begin(kSha256DigestInfo), std::end(kSha256DigestInfo), expected.begin() + static_cast<long>(k - tail));
  const crypto::Sha256Digest digest = crypto::sha256(text.data(), text.size());
  std::copy(digest.begin(), digest.end(), expected.end() - 32);
  return encoded == expected;
}

StatusOr<ReleaseStatement> checkReleaseStatement(const std::string& text, const std::string& signatureBase64,
                                                 const std::vector<StatementKey>& keys,
                                                 const StatementExpectation& expected) {
  StatusOr<ReleaseStatement> parsed = parseReleaseStatement(text);
  if (!parsed.ok()) return parsed.status();
  const ReleaseStatement& s = *parsed;
  // The key id is still unproven here; it only picks one of the configured keys, and the signature
  // below must then verify with that key.
  auto key = std::find_if(keys.begin(), keys.end(), [&](const StatementKey& k) { return k.keyId == s.keyId; });
  if (key == keys.end()) return notFoundError("Release statement key " + s.keyId + " is not configured");
  if (!verifyStatementSignature(text, signatureBase64, key->pem))
    return dataLossError("Release statement signature does not verify");
  if (s.appId != expected.appId)
    return invalidArgumentError("Release statement is for app " + s.appId + ", not " + expected.appId);
  // Channel, checksum and manifest digest are compared only when the caller supplies them; app id
  // and version always are.
  if (expected.channel && s.channel != *expected.channel)
    return invalidArgumentError("Release statement is for channel " + s.channel + ", not " + *expected.channel);
  if (s.version != expected.version)
    return invalidArgumentError("Release statement is for version " + s.version + ", not " + expected.version);
  if (expected.checksum && !sameHex(s.checksum, *expected.checksum))
    return invalidArgumentError("Release statement checksum does not match the announced one");
  if (expected.manifestSha256 && (!s.manifestSha256 || !sameHex(*s.manifestSha256, *expected.manifestSha256)))
    return invalidArgumentError("Release statement does not bind this manifest");
  // The expiry second itself is too late: with expires 1000, 999 passes and 1000 is refused.
  if (expected.nowSeconds >= s.expires)
    return failedPreconditionError("Release statement expired at " + std::to_string(s.expires));
  // An equal sequence passes, so the same release can be checked again: with 5 as the highest, 5
  // is accepted and 4 refused.
  if (s.sequence < expected.highestSequence)
    return failedPreconditionError("Release statement sequence " + std::to_string(s.sequence) + " is older than " +
                           std::to_string(expected.highestSequence));
  return parsed;
}

}  // namespace lumorel
