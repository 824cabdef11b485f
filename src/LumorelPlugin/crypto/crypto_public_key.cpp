/*
 * Start-up check of the configured key: it is parsed only to prove that it loads, and the parsed
 * form is dropped. On success the original text is kept together with the id that CryptoCipher
 * derives from it.
 */
#include "LumorelPlugin/crypto/crypto_public_key.h"

#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/rsa_public_key.h"

namespace lumorel {

StatusOr<PublicKeySetting> configurePublicKey(const std::string& key, Logger* logger) {
  if (key.empty()) return PublicKeySetting{};
  if (!RSAPublicKey::load(key)) {
    const std::string error = std::string("The RSA public key in ") + kHostConfigurationFile +
                              " (plugins.Lumorel.publicKey) failed to parse. Remove it or replace it with a valid "
                              "PEM-formatted RSA public key.";
    if (logger) logger->error(error);
    return invalidArgumentError(error);
  }
  return PublicKeySetting{key, CryptoCipher::calcKeyId(key)};
}

}  // namespace lumorel
