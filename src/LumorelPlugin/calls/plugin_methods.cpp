#include "LumorelPlugin/calls/plugin_methods.h"

#include "LumorelPlugin/calls/auto_update_calls.h"
#include "LumorelPlugin/calls/bundle_query_calls.h"
#include "LumorelPlugin/calls/bundle_selection_call.h"
#include "LumorelPlugin/calls/download_call.h"
#include "LumorelPlugin/calls/readiness_calls.h"
#include "LumorelPlugin/calls/update_check_call.h"
#include "LumorelPlugin/calls/web_view_error_call.h"

namespace lumorel::plugin {

namespace {

using Call = const PluginCallPtr&;
constexpr ReturnKind promise = ReturnKind::promise;

}  // namespace

const MethodTable<LumorelCalls>& lumorelMethodTable() {
  // The host registers the methods in this order; keep new rows where their name already stands.
  static const MethodTable<LumorelCalls> table({
      {"download", promise, [](LumorelCalls& t, Call c) { t.download.handleDownload(c); }},
      {"setUpdateUrl", promise, nullptr},
      {"setStatsUrl", promise, nullptr},
      {"setChannelUrl", promise, nullptr},
      {"set", promise, [](LumorelCalls& t, Call c) { t.selection.handleSet(c); }},
      {"startPreviewSession", promise, nullptr},
      {"listPreviews", promise, nullptr},
      {"setPreview", promise, nullptr},
      {"resetPreview", promise, nullptr},
      {"deletePreview", promise, nullptr},
      {"checkPreviewUpdate", promise, nullptr},
      {"updatePreview", promise, nullptr},
      {"list", promise, [](LumorelCalls& t, Call c) { handleList(t.engine, c); }},
      {"delete", promise, nullptr},
      {"setBundleError", promise, nullptr},
      {"reset", promise, [](LumorelCalls& t, Call c) { handleReset(t.readiness, t.logger, c); }},
      {"current", promise, [](LumorelCalls& t, Call c) { handleCurrent(t.engine, t.nativeVersion, c); }},
      {"reload", promise, [](LumorelCalls& t, Call c) { handleReload(t.readiness, c); }},
      {"notifyAppReady", promise, [](LumorelCalls& t, Call c) { handleNotifyAppReady(t.readiness, c); }},
      {"setMultiDelay", promise, nullptr},
      {"cancelDelay", promise, nullptr},
      {"getLatest", promise, [](LumorelCalls& t, Call c) { t.updateCheck.handleGetLatest(c); }},
      {"getMissingBundleFiles", promise, nullptr},
      {"getBundleDownloadSize", promise, nullptr},
      {"triggerUpdateCheck", promise, [](LumorelCalls& t, Call c) { handleTriggerUpdateCheck(t.cycle, c); }},
      {"setChannel", promise, nullptr},
      {"unsetChannel", promise, nullptr},
      {"reportWebViewError", promise,
       [](LumorelCalls& t, Call c) { handleReportWebViewError(t.webViewReporter, c); }},
      {"getChannel", promise, nullptr},
      {"listChannels", promise, nullptr},
      {"setCustomId", promise, nullptr},
      {"getDeviceId", promise, nullptr},
      {"getPluginVersion", promise, nullptr},
      {"next", promise, [](LumorelCalls& t, Call c) { t.selection.handleNext(c); }},
      {"isAutoUpdateEnabled", promise,
       [](LumorelCalls& t, Call c) { handleIsAutoUpdateEnabled(t.cycle, c); }},
      {"getBuiltinVersion", promise, nullptr},
      {"isAutoUpdateAvailable", promise,
       [](LumorelCalls& t, Call c) { handleIsAutoUpdateAvailable(t.cycle, c); }},
      {"getNextBundle", promise, nullptr},
      {"getFailedUpdate", promise, [](LumorelCalls& t, Call c) { handleGetFailedUpdate(t.readiness, c); }},
      {"setShakeMenu", promise, nullptr},
      {"isShakeMenuEnabled", promise, nullptr},
      {"setShakeChannelSelector", promise, nullptr},
      {"isShakeChannelSelectorEnabled", promise, nullptr},
      {"getAppId", promise, nullptr},
      {"setAppId", promise, nullptr},
      {"getAppUpdateInfo", promise, nullptr},
      {"openAppStore", promise, nullptr},
      {"performImmediateUpdate", promise, nullptr},
      {"startFlexibleUpdate", promise, nullptr},
      {"completeFlexibleUpdate", promise, nullptr},
  });
  return table;
}

const std::vector<PluginMethod>& lumorelPluginMethods() {
  static const std::vector<PluginMethod> methods = lumorelMethodTable().methods();
  return methods;
}

}  // namespace lumorel::plugin
