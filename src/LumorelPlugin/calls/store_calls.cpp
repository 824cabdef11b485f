/*
 * Asks the store about the app, opens its store page, and turns down in-app updates. Lookups run
 * on a background queue with the call held in a SavedCall, and a failed lookup or a page that does
 * not open is rejected as STORE_FAILED. Both ways to a store page, a given id or a lookup, meet in
 * openStorePage, which checks the URL and opens it on the main queue.
 */
#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/calls/store_calls.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/calls/saved_call.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/startup/plugin_context.h"
#include "LumorelPlugin/service/url_text.h"
#include "LumorelPlugin/store/store_lookup.h"
#include "platform/ui.h"

namespace lumorel::plugin {
namespace {

StoreEndpoints endpointsOf(const PluginContext& context) {
  return {context.settings().storeLookupUrl, context.settings().storePageUrl};
}

// Without a package, or when it lacks a field, the version stays "0.0.0" and the build "0", so the
// lookup still has values to work with.
StoreApp storeAppOf(const PluginContext& context) {
  StoreApp app{context.engine().settings().appId, "0.0.0", "0"};
  if (const AppPackage* package = context.platform().package) {
    app.versionName = package->versionName().value_or("0.0.0");
    app.versionCode = package->buildNumber().value_or("0");
  }
  return app;
}

// Hands the page to the desktop's handler for its URL, on the main queue.
void openStorePage(PluginContext& context, const SavedCall& saved, const std::string& url) {
  context.platform().dispatcher->onMain([&context, saved, url] {
    Host* host = context.platform().host;
    // Both routes to a store page pass this test, so a URL built from an id or returned by a
    // lookup is opened only if it counts as a web URL.
    if (!isWebUrl(url)) return saved.rejectOnMain("Invalid App Store URL", code::kStoreFailed);
    if (!host) return saved.rejectOnMain("Failed to open App Store", code::kStoreFailed);
    // The outcome arrives in a callback, so the callback carries its own copy of saved and gives
    // the one answer.
    host->ui().openExternalUrl(url, [saved](bool opened) {
      if (opened) {
        saved.resolveOnMain(Json());
      } else {
        saved.rejectOnMain("Failed to open App Store", code::kStoreFailed);
      }
    });
  });
}

// Answers at once on the calling thread, so the call need not be saved; the log line and the
// page's message are separate texts.
void refuseInAppUpdate(PluginContext& context, const PluginCallPtr& call, const char* logLine, const char* message) {
  context.logger().warn(logLine);
  call->reject(message, std::string(code::kNotSupported));
}

}  // namespace

void handleGetAppUpdateInfo(PluginContext& context, const PluginCallPtr& call) {
  const std::string country = call->getString("country").value_or("US");
  const StoreApp app = storeAppOf(context);
  context.logger().info("Getting App Store update info for " + app.appId + " in country " + country);
  const Platform& platform = context.platform();
  SavedCall saved(call, platform.host, *platform.dispatcher);
  platform.dispatcher->global(QoS::Background).async([&context, saved, app, country] {
    auto info = lookupAppUpdateInfo(*context.platform().http, endpointsOf(context), app, country, context.logger());
    if (!info) return saved.rejectOnMain(info.status().message(), code::kStoreFailed);
    saved.resolveOnMain(*info);
  });
}

void handleOpenAppStore(PluginContext& context, const PluginCallPtr& call) {
  const Platform& platform = context.platform();
  SavedCall saved(call, platform.host, *platform.dispatcher);
  // The appId option is used as a store id, from which the page URL is built without a lookup;
  // only the app's own id from the settings has to be looked up.
  if (auto storeId = call->getString("appId")) {
    return openStorePage(context, saved, storePageUrlForId(endpointsOf(context), *storeId));
  }
  const std::string appId = context.engine().settings().appId;
  platform.dispatcher->global(QoS::Background).async([&context, saved, appId] {
    auto url = storePageUrl(*context.platform().http, endpointsOf(context), appId, context.logger());
    if (!url) return saved.rejectOnMain(url.status().message(), code::kStoreFailed);
    openStorePage(context, saved, *url);
  });
}

void handlePerformImmediateUpdate(PluginContext& context, const PluginCallPtr& call) {
  refuseInAppUpdate(context, call, "performImmediateUpdate is not supported on iOS. Use openAppStore() instead.",
                    "In-app updates are not supported on iOS. Use openAppStore() to direct users to the App Store.");
}

void handleStartFlexibleUpdate(PluginContext& context, const PluginCallPtr& call) {
  refuseInAppUpdate(context, call, "startFlexibleUpdate is not supported on iOS. Use openAppStore() instead.",
                    "Flexible updates are not supported on iOS. Use openAppStore() to direct users to the App Store.");
}

void handleCompleteFlexibleUpdate(PluginContext& context, const PluginCallPtr& call) {
  refuseInAppUpdate(context, call, "completeFlexibleUpdate is not supported on iOS.",
                    "Flexible updates are not supported on iOS.");
}

}  // namespace lumorel::plugin
