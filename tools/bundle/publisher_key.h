#pragma once
// The publisher's side of the owner key: generating the pair, reading the private key, and the
// PKCS#1 v1.5 type-1 private-key operation that devices undo with the public key.
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "platform/crypto.h"

namespace lumorel::bundle_tool {

class PublisherKey {
 public:
  static PublisherKey generate();  // RSA-2048
  // Reads a PEM private key (PKCS#8 or PKCS#1); throws ToolError with a readable reason.
  static PublisherKey load(const std::string& path);

  // Raw data (a digest, an AES key) through the private key with type-1 padding; 256 bytes.
  crypto::Bytes sign(const crypto::Bytes& data) const;
  // A standard RSASSA-PKCS1-v1_5 signature with SHA-256 of `text` (what `openssl dgst -sha256 -sign`
  // makes); 256 bytes.
  crypto::Bytes signSha256(const std::string& text) const;
  std::string privatePem() const;
  // The public half as "-----BEGIN RSA PUBLIC KEY-----" PEM, the form the plug-in configuration takes.
  std::string publicPkcs1Pem() const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  explicit PublisherKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace lumorel::bundle_tool
