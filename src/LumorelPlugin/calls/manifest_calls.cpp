#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/calls/manifest_calls.h"

#include <functional>
#include <memory>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/calls/saved_call.h"
#include "LumorelPlugin/service/url_text.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

// One bad element discards the whole list, so callers do not work on part of a manifest. An empty
// array is accepted and gives an empty list, which differs from no value.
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

Json bundleDownloadSizeAnswer(const Json& answer) {
  auto count = [&](const char* key) -> Json {
    auto it = answer.is_object() ? answer.find(key) : answer.end();
    return answer.is_object() && it != answer.end() && it->is_number() ? *it : Json(0);
  };
  Json files = Json::array();
  if (answer.is_object() && answer.contains("files") && answer["files"].is_array()) {
    for (const Json& file : answer["files"]) {
      if (!file.is_object()) continue;
      Json kept{{"file_name", file.value("file_name", Json("")).is_string() ? file["file_name"] : Json("")},
                {"file_hash", file.value("file_hash", Json("")).is_string() ? file["file_hash"] : Json("")}};
      if (file.contains("size") && file["size"].is_number()) kept["size"] = file["size"];
      files.push_back(std::move(kept));
    }
  }
  Json out{{"totalSize", count("totalSize")}, {"knownFiles", count("knownFiles")},
           {"unknownFiles", count("unknownFiles")}, {"files", std::move(files)}};
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) out["error"] = answer["error"];
  return out;
}

namespace {

// The manifest option, or the method's refusal (logged) and nothing.
std::optional<std::vector<ManifestEntry>> requireManifest(PluginContext& context, const PluginCallPtr& call,
                                                          const std::string& method) {
  std::optional<std::vector<ManifestEntry>> manifest = manifestOption(*call);
  if (!manifest) {
    context.logger().error(method + " called without manifest");
    call->reject(method + " called without manifest", std::string(code::kInvalidArgument));
  }
  return manifest;
}

// Runs `work` with the engine on a utility queue, unless the plug-in went away before it began; the
// call is then answered as the other background calls answer it rather than reaching a freed engine.
void withEngineOnUtilityQueue(PluginContext& context, const PluginCallPtr& call,
                              std::function<void(OveloUpdater&, const SavedCall&)> work) {
  const Platform& platform = context.platform();
  const SavedCall saved(call, platform.host, *platform.dispatcher);
  std::weak_ptr<bool> alive = context.lifetime();
  OveloUpdater& engine = context.engine();
  platform.dispatcher->global(QoS::Utility).async([alive, &engine, saved, work = std::move(work)] {
    const std::shared_ptr<bool> held = alive.lock();
    if (!held || !*held) {
      saved.rejectOnMain("Lumorel is no longer loaded", code::kUnavailable);
      return;
    }
    work(engine, saved);
  });
}

}  // namespace

void handleGetMissingBundleFiles(PluginContext& context, const PluginCallPtr& call) {
  std::optional<std::vector<ManifestEntry>> manifest =
      requireManifest(context, call, "getMissingBundleFiles");
  if (!manifest) return;
  const std::string sessionKey = call->getString("sessionKey").value_or("");
  withEngineOnUtilityQueue(context, call, [manifest = std::move(*manifest), sessionKey](OveloUpdater& engine,
                                                                                         const SavedCall& saved) {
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
    call->reject("getBundleDownloadSize called without valid updateUrl", std::string(code::kInvalidArgument));
    return;
  }
  const std::string version = call->getString("version").value_or("");
  withEngineOnUtilityQueue(context, call, [manifest = std::move(*manifest), updateUrl, version](
                                              OveloUpdater& engine, const SavedCall& saved) {
    try {
      saved.resolveOnMain(bundleDownloadSizeAnswer(engine.getBundleDownloadSize(updateUrl, version, manifest)));
    } catch (const std::exception& e) {
      saved.rejectOnMain("getBundleDownloadSize failed: " + std::string(e.what()), code::kUpdateCheckFailed);
    }
  });
}

}  // namespace lumorel::plugin
