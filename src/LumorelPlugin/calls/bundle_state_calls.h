#pragma once
// The JavaScript `delete`, `setBundleError` and `getNextBundle`: remove a stored bundle, mark one as
// failed by hand, and read which bundle the next move to the background installs.
#include "platform/host.h"

namespace lumorel::plugin {

class PluginContext;
class UpdateCycle;

void handleDelete(PluginContext& context, const PluginCallPtr& call);
void handleSetBundleError(PluginContext& context, UpdateCycle& cycle, const PluginCallPtr& call);
// The bundle object itself, or nothing when no next bundle is set.
void handleGetNextBundle(PluginContext& context, const PluginCallPtr& call);

}  // namespace lumorel::plugin
