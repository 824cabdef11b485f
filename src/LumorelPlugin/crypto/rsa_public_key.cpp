/*
 * Turns the text of an RSA public key into modulus and exponent, and uses them to recover the data
 * inside a signed block. Loading strips the markers and white space, decodes the base64 and hands
 * the bytes to a small DER reader, whose helpers share a position that each moves past what it has
 * read. Lengths are compared with the bytes left before content is copied. Decrypting raises the
 * input to the exponent and then checks the padding before it returns anything.
 */
#include "LumorelPlugin/crypto/rsa_public_key.h"

#include <algorithm>
#include <cctype>

#include "LumorelPlugin/crypto/crypto_encoding.h"

namespace lumorel {
namespace {

constexpr size_t kBlockSize = 256;  // RSA-2048
constexpr size_t kMinPaddingBytes = 8;

// The text to remove must not be empty, or find would match at the same place forever.
void removeAll(std::string& text, const std::string& what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// DER length at bytes[*at]; short form or long form of up to four bytes.
std::optional<size_t> readLength(const crypto::Bytes& bytes, size_t* at) {
  if (*at >= bytes.size()) return std::nullopt;
  const uint8_t first = bytes[(*at)++];
  if (!(first & 0x80)) return first;
  // The low seven bits say how many length bytes follow: 82 01 0A means two bytes, giving 266. A
  // count of zero, DER's forbidden indefinite form, is refused.
  const size_t count = first & 0x7F;
  if (count == 0 || count > 4 || *at + count > bytes.size()) return std::nullopt;
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length = (length << 8) | bytes[(*at)++];
  return length;
}

std::optional<crypto::Bytes> readInteger(const crypto::Bytes& bytes, size_t* at) {
  if (*at >= bytes.size() || bytes[*at] != 0x02) return std::nullopt;
  ++*at;
  auto length = readLength(bytes, at);
  if (!length || *length == 0 || *at + *length > bytes.size()) return std::nullopt;
  crypto::Bytes value(bytes.begin() + static_cast<std::ptrdiff_t>(*at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(*at + *length));
  *at += *length;
  // DER puts a 00 before a number whose top bit is set, to keep it positive, so a 2048-bit modulus
  // arrives as 257 bytes and leaves as 256. A lone 00 is the number zero and stays.
  if (value.size() > 1 && value[0] == 0x00) value.erase(value.begin());
  return value;
}

// Declared ahead because the two parsers call each other; the inner key is always shorter than the
// bytes around it, so the recursion ends.
std::optional<ManualRSAPublicKey> parseDer(const crypto::Bytes& bytes);

// The X.509 form ("BEGIN PUBLIC KEY"): an algorithm identifier, which must name RSA, then the
// PKCS#1 key inside a BIT STRING. `at` is the identifier's SEQUENCE tag.
std::optional<ManualRSAPublicKey> parseSubjectPublicKeyInfo(const crypto::Bytes& bytes, size_t at) {
  static const crypto::Bytes kRsaEncryption = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  ++at;
  auto algorithmLength = readLength(bytes, &at);
  // The length tests come first so that the comparison cannot run past the end. Only the start of
  // the identifier is compared; whatever follows it there, such as parameters, is stepped over
  // below.
  if (!algorithmLength || at + *algorithmLength > bytes.size() || *algorithmLength < kRsaEncryption.size() ||
      !std::equal(kRsaEncryption.begin(), kRsaEncryption.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
    return std::nullopt;
  }
  at += *algorithmLength;
  if (at >= bytes.size() || bytes[at] != 0x03) return std::nullopt;
  ++at;
  auto bitsLength = readLength(bytes, &at);
  // The first content byte counts the unused bits of the last byte: 0 for a whole DER key.
  if (!bitsLength || *bitsLength < 2 || at + *bitsLength > bytes.size() || bytes[at] != 0x00) return std::nullopt;
  const crypto::Bytes inner(bytes.begin() + static_cast<std::ptrdiff_t>(at + 1),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + *bitsLength));
  if (inner.empty() || inner[0] != 0x30) return std::nullopt;
  return parseDer(inner);
}

std::optional<ManualRSAPublicKey> parseDer(const crypto::Bytes& bytes) {
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] != 0x30) {
    // Not a SEQUENCE: a bare modulus followed by a three-byte exponent.
    if (bytes.size() < 3) return std::nullopt;
    return ManualRSAPublicKey{crypto::Bytes(bytes.begin(), bytes.end() - 3), crypto::Bytes(bytes.end() - 3, bytes.end())};
  }
  // Steps over the tag and the length field: after 30 82 01 0A the position is 4, after a one-byte
  // length it is 2.
  size_t at = 1;
  if (at >= bytes.size()) return std::nullopt;
  // The sequence length is skipped rather than checked.
  if (bytes[at] & 0x80) at += 1 + (bytes[at] & 0x7F);
  else at += 1;
  // The next tag tells the two forms apart: another SEQUENCE is the X.509 identifier, while PKCS#1
  // goes straight on to the modulus INTEGER. A position past the end is refused by readInteger.
  if (at < bytes.size() && bytes[at] == 0x30) return parseSubjectPublicKeyInfo(bytes, at);
  auto modulus = readInteger(bytes, &at);
  if (!modulus) return std::nullopt;
  auto exponent = readInteger(bytes, &at);
  if (!exponent) return std::nullopt;
  return ManualRSAPublicKey{std::move(*modulus), std::move(*exponent)};
}

}  // namespace

std::optional<RSAPublicKey> RSAPublicKey::load(const std::string& rsaPublicKey) {
  std::string body = rsaPublicKey;
  for (const char* marker : {"-----BEGIN RSA PUBLIC KEY-----", "-----END RSA PUBLIC KEY-----",
                             "-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----"}) {
    removeAll(body, marker);
  }
  std::string compact;
  // White space has to go, line breaks included, because the decoder refuses it.
  compact.reserve(body.size());
  for (char c : body)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  auto bytes = crypto_encoding::base64Decode(compact);
  if (!bytes) return std::nullopt;
  if (auto parsed = parseDer(*bytes)) return RSAPublicKey(std::move(*parsed));
  // When the bytes cannot be parsed, all of them are taken as the modulus, with the common
  // exponent 65537 (01 00 01).
  return RSAPublicKey(ManualRSAPublicKey{*bytes, crypto::Bytes{0x01, 0x00, 0x01}});
}

std::optional<crypto::Bytes> RSAPublicKey::decrypt(const crypto::Bytes& data) const {
  auto m = crypto::modPow(data, key_.exponent, key_.modulus);
  if (!m) return std::nullopt;
  crypto::Bytes block = std::move(*m);
  // As a number the block has no leading zeros, so a short result gets them back; the checks below
  // count from the first byte of a full block.
  if (block.size() < kBlockSize) block.insert(block.begin(), kBlockSize - block.size(), 0x00);
  if (block.size() < 3 || block[0] != 0x00 || block[1] != 0x01) return std::nullopt;
  size_t at = 2;
  while (at < block.size() && block[at] == 0xFF) ++at;
  // Here at - 2 is the number of FF bytes, and reaching the end means that no 00 separator was
  // found. With 32 bytes of data in a 256-byte block there are 221 FF bytes, the separator is at
  // 223 and the data starts at 224.
  if (at - 2 < kMinPaddingBytes || at >= block.size() || block[at] != 0x00) return std::nullopt;
  return crypto::Bytes(block.begin() + static_cast<std::ptrdiff_t>(at + 1), block.end());
}

}  // namespace lumorel
