#pragma once
// What the crypto tests need from the publisher's side: an RSA-2048 key pair made with OpenSSL, its
// public half as PKCS#1 PEM, raw private-key operations (with type-1 padding, or none to forge
// malformed blocks), and a logger whose lines the test can read.
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "LumorelPlugin/bundle/custom_error.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "platform/crypto.h"

namespace lumorel::test {

class TestRsaKey {
 public:
  TestRsaKey() : pkey_(EVP_RSA_gen(2048)) {
    if (!pkey_) throw std::runtime_error("key generation failed");
  }
  ~TestRsaKey() { EVP_PKEY_free(pkey_); }
  TestRsaKey(const TestRsaKey&) = delete;
  TestRsaKey& operator=(const TestRsaKey&) = delete;

  // "-----BEGIN RSA PUBLIC KEY-----" PEM, lines of 64 characters.
  std::string publicPkcs1Pem() const { return publicPem("type-specific"); }
  // "-----BEGIN PUBLIC KEY-----" PEM (the X.509 SubjectPublicKeyInfo form).
  std::string publicSpkiPem() const { return publicPem("SubjectPublicKeyInfo"); }

  std::string publicPem(const char* structure) const {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(pkey_, EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    if (!ctx || OSSL_ENCODER_to_data(ctx, &data, &len) != 1) throw std::runtime_error("encode failed");
    std::string pem(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    return pem;
  }

  crypto::Bytes bigParam(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey_, name, &bn);
    crypto::Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
  }
  crypto::Bytes modulus() const { return bigParam(OSSL_PKEY_PARAM_RSA_N); }
  crypto::Bytes exponent() const { return bigParam(OSSL_PKEY_PARAM_RSA_E); }

  // The private-key operation over raw data with PKCS#1 v1.5 type-1 padding (no DigestInfo).
  crypto::Bytes sign(const crypto::Bytes& data) const { return privateOp(data, RSA_PKCS1_PADDING); }
  // The private-key operation over a whole 256-byte block as given.
  crypto::Bytes rawBlock(const crypto::Bytes& block) const { return privateOp(block, RSA_NO_PADDING); }

  EVP_PKEY* pkey() const { return pkey_; }

 private:
  crypto::Bytes privateOp(const crypto::Bytes& data, int padding) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey_, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    size_t len = 0;
    EVP_PKEY_sign(ctx, nullptr, &len, data.data(), data.size());
    crypto::Bytes out(len);
    if (EVP_PKEY_sign(ctx, out.data(), &len, data.data(), data.size()) != 1) {
      EVP_PKEY_CTX_free(ctx);
      throw std::runtime_error("private-key operation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
  }
  EVP_PKEY* pkey_;
};

// One key for the whole test program: generating RSA keys is the slow part.
inline const TestRsaKey& sharedKey() {
  static TestRsaKey key;
  return key;
}
inline const TestRsaKey& otherKey() {
  static TestRsaKey key;
  return key;
}

struct LogLine {
  LogLevel level;
  std::string message;
};

// A debug-level logger whose lines are kept (message text only, without label and tag).
class CapturedLog {
 public:
  CapturedLog() : logger_("test", nullptr, debugLevel()) {
    logger_.setOutputSink([this](LogLevel level, const std::string& line) {
      const auto at = line.find("]: ");
      lines_.push_back({level, at == std::string::npos ? line : line.substr(at + 3)});
    });
  }
  static LoggerOptions debugLevel() {
    LoggerOptions o;
    o.level = LogLevel::debug;
    return o;
  }
  Logger* logger() { return &logger_; }
  const std::vector<LogLine>& lines() const { return lines_; }
  bool has(LogLevel level, const std::string& message) const {
    for (const auto& l : lines_)
      if (l.level == level && l.message == message) return true;
    return false;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines_) out += l.message + "\n";
    return out;
  }
  void clear() { lines_.clear(); }

 private:
  Logger logger_;
  std::vector<LogLine> lines_;
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
inline void writeFile(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
inline crypto::Bytes bytesOf(const std::string& s) { return crypto::Bytes(s.begin(), s.end()); }

}  // namespace lumorel::test
