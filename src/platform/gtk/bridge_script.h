#pragma once
// The user script that defines the page's plug-in objects (window.Lumorel, ...): the page half of
// the bridge (web/lumorel-bridge.js) called with the loaded plug-ins' method tables.
#include <string>
#include <vector>

#include "platform/host.h"

namespace lumorel::gtk {

std::string bridgeUserScript(const std::string& handlerName, const std::string& token,
                             const std::vector<Plugin*>& plugins);

// 128 random bits as hex, fresh for every process.
std::string newBridgeToken();

}  // namespace lumorel::gtk
