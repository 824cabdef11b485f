#pragma once
// The JavaScript methods that read or change what the plug-in tells the update service about
// itself: device id, custom id, app id, plug-in and builtin versions, and the three endpoints.
// A change is read by the service calls, the statistics and the automatic cycle from then on.
#include "platform/host.h"

namespace lumorel::plugin {

class PluginContext;

void handleGetBuiltinVersion(PluginContext& context, const PluginCallPtr& call);
void handleGetDeviceId(PluginContext& context, const PluginCallPtr& call);
void handleGetPluginVersion(const PluginCallPtr& call);
void handleSetCustomId(PluginContext& context, const PluginCallPtr& call);
void handleSetUpdateUrl(PluginContext& context, const PluginCallPtr& call);
void handleSetStatsUrl(PluginContext& context, const PluginCallPtr& call);
void handleSetChannelUrl(PluginContext& context, const PluginCallPtr& call);
void handleGetAppId(PluginContext& context, const PluginCallPtr& call);
void handleSetAppId(PluginContext& context, const PluginCallPtr& call);

}  // namespace lumorel::plugin
