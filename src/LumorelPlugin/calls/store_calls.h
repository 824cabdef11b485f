#pragma once
// getAppUpdateInfo and openAppStore ask the store on a background queue and answer on the main
// queue; the three in-app-update methods exist for parity with other platforms and always refuse.
#include "platform/host.h"

namespace lumorel::plugin {

class PluginContext;

void handleGetAppUpdateInfo(PluginContext& context, const PluginCallPtr& call);
void handleOpenAppStore(PluginContext& context, const PluginCallPtr& call);
void handlePerformImmediateUpdate(PluginContext& context, const PluginCallPtr& call);
void handleStartFlexibleUpdate(PluginContext& context, const PluginCallPtr& call);
void handleCompleteFlexibleUpdate(PluginContext& context, const PluginCallPtr& call);

}  // namespace lumorel::plugin
