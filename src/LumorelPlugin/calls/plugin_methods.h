#pragma once
// The JavaScript methods of the live-update plug-in: one table that gives the host its method list
// (in the order it registers them) and routes each call to its handler.
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/method_table.h"

namespace lumorel {
class Logger;
class OveloUpdater;
}  // namespace lumorel

namespace lumorel::plugin {

class AppReadiness;
class BundleReload;
class BundleSelectionCall;
class DeveloperMenu;
class DownloadCall;
class PluginContext;
class PreviewSession;
class PreviewUpdate;
class UpdateCheckCall;
class UpdateCycle;
class WebViewStatsReporter;

// What the JavaScript methods reach, gathered for one call.
struct LumorelCalls {
  OveloUpdater& engine;
  Logger& logger;
  BundleReload& reload;
  AppReadiness& readiness;
  UpdateCycle& cycle;
  UpdateCheckCall& updateCheck;
  BundleSelectionCall& selection;
  DownloadCall& download;
  WebViewStatsReporter* webViewReporter;  // null until load created it
  std::string nativeVersion;
  PluginContext& context;
  PreviewSession& preview;
  PreviewUpdate& previewUpdate;
  DeveloperMenu& menu;
};

// Fifty methods, every one answering through a promise; rows without a handler are not built yet.
const MethodTable<LumorelCalls>& lumorelMethodTable();
const std::vector<PluginMethod>& lumorelPluginMethods();

}  // namespace lumorel::plugin
