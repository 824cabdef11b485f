#pragma once
// The engine's download progress as JavaScript and the statistics see it: a "download" event for
// every report, "downloadComplete" and "download_complete" at 100, and a "download_NN" statistic
// for every tenth percent (or every report when the engine asks for all of them).
#include <functional>
#include <optional>
#include <string>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "platform/json.h"

namespace lumorel {
class OveloUpdater;
}

namespace lumorel::plugin {

class PluginContext;

class DownloadProgress {
 public:
  explicit DownloadProgress(PluginContext& context);

  // The engine's notifyDownloadRaw.
  void notifyDownload(const std::string& id, int percent, bool ignoreMultipleOfTen,
                      const std::optional<BundleInfo>& bundle);

 private:
  OveloUpdater& engine_;
  PluginContext& context_;
};

}  // namespace lumorel::plugin
