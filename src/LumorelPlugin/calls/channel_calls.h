#pragma once
// setChannel, unsetChannel, getChannel and listChannels: each does its work on a utility queue and
// answers on the main queue; a successful change is made durable before the call resolves.
#include "platform/host.h"

namespace lumorel::plugin {

class PluginContext;
class UpdateCycle;

void handleSetChannel(PluginContext& context, UpdateCycle& cycle, const PluginCallPtr& call);
void handleUnsetChannel(PluginContext& context, UpdateCycle& cycle, const PluginCallPtr& call);
void handleGetChannel(PluginContext& context, const PluginCallPtr& call);
void handleListChannels(PluginContext& context, const PluginCallPtr& call);

}  // namespace lumorel::plugin
