/*
 * Ends the running SHA-256 and gives its digest as lower-case hex, two characters per byte.
 */
#include "LumorelPlugin/crypto/running_checksum.h"

#include "LumorelPlugin/crypto/crypto_encoding.h"

namespace lumorel {

std::string RunningChecksum::finalizeHex() {
  const auto digest = sha256.finish();
  return crypto_encoding::hexEncode(digest.data(), digest.size());
}

}  // namespace lumorel
