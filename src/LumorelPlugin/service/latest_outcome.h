#pragma once
// How the JavaScript method getLatest settles from an update-check result: resolve with the result,
// or reject with the service's own texts; and whether a breaking update is to be announced.
#include <optional>
#include <string>

#include "LumorelPlugin/service/app_version.h"
#include "platform/json.h"

namespace lumorel {

struct LatestOutcome {
  bool resolve = false;
  Json result;                // the object to resolve with (the result after normalisation)
  std::string rejectMessage;  // when not resolving
  // When set, "breakingAvailable" and then "majorAvailable" are sent with {"version": this}.
  std::optional<std::string> breakingVersion;
};

// Whether the result announces a breaking update: its breaking flag, the error
// "disable_auto_update_to_major" or the message "store_update_required".
bool isBreakingUpdate(const AppVersion& latest);

// currentVersionName: the current bundle's version name ("" for the builtin one).
LatestOutcome settleLatest(AppVersion latest, const std::string& currentVersionName);

}  // namespace lumorel
