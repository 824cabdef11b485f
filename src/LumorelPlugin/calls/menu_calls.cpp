#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/calls/menu_calls.h"

#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/menu/developer_menu.h"

namespace lumorel::plugin {

namespace {

const char* word(bool enabled) { return enabled ? "enabled" : "disabled"; }

}  // namespace

void handleSetShakeMenu(DeveloperMenu& menu, Logger& logger, const PluginCallPtr& call) {
  const auto enabled = call->getBool("enabled");
  if (!enabled) {
    const std::string message = "setShakeMenu called without enabled parameter";
    logger.error(message);
    call->reject(message, std::string(code::kInvalidArgument));
    return;
  }
  menu.setShakeMenuEnabled(*enabled);
  menu.reinstallGesture();
  logger.info(std::string("Shake menu ") + word(*enabled) + " with " + menu.gesture() + " gesture");
  call->resolve();
}

void handleIsShakeMenuEnabled(DeveloperMenu& menu, const PluginCallPtr& call) {
  call->resolve(Json{{"enabled", menu.shakeMenuEnabled()}, {"gesture", menu.gesture()}});
}

void handleSetShakeChannelSelector(DeveloperMenu& menu, Logger& logger, const PluginCallPtr& call) {
  const auto enabled = call->getBool("enabled");
  if (!enabled) {
    const std::string message = "setShakeChannelSelector called without enabled parameter";
    logger.error(message);
    call->reject(message, std::string(code::kInvalidArgument));
    return;
  }
  menu.setShakeChannelSelectorEnabled(*enabled);
  menu.reinstallGesture();
  logger.info(std::string("Shake channel selector ") + word(*enabled));
  call->resolve();
}

void handleIsShakeChannelSelectorEnabled(DeveloperMenu& menu, const PluginCallPtr& call) {
  call->resolve(Json{{"enabled", menu.shakeChannelSelectorEnabled()}});
}

}  // namespace lumorel::plugin
