#pragma once
// The JavaScript `setMultiDelay` and `cancelDelay`: store or clear the conditions that hold a
// downloaded update back.
#include "platform/host.h"

namespace lumorel {
class Logger;
}

namespace lumorel::plugin {

class DelayUpdateUtils;

// Option "delayConditions": the whole list replaces the stored one.
void handleSetMultiDelay(DelayUpdateUtils& delay, Logger& logger, const PluginCallPtr& call);
void handleCancelDelay(DelayUpdateUtils& delay, Logger& logger, const PluginCallPtr& call);

}  // namespace lumorel::plugin
