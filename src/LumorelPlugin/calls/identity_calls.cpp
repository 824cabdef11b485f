#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/calls/identity_calls.h"

#include <functional>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/calls/plugin_keys.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/service/identity_limits.h"
#include "LumorelPlugin/service/url_text.h"
#include "LumorelPlugin/startup/app_identity.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

namespace {

void rejectLogged(PluginContext& context, const PluginCallPtr& call, const std::string& message,
                  const char* code = code::kInvalidArgument) {
  context.logger().error(message);
  call->reject(message, std::string(code));
}

// The service client speaks only http and https; an endpoint it cannot reach is refused up front
// rather than failing every later request. The empty text switches the endpoint off.
bool isServiceUrl(const std::string& url) {
  if (url.empty()) return true;
  if (!parsesAsUrl(url)) return false;
  const auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  // The cast matters: tolower is undefined for negative char values other than EOF.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" || scheme == "https") && url.size() > colon + 3;
}

// The three endpoint setters differ only in their name, where the value goes and its stored key.
void setEndpoint(PluginContext& context, const PluginCallPtr& call, const std::string& method,
                 const char* defaultsKey, const std::function<void(std::string)>& apply) {
  if (!context.settings().allowModifyUrl) {
    context.logger().error(method + " called without allowModifyUrl");
    call->reject(method +
                 " called without allowModifyUrl set allowModifyUrl in your config to true to allow it",
                 std::string(code::kNotAllowed));
    return;
  }
  const auto url = call->getString("url");
  if (!url) return rejectLogged(context, call, method + " called without url");
  if (!isServiceUrl(*url)) {
    return rejectLogged(context, call, method + " called with a url that is not http or https");
  }
  apply(*url);
  if (context.settings().persistModifyUrl) {
    DefaultsStore& defaults = *context.platform().defaults;
    defaults.setString(defaultsKey, *url);
    defaults.synchronize();
  }
  call->resolve();
}

}  // namespace

void handleGetBuiltinVersion(PluginContext& context, const PluginCallPtr& call) {
  call->resolve(Json{{"version", context.engine().versionBuild()}});
}

void handleGetDeviceId(PluginContext& context, const PluginCallPtr& call) {
  call->resolve(Json{{"deviceId", context.engine().settings().deviceID}});
}

void handleGetPluginVersion(const PluginCallPtr& call) {
  call->resolve(Json{{"version", kPluginVersion}});
}

void handleSetCustomId(PluginContext& context, const PluginCallPtr& call) {
  const auto customId = call->getString("customId");
  if (!customId) return rejectLogged(context, call, "setCustomId called without customId");
  if (customId->size() > kMaxCustomIdBytes) {
    const std::string message =
        "setCustomId called with a customId longer than " + std::to_string(kMaxCustomIdBytes) + " bytes";
    context.logger().error(message);
    return call->reject(message, std::string(kInvalidArgumentCode));
  }
  context.engine().setCustomId(*customId);
  if (context.settings().persistCustomId) {
    DefaultsStore& defaults = *context.platform().defaults;
    if (customId->empty()) {
      defaults.remove(kCustomIdDefaultsKey);
    } else {
      defaults.setString(kCustomIdDefaultsKey, *customId);
    }
    defaults.synchronize();
  }
  call->resolve();
}

void handleSetUpdateUrl(PluginContext& context, const PluginCallPtr& call) {
  setEndpoint(context, call, "setUpdateUrl", kUpdateUrlDefaultsKey,
              [&context](std::string url) { context.setUpdateUrl(std::move(url)); });
}

void handleSetStatsUrl(PluginContext& context, const PluginCallPtr& call) {
  setEndpoint(context, call, "setStatsUrl", kStatsUrlDefaultsKey,
              [&context](std::string url) { context.engine().setStatsUrl(std::move(url)); });
}

void handleSetChannelUrl(PluginContext& context, const PluginCallPtr& call) {
  setEndpoint(context, call, "setChannelUrl", kChannelUrlDefaultsKey,
              [&context](std::string url) { context.engine().setChannelUrl(std::move(url)); });
}

void handleGetAppId(PluginContext& context, const PluginCallPtr& call) {
  call->resolve(Json{{"appId", context.engine().settings().appId}});
}

void handleSetAppId(PluginContext& context, const PluginCallPtr& call) {
  if (!context.settings().allowModifyAppId) {
    context.logger().error("setAppId called without allowModifyAppId");
    call->reject(
        "setAppId called without allowModifyAppId set allowModifyAppId in your config to true to allow it",
        std::string(code::kNotAllowed));
    return;
  }
  const auto appId = call->getString("appId");
  // The start-up refuses an empty id, and the id names the app's folder: neither may come in later.
  if (!appId || appId->empty()) return rejectLogged(context, call, "setAppId called without appId");
  if (unsafeAppIdMessage(*appId)) {
    return rejectLogged(context, call,
                        "setAppId called with an appId that cannot be used: no \"/\", \"..\" or control "
                        "characters, not \".\", at most 255 bytes");
  }
  context.engine().setAppId(*appId);
  call->resolve();
}

}  // namespace lumorel::plugin
