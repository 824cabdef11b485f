#pragma once
// Pointing the web view at another bundle folder: the folder of the current bundle, the reload
// primitive with its two modes (base path, or keep the page's path), the page flag that tells the
// web application which mode is on, and the JavaScript reload that first applies a pending bundle.
#include <filesystem>
#include <functional>
#include <optional>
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

class BundleReload {
 public:
  // Knows nothing of the app-ready wait: AppReadiness arms it around the reloads it asks for.
  BundleReload(PluginContext& context, bool keepUrlPathAfterReload);

  std::filesystem::path currentBundlePath() const;
  // Schedules the page flag on the main queue; the caller keeps this object alive (the plug-in owns it).
  void applyKeepUrlPathFlag(bool enabled);
  std::optional<bool> keepUrlPathFlagLastValue() const { return keepUrlPathFlagLastValue_; }

  bool reloadWebView();  // main
  void reapplyCurrentPath();

 private:
  bool reloadOnMain();
  void baseReload(Host& host, const std::filesystem::path& folder);

  OveloUpdater& engine_;
  Platform platform_;
  Logger& logger_;
  bool keepUrlPathAfterReload_;
  std::optional<bool> keepUrlPathFlagLastValue_;  // main
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
