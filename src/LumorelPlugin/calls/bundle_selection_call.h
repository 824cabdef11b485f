#pragma once
// The JavaScript `next` and `set`: choose the bundle that runs after the next move to the background,
// or switch to a bundle now and reload the page on it.
#include <functional>
#include <string>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/readiness/app_readiness.h"
#include "platform/host.h"

namespace lumorel::plugin {

class AppReadiness;
class PluginContext;

class BundleSelectionCall {
 public:
  BundleSelectionCall(PluginContext& context, AppReadiness& readiness);

  void handleNext(const PluginCallPtr& call);  // main
  void handleSet(const PluginCallPtr& call);   // main

 private:
  void rejectLogged(const PluginCallPtr& call, const std::string& message, const char* code);

  OveloUpdater& engine_;
  Logger& logger_;
  AppReadiness& readiness_;
  PluginContext& context_;
};

}  // namespace lumorel::plugin
