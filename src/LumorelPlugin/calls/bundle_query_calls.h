#pragma once
// The JavaScript `current` and `list`: what the page runs on and what is stored, read on the call
// queue without changing anything.
#include <string>

#include "LumorelPlugin/OveloUpdater.h"
#include "platform/host.h"

namespace lumorel::plugin {

// {"bundle": the current bundle, "native": the native version name}.
void handleCurrent(const OveloUpdater& engine, const std::string& nativeVersion, const PluginCallPtr& call);
// {"bundles": [...]} in the engine's list order; option "raw" (default false).
void handleList(const OveloUpdater& engine, const PluginCallPtr& call);

}  // namespace lumorel::plugin
