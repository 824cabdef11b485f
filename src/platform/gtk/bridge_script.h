#pragma once
// The user script that defines the page's plug-in objects (window.Lumorel, ...): the page half of
// the bridge (web/lumorel-bridge.js) called with the loaded plug-ins' method tables.
#include <string>
#include <vector>

#include "platform/host.h"

namespace lumorel::gtk {

struct BridgeScriptSetup {
  std::string handlerName;
  std::string token;
  // The one origin whose pages get the plug-in objects ("app://localhost", or the dev server's).
  std::string origin;
  // Copy the page's console lines and uncaught errors to the host (the shell's --verbose).
  bool forwardConsole = false;
};

std::string bridgeUserScript(const BridgeScriptSetup& setup, const std::vector<Plugin*>& plugins);

// 128 random bits as hex, fresh for every process.
std::string newBridgeToken();

}  // namespace lumorel::gtk
