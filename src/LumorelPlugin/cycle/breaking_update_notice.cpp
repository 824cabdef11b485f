/*
 * Sends the two events that announce a breaking update; the conditional form first tests the
 * service's answer and chooses the version to name.
 */
#include "LumorelPlugin/cycle/breaking_update_notice.h"

#include "LumorelPlugin/service/latest_outcome.h"

namespace lumorel::plugin {

void announceBreakingUpdate(const EventSender& send, const std::string& version) {
  const Json payload{{"version", version}};
  send("breakingAvailable", payload);
  send("majorAvailable", payload);
}

bool notifyBreakingAvailable(const AppVersion& latest, const std::string& version,
                             const std::string& currentVersionName, const EventSender& send) {
  if (!isBreakingUpdate(latest)) return false;
  // With an empty `version` and a current name of "1.2.0", "1.2.0" is announced; with both empty,
  // "builtin" is.
  const std::string reported = !version.empty()              ? version
                               : !currentVersionName.empty() ? currentVersionName
                                                             : "builtin";
  announceBreakingUpdate(send, reported);
  return true;
}

}  // namespace lumorel::plugin
