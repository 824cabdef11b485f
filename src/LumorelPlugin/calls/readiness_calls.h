#pragma once
// The JavaScript notifyAppReady, reload, reset and getFailedUpdate: the page confirms the bundle it
// runs on, reloads (taking a pending bundle first), goes back to the builtin or last good bundle, and
// learns which bundle was rolled back.
#include "platform/host.h"

namespace lumorel {
class Logger;
}  // namespace lumorel

namespace lumorel::plugin {

class AppReadiness;
class BundleReload;

// {"bundle": the bundle confirmed}.
void handleNotifyAppReady(AppReadiness& readiness, const PluginCallPtr& call);
void handleReload(AppReadiness& readiness, const PluginCallPtr& call);
// Options "toLastSuccessful" and "usePendingBundle" (default false).
void handleReset(AppReadiness& readiness, Logger& logger, const PluginCallPtr& call);
// {"bundle": ...} once per rollback; an empty answer when there is none to report.
void handleGetFailedUpdate(AppReadiness& readiness, const PluginCallPtr& call);

}  // namespace lumorel::plugin
