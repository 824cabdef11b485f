#pragma once
// The owner's public key as configured for the plug-in, checked once at start-up: an unparseable key
// stops the plug-in from starting with a configuration error, so that bundles are never accepted
// unverified because of a typo in the configuration.
#include <optional>
#include <string>

#include "LumorelPlugin/bundle/custom_error.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "platform/status.h"

namespace lumorel {

struct PublicKeySetting {
  std::string publicKey;             // empty: no key configured
  std::optional<std::string> keyId;  // absent when no key is configured
};

// The file named in the configuration error: where the host configuration lives in an app package.
inline constexpr const char* kHostConfigurationFile = "app.config.json";

// The engine's setPublicKey: an empty key clears the key and its id; a key that does not load gives
// the configuration error (also logged at error level) that stops the plug-in from starting;
// otherwise the key and its id.
StatusOr<PublicKeySetting> configurePublicKey(const std::string& key, Logger* logger);

}  // namespace lumorel
