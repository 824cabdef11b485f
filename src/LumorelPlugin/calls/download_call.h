#pragma once
// The JavaScript download: fetches a bundle archive by hand, verifies its checksum (deleting a
// bundle that fails it) and announces it, without scheduling or switching it and without touching
// the automatic cycle's download mark.
#include <functional>
#include <memory>
#include <string>

#include "platform/host.h"
#include "platform/json.h"
#include "platform/platform.h"

namespace lumorel {
class Logger;
class OveloUpdater;
}  // namespace lumorel

namespace lumorel::plugin {

class PluginContext;

inline constexpr const char* kInvalidManifest = "Download called with a manifest that is not a list of entries";

class DownloadCall {
 public:
  explicit DownloadCall(PluginContext& context);
  ~DownloadCall();

  void handleDownload(const PluginCallPtr& call);

 private:
  OveloUpdater& engine_;
  Platform platform_;
  Logger& logger_;
  PluginContext& context_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
