#pragma once
// Announcing an update that the running native build cannot take ("breakingAvailable", then
// "majorAvailable" with the same payload), for the JavaScript getLatest and the automatic check.
#include <functional>
#include <string>

#include "LumorelPlugin/service/app_version.h"
#include "platform/json.h"

namespace lumorel::plugin {

using EventSender = std::function<void(const std::string& event, const Json& payload)>;

// Sends both events with {"version": version}; "majorAvailable" never goes without the first.
void announceBreakingUpdate(const EventSender& send, const std::string& version);

// When the answer flags a breaking update: announces `version`, else the current bundle's version
// name, else "builtin". Returns whether it announced.
bool notifyBreakingAvailable(const AppVersion& latest, const std::string& version,
                             const std::string& currentVersionName, const EventSender& send);

}  // namespace lumorel::plugin
