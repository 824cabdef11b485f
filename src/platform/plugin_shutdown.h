#pragma once
// The host's stop-and-drain step at termination, before it destroys its plug-ins: every plug-in is
// told to stop first (so none starts new work for another that is already draining), then the main
// queue keeps running, since a draining task may wait for it, until each plug-in reports that none of
// its threads runs any more, or the time is up.
#include <functional>
#include <vector>

#include "platform/dispatch.h"
#include "platform/host.h"

namespace lumorel {

// `plugins` in loading order; they are stopped in reverse order. `runMainOnce` runs what is due on
// the main queue (and may wait briefly when nothing is). Returns the plug-ins that had not stopped
// when `timeout` passed; destroying those would free objects a running thread still uses.
std::vector<Plugin*> stopPlugins(const std::vector<Plugin*>& plugins, Millis timeout,
                                 const std::function<void()>& runMainOnce);

}  // namespace lumorel
