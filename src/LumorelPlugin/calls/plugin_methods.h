#pragma once
// The JavaScript methods of the live-update plug-in, in the order the host registers them.
#include <vector>

#include "platform/host.h"

namespace lumorel::plugin {

// Fifty methods, every one answering through a promise.
const std::vector<PluginMethod>& lumorelPluginMethods();

}  // namespace lumorel::plugin
