#include "LumorelPlugin/calls/manifest_calls.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/calls/saved_call.h"
#include "LumorelPlugin/service/url_text.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

std::optional<std::vector<ManifestEntry>> manifestOption(const PluginCall& call) {
  const std::optional<Json> array = call.getArray("manifest");
  if (!array) return std::nullopt;
  std::vector<ManifestEntry> entries;
  for (const Json& value : *array) {
    std::optional<ManifestEntry> entry = ManifestEntry::fromJson(value);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

namespace {

// The manifest option, or the method's refusal (logged) and nothing.
std::optional<std::vector<ManifestEntry>> requireManifest(PluginContext& context, const PluginCallPtr& call,
                                                          const std::string& method) {
  std::optional<std::vector<ManifestEntry>> manifest = manifestOption(*call);
  if (!manifest) {
    context.logger().error(method + " called without manifest");
    call->reject(method + " called without manifest");
  }
  return manifest;
}

}  // namespace

void handleGetMissingBundleFiles(PluginContext& context, const PluginCallPtr& call) {
  std::optional<std::vector<ManifestEntry>> manifest =
      requireManifest(context, call, "getMissingBundleFiles");
  if (!manifest) return;
  const std::string sessionKey = call->getString("sessionKey").value_or("");
  const Platform& platform = context.platform();
  const SavedCall saved(call, platform.host, *platform.dispatcher);
  OveloUpdater& engine = context.engine();
  platform.dispatcher->global(QoS::Utility)
      .async([&engine, saved, manifest = std::move(*manifest), sessionKey] {
        saved.resolveOnMain(engine.missingBundleFilesResult(manifest, sessionKey));
      });
}

void handleGetBundleDownloadSize(PluginContext& context, const PluginCallPtr& call) {
  std::optional<std::vector<ManifestEntry>> manifest =
      requireManifest(context, call, "getBundleDownloadSize");
  if (!manifest) return;
  const std::string updateUrl = context.updateUrl();
  if (!parsesAsUrl(updateUrl)) {
    context.logger().error("getBundleDownloadSize called without valid updateUrl");
    call->reject("getBundleDownloadSize called without valid updateUrl");
    return;
  }
  const std::string version = call->getString("version").value_or("");
  const Platform& platform = context.platform();
  const SavedCall saved(call, platform.host, *platform.dispatcher);
  OveloUpdater& engine = context.engine();
  platform.dispatcher->global(QoS::Utility)
      .async([&engine, saved, manifest = std::move(*manifest), updateUrl, version] {
        try {
          saved.resolveOnMain(engine.getBundleDownloadSize(updateUrl, version, manifest));
        } catch (const std::exception& e) {
          saved.rejectOnMain("getBundleDownloadSize failed: " + std::string(e.what()));
        }
      });
}

}  // namespace lumorel::plugin
