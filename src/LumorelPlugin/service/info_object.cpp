#include "LumorelPlugin/service/info_object.h"

#include <type_traits>

namespace lumorel {

namespace {

// Visits the fields in their declared order with their wire keys.
template <typename Info, typename Visitor>
void forEachField(Info& info, Visitor&& visit) {
  visit("platform", info.platform);
  visit("device_id", info.device_id);
  visit("app_id", info.app_id);
  visit("custom_id", info.custom_id);
  visit("version_build", info.version_build);
  visit("version_code", info.version_code);
  visit("version_os", info.version_os);
  visit("version_name", info.version_name);
  visit("old_version_name", info.old_version_name);
  visit("plugin_version", info.plugin_version);
  visit("is_emulator", info.is_emulator);
  visit("is_prod", info.is_prod);
  visit("install_source", info.installSource);
  visit("action", info.action);
  visit("channel", info.channel);
  visit("defaultChannel", info.defaultChannel);
  visit("key_id", info.key_id);
}

}  // namespace

Json InfoObject::toJson() const {
  Json json = Json::object();
  forEachField(*this, [&](const char* key, const auto& value) {
    if (value) json[key] = *value;
  });
  return json;
}

StatusOr<InfoObject> InfoObject::fromJson(const Json& json) {
  if (!json.is_object()) return invalidArgumentError("not an object");
  InfoObject info;
  Status status;
  forEachField(info, [&](const char* key, auto& value) {
    using Value = std::decay_t<decltype(*value)>;
    auto it = json.find(key);
    if (!status.ok() || it == json.end() || it->is_null()) return;
    const bool fits = std::is_same_v<Value, bool> ? it->is_boolean() : it->is_string();
    if (!fits) {
      status = invalidArgumentError(std::string("\"") + key + "\" has the wrong type");
      return;
    }
    value = it->template get<Value>();
  });
  if (!status.ok()) return status;
  return info;
}

std::vector<std::pair<std::string, std::string>> InfoObject::queryItems() const {
  std::vector<std::pair<std::string, std::string>> items;
  forEachField(*this, [&](const char* key, const auto& value) {
    if (!value) return;
    // The branch is chosen at compile time because neither arm compiles for the other type: a text
    // cannot be the condition of ?:, and a boolean cannot become the pair's text.
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>) {
      items.emplace_back(key, *value ? "true" : "false");
    } else {
      items.emplace_back(key, *value);
    }
  });
  return items;
}

InfoObject createInfoObject(const EngineFields& fields, const PackageProvenance& provenance,
                            const std::optional<std::string>& appIdOverride) {
  InfoObject info;
  info.platform = fields.platform;
  info.device_id = fields.deviceID;
  info.app_id = appIdOverride ? *appIdOverride : fields.appId;
  info.custom_id = fields.customId;
  info.version_build = fields.versionBuild;
  info.version_code = fields.versionCode;
  info.version_os = fields.versionOs;
  info.version_name = fields.currentVersionName.empty() ? "builtin" : fields.currentVersionName;
  info.plugin_version = fields.pluginVersion;
  info.is_emulator = kIsEmulator;
  info.is_prod = provenance.isProduction;
  info.installSource = provenance.installSource;
  info.defaultChannel = fields.defaultChannel;
  info.key_id = fields.keyId;
  return info;
}

}  // namespace lumorel
