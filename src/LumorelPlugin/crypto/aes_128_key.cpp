/*
 * Decrypts a whole in-memory buffer with the stored key and vector; with a null logger, the absent
 * result alone signals failure.
 */
#include "LumorelPlugin/crypto/aes_128_key.h"

namespace lumorel {

std::optional<crypto::Bytes> AES128Key::decrypt(const crypto::Bytes& data) const {
  int status = crypto::aes_status::kSuccess;
  auto out = crypto::aes128CbcDecrypt(aes128Key, initVector, data.data(), data.size(), &status);
  if (!out && logger) logger->error("AES decryption failed with status: " + std::to_string(status));
  return out;
}

}  // namespace lumorel
