/*
 * Answers three page calls directly from the update cycle, which holds the state; none of them
 * rejects.
 */
#include "LumorelPlugin/calls/auto_update_calls.h"

#include "LumorelPlugin/cycle/update_cycle.h"

namespace lumorel::plugin {

void handleIsAutoUpdateEnabled(UpdateCycle& cycle, const PluginCallPtr& call) {
  call->resolve(Json{{"enabled", cycle.autoUpdateEnabled()}});
}

void handleIsAutoUpdateAvailable(UpdateCycle& cycle, const PluginCallPtr& call) {
  call->resolve(Json{{"available", !cycle.hostServesRemoteUrl()}});
}

void handleTriggerUpdateCheck(UpdateCycle& cycle, const PluginCallPtr& call) {
  const std::string status = cycle.triggerBackgroundUpdateCheck();
  // A check that was not queued still resolves, so the page has to read the fields to find out.
  call->resolve(Json{{"status", status}, {"queued", status == "queued"}});
}

}  // namespace lumorel::plugin
