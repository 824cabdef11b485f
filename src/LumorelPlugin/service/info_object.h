#pragma once
// The description of the device and its running bundle sent with every service request. Every field
// is optional; an absent field is left out of the JSON body and of query items, never sent as null.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LumorelPlugin/service/engine_fields.h"
#include "LumorelPlugin/service/package_provenance.h"
#include "platform/json.h"
#include "platform/status.h"

namespace lumorel {

struct InfoObject {
  std::optional<std::string> platform;
  std::optional<std::string> device_id;
  std::optional<std::string> app_id;
  std::optional<std::string> custom_id;
  std::optional<std::string> version_build;
  std::optional<std::string> version_code;
  std::optional<std::string> version_os;
  std::optional<std::string> version_name;
  std::optional<std::string> old_version_name;
  std::optional<std::string> plugin_version;
  std::optional<bool> is_emulator;
  std::optional<bool> is_prod;
  std::optional<std::string> installSource;  // "install_source" on the wire
  std::optional<std::string> action;
  std::optional<std::string> channel;
  std::optional<std::string> defaultChannel;  // the one key that is not snake case on the wire
  std::optional<std::string> key_id;

  // The wire form, keys in field order.
  Json toJson() const;
  // The wire form read back: unknown keys are ignored, absent and null ones stay absent; a known key
  // holding the wrong kind of value fails.
  static StatusOr<InfoObject> fromJson(const Json& json);
  // Query items: one per present field, booleans as "true" / "false".
  std::vector<std::pair<std::string, std::string>> queryItems() const;
};

// The app is never built for a simulator on this platform.
inline constexpr bool kIsEmulator = false;

// The device information as the engine fills it: every identity value, the current bundle's version
// name ("builtin" when empty), the override app id when given.
InfoObject createInfoObject(const EngineFields& fields, const PackageProvenance& provenance,
                            const std::optional<std::string>& appIdOverride);

}  // namespace lumorel
