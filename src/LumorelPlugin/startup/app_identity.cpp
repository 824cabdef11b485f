#include "LumorelPlugin/startup/app_identity.h"

namespace lumorel::plugin {

std::string resolveAppId(const std::optional<std::string>& packageIdentifier,
                         const std::optional<std::string>& hostConfigAppId,
                         const std::optional<std::string>& pluginConfigAppId) {
  if (pluginConfigAppId) return *pluginConfigAppId;
  if (hostConfigAppId) return *hostConfigAppId;
  return packageIdentifier.value_or("");
}

std::optional<std::string> unsafeAppIdMessage(const std::string& appId) {
  // A folder name is at most 255 bytes on the usual Linux file systems.
  constexpr size_t kMaxLength = 255;
  bool control = false;
  for (unsigned char c : appId) control = control || c < 0x20 || c == 0x7f;
  const bool unsafe = appId.find('/') != std::string::npos || appId.find("..") != std::string::npos ||
                      appId == "." || control || appId.size() > kMaxLength;
  if (!unsafe) return std::nullopt;
  // The id is not echoed: it may hold control characters, and it is given in the configuration anyway.
  return "appId cannot be used: it names the app's folder under the data home, so it must not contain \"/\", "
         "\"..\" or control characters, must not be \".\" and must be at most 255 bytes long. Change \"appId\" in "
         "app.config.json (globally or in plugins.Lumorel) or \"identifier\" in app.json.";
}

}  // namespace lumorel::plugin
