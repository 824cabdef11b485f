#include "LumorelPlugin/crypto/crypto_public_key.h"

#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/rsa_public_key.h"

namespace lumorel {

PublicKeyConfiguration configurePublicKey(const std::string& key, Logger* logger) {
  PublicKeyConfiguration result;
  if (key.empty()) {
    result.setting = PublicKeySetting{};
    return result;
  }
  if (!RSAPublicKey::load(key)) {
    result.configurationError = std::string("The RSA public key in ") + kHostConfigurationFile +
                                " (plugins.Lumorel.publicKey) failed to parse. Remove it or replace it with a valid "
                                "PEM-formatted RSA public key.";
    if (logger) logger->error(*result.configurationError);
    return result;
  }
  result.setting = PublicKeySetting{key, CryptoCipher::calcKeyId(key)};
  return result;
}

}  // namespace lumorel
