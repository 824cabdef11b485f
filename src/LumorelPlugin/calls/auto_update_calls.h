#pragma once
// The JavaScript queries and trigger of the automatic cycle: isAutoUpdateEnabled,
// isAutoUpdateAvailable and triggerUpdateCheck.
#include "platform/host.h"

namespace lumorel::plugin {

class UpdateCycle;

void handleIsAutoUpdateEnabled(UpdateCycle& cycle, const PluginCallPtr& call);
// Unavailable only while the host serves a remote URL instead of the bundle.
void handleIsAutoUpdateAvailable(UpdateCycle& cycle, const PluginCallPtr& call);
// Runs whatever the automatic mode is, "off" included.
void handleTriggerUpdateCheck(UpdateCycle& cycle, const PluginCallPtr& call);

}  // namespace lumorel::plugin
