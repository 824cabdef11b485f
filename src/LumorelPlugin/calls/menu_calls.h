#pragma once
// The developer menu's switches. Neither is kept: the next start reads the configuration again.
#include "platform/host.h"

namespace lumorel {
class Logger;
}

namespace lumorel::plugin {

class DeveloperMenu;

void handleSetShakeMenu(DeveloperMenu& menu, Logger& logger, const PluginCallPtr& call);
void handleIsShakeMenuEnabled(DeveloperMenu& menu, const PluginCallPtr& call);
void handleSetShakeChannelSelector(DeveloperMenu& menu, Logger& logger, const PluginCallPtr& call);
void handleIsShakeChannelSelectorEnabled(DeveloperMenu& menu, const PluginCallPtr& call);

}  // namespace lumorel::plugin
