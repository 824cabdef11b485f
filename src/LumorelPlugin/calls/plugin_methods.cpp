/*
 * Connects the JavaScript method names to the handlers that carry them out. Each row holds a name,
 * a return kind and a lambda that takes a LumorelCalls and the call; the lambda picks out the
 * members its handler needs and forwards. A row does no checking and gives no answer of its own,
 * so validation, threading and resolving are left to the handlers. The list of methods for
 * registration is derived from the same table, so the two cannot drift apart.
 */
#include "LumorelPlugin/calls/plugin_methods.h"

#include "LumorelPlugin/calls/auto_update_calls.h"
#include "LumorelPlugin/calls/bundle_query_calls.h"
#include "LumorelPlugin/calls/bundle_selection_call.h"
#include "LumorelPlugin/calls/bundle_state_calls.h"
#include "LumorelPlugin/calls/channel_calls.h"
#include "LumorelPlugin/calls/delay_calls.h"
#include "LumorelPlugin/calls/identity_calls.h"
#include "LumorelPlugin/calls/download_call.h"
#include "LumorelPlugin/calls/manifest_calls.h"
#include "LumorelPlugin/calls/menu_calls.h"
#include "LumorelPlugin/calls/preview_calls.h"
#include "LumorelPlugin/calls/readiness_calls.h"
#include "LumorelPlugin/calls/store_calls.h"
#include "LumorelPlugin/calls/update_check_call.h"
#include "LumorelPlugin/delay/delay_update_utils.h"
#include "LumorelPlugin/startup/plugin_context.h"
#include "LumorelPlugin/calls/web_view_error_call.h"

namespace lumorel::plugin {

namespace {

using Call = const PluginCallPtr&;
// Shortens the rows below. The handlers return void and answer through the call object, in some
// cases after they have returned, so each method is declared as one that gives a promise.
constexpr ReturnKind promise = ReturnKind::promise;

// Created by load before any call can arrive.
DelayUpdateUtils& delayOf(LumorelCalls& t) { return *t.context.delayUpdateUtils(); }

}  // namespace

// Builds the table on the first call and returns the same one afterwards; C++ initialises a
// function-local static once, even with several threads. The lambdas capture nothing, so the table
// belongs to no plug-in instance, and state arrives through the LumorelCalls argument. A new
// method needs its handler's header included above and a row here. checkPreviewUpdate and
// updatePreview share handlePreviewUpdate and differ in the last argument, false for the first and
// true for the second. The two delay rows use delayOf, which dereferences a pointer and so relies
// on load having run.
const MethodTable<LumorelCalls>& lumorelMethodTable() {
  // The host registers the methods in this order; keep new rows where their name already stands.
  static const MethodTable<LumorelCalls> table({
      {"download", promise, [](LumorelCalls& t, Call c) { t.download.handleDownload(c); }},
      {"setUpdateUrl", promise, [](LumorelCalls& t, Call c) { handleSetUpdateUrl(t.context, c); }},
      {"setStatsUrl", promise, [](LumorelCalls& t, Call c) { handleSetStatsUrl(t.context, c); }},
      {"setChannelUrl", promise, [](LumorelCalls& t, Call c) { handleSetChannelUrl(t.context, c); }},
      {"set", promise, [](LumorelCalls& t, Call c) { t.selection.handleSet(c); }},
      {"startPreviewSession", promise, [](LumorelCalls& t, Call c) { handleStartPreviewSession(t.preview, c); }},
      {"listPreviews", promise, [](LumorelCalls& t, Call c) { handleListPreviews(t.preview, c); }},
      {"setPreview", promise, [](LumorelCalls& t, Call c) { handleSetPreview(t.context, t.preview, c); }},
      {"resetPreview", promise, [](LumorelCalls& t, Call c) { handleResetPreview(t.context, t.preview, c); }},
      {"deletePreview", promise, [](LumorelCalls& t, Call c) { handleDeletePreview(t.context, t.preview, c); }},
      {"checkPreviewUpdate", promise,
       [](LumorelCalls& t, Call c) { handlePreviewUpdate(t.context, t.preview, t.previewUpdate, c, false); }},
      {"updatePreview", promise,
       [](LumorelCalls& t, Call c) { handlePreviewUpdate(t.context, t.preview, t.previewUpdate, c, true); }},
      {"list", promise, [](LumorelCalls& t, Call c) { handleList(t.engine, c); }},
      {"delete", promise, [](LumorelCalls& t, Call c) { handleDelete(t.context, c); }},
      {"setBundleError", promise, [](LumorelCalls& t, Call c) { handleSetBundleError(t.context, t.cycle, c); }},
      {"reset", promise, [](LumorelCalls& t, Call c) { handleReset(t.readiness, t.logger, c); }},
      {"current", promise, [](LumorelCalls& t, Call c) { handleCurrent(t.engine, t.nativeVersion, c); }},
      {"reload", promise, [](LumorelCalls& t, Call c) { handleReload(t.readiness, c); }},
      {"notifyAppReady", promise, [](LumorelCalls& t, Call c) { handleNotifyAppReady(t.readiness, c); }},
      {"setMultiDelay", promise, [](LumorelCalls& t, Call c) { handleSetMultiDelay(delayOf(t), t.logger, c); }},
      {"cancelDelay", promise, [](LumorelCalls& t, Call c) { handleCancelDelay(delayOf(t), t.logger, c); }},
      {"getLatest", promise, [](LumorelCalls& t, Call c) { t.updateCheck.handleGetLatest(c); }},
      {"getMissingBundleFiles", promise, [](LumorelCalls& t, Call c) { handleGetMissingBundleFiles(t.context, c); }},
      {"getBundleDownloadSize", promise, [](LumorelCalls& t, Call c) { handleGetBundleDownloadSize(t.context, c); }},
      {"triggerUpdateCheck", promise, [](LumorelCalls& t, Call c) { handleTriggerUpdateCheck(t.cycle, c); }},
      {"setChannel", promise, [](LumorelCalls& t, Call c) { handleSetChannel(t.context, t.cycle, c); }},
      {"unsetChannel", promise, [](LumorelCalls& t, Call c) { handleUnsetChannel(t.context, t.cycle, c); }},
      {"reportWebViewError", promise,
       [](LumorelCalls& t, Call c) { handleReportWebViewError(t.webViewReporter, c); }},
      {"getChannel", promise, [](LumorelCalls& t, Call c) { handleGetChannel(t.context, c); }},
      {"listChannels", promise, [](LumorelCalls& t, Call c) { handleListChannels(t.context, c); }},
      {"setCustomId", promise, [](LumorelCalls& t, Call c) { handleSetCustomId(t.context, c); }},
      {"getDeviceId", promise, [](LumorelCalls& t, Call c) { handleGetDeviceId(t.context, c); }},
      {"getPluginVersion", promise, [](LumorelCalls&, Call c) { handleGetPluginVersion(c); }},
      {"next", promise, [](LumorelCalls& t, Call c) { t.selection.handleNext(c); }},
      {"isAutoUpdateEnabled", promise,
       [](LumorelCalls& t, Call c) { handleIsAutoUpdateEnabled(t.cycle, c); }},
      {"getBuiltinVersion", promise, [](LumorelCalls& t, Call c) { handleGetBuiltinVersion(t.context, c); }},
      {"isAutoUpdateAvailable", promise,
       [](LumorelCalls& t, Call c) { handleIsAutoUpdateAvailable(t.cycle, c); }},
      {"getNextBundle", promise, [](LumorelCalls& t, Call c) { handleGetNextBundle(t.context, c); }},
      {"getFailedUpdate", promise, [](LumorelCalls& t, Call c) { handleGetFailedUpdate(t.readiness, c); }},
      {"setShakeMenu", promise, [](LumorelCalls& t, Call c) { handleSetShakeMenu(t.menu, t.logger, c); }},
      {"isShakeMenuEnabled", promise, [](LumorelCalls& t, Call c) { handleIsShakeMenuEnabled(t.menu, c); }},
      {"setShakeChannelSelector", promise,
       [](LumorelCalls& t, Call c) { handleSetShakeChannelSelector(t.menu, t.logger, c); }},
      {"isShakeChannelSelectorEnabled", promise,
       [](LumorelCalls& t, Call c) { handleIsShakeChannelSelectorEnabled(t.menu, c); }},
      {"getAppId", promise, [](LumorelCalls& t, Call c) { handleGetAppId(t.context, c); }},
      {"setAppId", promise, [](LumorelCalls& t, Call c) { handleSetAppId(t.context, c); }},
      {"getAppUpdateInfo", promise, [](LumorelCalls& t, Call c) { handleGetAppUpdateInfo(t.context, c); }},
      {"openAppStore", promise, [](LumorelCalls& t, Call c) { handleOpenAppStore(t.context, c); }},
      {"performImmediateUpdate", promise, [](LumorelCalls& t, Call c) { handlePerformImmediateUpdate(t.context, c); }},
      {"startFlexibleUpdate", promise, [](LumorelCalls& t, Call c) { handleStartFlexibleUpdate(t.context, c); }},
      {"completeFlexibleUpdate", promise, [](LumorelCalls& t, Call c) { handleCompleteFlexibleUpdate(t.context, c); }},
  });
  // The reference stays valid until the program's statics are destroyed, so callers may keep it.
  return table;
}

// Derives the registration list from lumorelMethodTable, so adding or removing a row there is
// enough and no second list has to be kept in step. The list is computed on the first call and
// shared by later ones. Like the table, it needs no LumorelCalls, so it can be asked for before
// one exists.
const std::vector<PluginMethod>& lumorelPluginMethods() {
  // Being static lets the function return a reference, which would dangle if the vector were a
  // plain local. Initialising it also builds the table, if that has not happened yet.
  static const std::vector<PluginMethod> methods = lumorelMethodTable().methods();
  return methods;
}

}  // namespace lumorel::plugin
