/*
 * Wraps an OpenSSL RSA key for signing and PEM export. A key enters through generation or a PEM
 * file and is held by an owning pointer, so a PublisherKey can be moved but not copied. Both
 * signing methods leave the key unchanged and ask OpenSSL for the output size before signing.
 * OpenSSL failures surface as ToolError carrying the first queued reason.
 */
#include "publisher_key.h"

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "command_line.h"

namespace lumorel::bundle_tool {
namespace {

// Takes the oldest queued error, usually the root cause, then empties the queue so that a later
// failure can't report a stale one.
std::string opensslReason() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

std::string encode(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  // A context can exist yet hold no encoder for this key and structure, hence the count check.
  // With `data` null the encoder allocates the buffer, which must be released with OPENSSL_free.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx) == 0 || OSSL_ENCODER_to_data(ctx, &data, &len) != 1) {
    OSSL_ENCODER_CTX_free(ctx);
    throw ToolError("cannot encode the key: " + opensslReason());
  }
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  return pem;
}

}  // namespace

PublisherKey PublisherKey::generate() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) throw ToolError("cannot generate an RSA key: " + opensslReason());
  return PublisherKey(key);
}

PublisherKey PublisherKey::load(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw ToolError("cannot read the private key " + path);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw ToolError(path + " is not a PEM private key (" + opensslReason() + ")");
  // Ownership passes here, before the checks, so a throw below still frees the key.
  PublisherKey result(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) throw ToolError(path + " is not an RSA key");
  if (EVP_PKEY_get_bits(key) != 2048) {
    throw ToolError(path + " is a " + std::to_string(EVP_PKEY_get_bits(key)) +
                    "-bit key; devices expect RSA-2048 (make one with: lumorel-bundle keygen)");
  }
  return result;
}

// No digest is set on the context, so the input is padded as it stands, without a DigestInfo
// prefix. Padding needs 11 bytes, so a 2048-bit key takes at most 245; a 32-byte digest gets 221
// bytes of FF.
crypto::Bytes PublisherKey::sign(const crypto::Bytes& data) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx, nullptr, &len, data.data(), data.size()) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw ToolError("cannot sign: " + opensslReason());
  }
  crypto::Bytes out(len);
  if (EVP_PKEY_sign(ctx, out.data(), &len, data.data(), data.size()) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw ToolError("cannot sign: " + opensslReason());
  }
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

crypto::Bytes PublisherKey::signSha256(const std::string& text) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  crypto::Bytes out;
  // `pctx` belongs to `ctx` and must not be freed separately.
  bool ok = ctx && EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key_.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_DigestSign(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    out.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) throw ToolError("cannot sign: " + opensslReason());
  return out;
}

std::string PublisherKey::privatePem() const { return encode(key_.get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo"); }

// "type-specific" selects PKCS#1 for an RSA key; "SubjectPublicKeyInfo" would give a "BEGIN PUBLIC
// KEY" block instead.
std::string PublisherKey::publicPkcs1Pem() const {
  return encode(key_.get(), EVP_PKEY_PUBLIC_KEY, "type-specific");
}

}  // namespace lumorel::bundle_tool
