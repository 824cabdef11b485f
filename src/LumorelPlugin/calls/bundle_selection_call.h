#pragma once
// The JavaScript `next` and `set`: choose the bundle that runs after the next move to the background,
// or switch to a bundle now and reload the page on it.
#include <functional>
#include <string>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/readiness/bundle_reload.h"
#include "platform/host.h"

namespace lumorel::plugin {

struct BundleSelectionHooks {
  // Sends a plug-in event from the calling thread.
  std::function<void(const std::string& event, const Json& payload, bool retain)> notify;
  std::function<bool()> previewSessionEnabled;
  // Keeps the preview session's own record of which bundle it shows.
  std::function<void(const BundleInfo& bundle)> recordPreviewSwitch;
  std::function<void()> schedulePreviewAlert;
};

class BundleSelectionCall {
 public:
  BundleSelectionCall(OveloUpdater& engine, Logger& logger, BundleReload& reload, BundleSelectionHooks hooks);

  void handleNext(const PluginCallPtr& call);  // main
  void handleSet(const PluginCallPtr& call);   // main

 private:
  void rejectLogged(const PluginCallPtr& call, const std::string& message);

  OveloUpdater& engine_;
  Logger& logger_;
  BundleReload& reload_;
  BundleSelectionHooks hooks_;
};

}  // namespace lumorel::plugin
