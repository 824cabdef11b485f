#pragma once
// The AES-128 session key of an encrypted bundle and its initialisation vector, as recovered from
// the service's session key. Never logged.
#include "LumorelPlugin/bundle/custom_error.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "platform/crypto.h"

namespace lumorel {

class AES128Key {
 public:
  AES128Key(crypto::Bytes initVector, Logger* logger, crypto::Bytes aes128Key)
      : initVector(std::move(initVector)), logger(logger), aes128Key(std::move(aes128Key)) {}

  // One-shot AES-128-CBC/PKCS#7 decryption; absent (with the failure logged) when it fails.
  std::optional<crypto::Bytes> decrypt(const crypto::Bytes& data) const;

  crypto::Bytes initVector;
  Logger* logger;
  crypto::Bytes aes128Key;
};

}  // namespace lumorel
