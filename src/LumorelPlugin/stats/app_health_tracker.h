#pragma once
// Infers that the previous run crashed. A session marker in the defaults store says "a session is
// running in the foreground"; the plug-in clears it whenever the app leaves the foreground in order
// (background, termination). A marker still set at the next start means the process ended while in
// the foreground — a crash, a kill — and that session is reported once as "app_crash". Memory
// warnings are reported as they come. Both go through the statistics queue and obey its rules.
//
// Main thread only. Every write is flushed at once, so the marker is on disk when the process ends.
#include <functional>
#include <string>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/service/stats_reporter.h"
#include "platform/clock.h"
#include "platform/defaults_store.h"

namespace lumorel::plugin {

class AppHealthTracker {
 public:
  struct Keys {
    std::string appSessionIdDefaultsKey;
    std::string appSessionForegroundDefaultsKey;
    std::string appSessionStartedAtDefaultsKey;
    std::string lastReportedUncleanSessionDefaultsKey;
  };
  // The keys the plug-in uses.
  static Keys pluginKeys();

  // `stats` reports for the engine; `currentBundle` is the bundle the engine shows now.
  AppHealthTracker(StatsReporter& stats, std::function<BundleInfo()> currentBundle, DefaultsStore& defaults,
                   Clock& clock, Keys keys);

  // Once at start-up, before startSession: reports the previous session when it ended in the
  // foreground and was not reported yet. Marks it reported even when the statistic is skipped.
  void reportPreviousUncleanExit();
  // A new session id, in the foreground, started now.
  void startSession();
  void markForeground(bool foreground);
  void reportMemoryWarning();

 private:
  std::string currentVersionName() const;

  StatsReporter& stats_;
  std::function<BundleInfo()> currentBundle_;
  DefaultsStore& defaults_;
  Clock& clock_;
  Keys keys_;
};

}  // namespace lumorel::plugin
