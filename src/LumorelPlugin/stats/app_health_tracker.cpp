/*
 * Compares the session marker left by the previous run with the session id last reported, sends a
 * crash statistic if that session is new and ended in the foreground, then keeps the marker for
 * the current run. The report must come before startSession(), which overwrites the id, the
 * foreground flag and the start time it reads.
 */
#include "LumorelPlugin/stats/app_health_tracker.h"

#include "LumorelPlugin/bundle/reported_version_name.h"
#include "LumorelPlugin/service/random_uuid.h"

namespace lumorel::plugin {

AppHealthTracker::Keys AppHealthTracker::pluginKeys() {
  return Keys{"Lumorel.appSessionId", "Lumorel.appSessionForeground", "Lumorel.appSessionStartedAt",
              "Lumorel.lastReportedUncleanSessionId"};
}

AppHealthTracker::AppHealthTracker(StatsReporter& stats, std::function<BundleInfo()> currentBundle,
                                   DefaultsStore& defaults, Clock& clock, Keys keys)
    : stats_(stats), currentBundle_(std::move(currentBundle)), defaults_(defaults), clock_(clock), keys_(std::move(keys)) {}

// Asks for the bundle at the moment of the call, so a crash report names the bundle of this start,
// not one saved with the session that ended.
std::string AppHealthTracker::currentVersionName() const {
  return reportedVersionName(currentBundle_());
}

void AppHealthTracker::reportPreviousUncleanExit() {
  const auto previousId = defaults_.string(keys_.appSessionIdDefaultsKey);
  const auto lastReported = defaults_.string(keys_.lastReportedUncleanSessionDefaultsKey);
  const bool wasForeground = defaults_.boolean(keys_.appSessionForegroundDefaultsKey).value_or(false);
  // A missing flag counts as not in the foreground, so a first launch reports nothing. If session
  // "A" ended in the foreground and "A" is also the last reported id, it is skipped.
  if (!wasForeground || !previousId || previousId->empty() || lastReported == previousId) return;

  StatsMetadata metadata{{"exit_reason", "unclean_foreground_exit"},
                         {"exit_source", "ios_session_marker"},
                         {"previous_session_id", *previousId}};
  if (auto startedAt = defaults_.string(keys_.appSessionStartedAtDefaultsKey); startedAt && !startedAt->empty())
    metadata["session_started_at"] = *startedAt;
  stats_.sendStats("app_crash", currentVersionName(), std::nullopt, metadata, nullptr);
  // Written after sending: if the process ends between the two, the next start reports the session
  // again instead of losing it.
  defaults_.setString(keys_.lastReportedUncleanSessionDefaultsKey, *previousId);
  defaults_.synchronize();
}

// The last reported id is left alone. The new session's id differs from it, so an unclean end of
// this session can be reported in turn.
void AppHealthTracker::startSession() {
  // One commit: the session's three keys are written at every start.
  defaults_.setAll({{keys_.appSessionIdDefaultsKey, DefaultsValue(randomUuidText())},
                    {keys_.appSessionForegroundDefaultsKey, DefaultsValue(true)},
                    {keys_.appSessionStartedAtDefaultsKey, DefaultsValue(std::to_string(clock_.wallMs()))}});
  defaults_.synchronize();
}

void AppHealthTracker::markForeground(bool foreground) {
  // Only the flag changes; id and start time stay, so an app that returns from the background
  // continues the same session.
  defaults_.setBool(keys_.appSessionForegroundDefaultsKey, foreground);
  defaults_.synchronize();
}

void AppHealthTracker::reportMemoryWarning() {
  stats_.sendStats("app_memory_warning", currentVersionName(), std::nullopt,
                   StatsMetadata{{"source", "ios_memory_warning"}}, nullptr);
}

}  // namespace lumorel::plugin
