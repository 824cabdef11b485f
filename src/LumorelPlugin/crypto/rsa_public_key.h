#pragma once
// The application owner's RSA public key and the public-key operation the device uses to unwrap what
// the service signed with the private key (the archive checksum, the AES session key).
#include <optional>
#include <string>

#include "platform/crypto.h"

namespace lumorel {

struct ManualRSAPublicKey {
  crypto::Bytes modulus;   // big-endian, no sign byte
  crypto::Bytes exponent;  // big-endian
};

class RSAPublicKey {
 public:
  // Reads a PEM text leniently: the PKCS#1 and SubjectPublicKeyInfo marker lines and all white space
  // are dropped and the rest base64-decoded; DER that is not a PKCS#1 RSAPublicKey still yields a
  // key (see the .cpp). Absent only when the body is not base64.
  static std::optional<RSAPublicKey> load(const std::string& rsaPublicKey);

  // c^e mod n, unwrapped from its PKCS#1 v1.5 type-1 block. Absent unless the block is
  // 00 01, at least eight FF bytes, 00, data: a block that is not a well-formed signature is refused
  // rather than handed on as data.
  std::optional<crypto::Bytes> decrypt(const crypto::Bytes& data) const;

  const ManualRSAPublicKey& key() const { return key_; }

 private:
  explicit RSAPublicKey(ManualRSAPublicKey key) : key_(std::move(key)) {}
  ManualRSAPublicKey key_;
};

}  // namespace lumorel
