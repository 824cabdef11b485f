// The session marker across starts: a run that ended in the foreground is reported once as
// "app_crash"; an orderly exit or a first start reports nothing.
#include <gtest/gtest.h>

#include "LumorelPlugin/startup/engine_stats_reporter.h"
#include "LumorelPlugin/stats/app_health_tracker.h"
#include "support/engine_fixture.h"

namespace lumorel {
namespace {

class AppHealthTrackerTest : public ::testing::Test {
 protected:
  // One start of the app: the report, then a new session.
  plugin::AppHealthTracker start() {
    plugin::AppHealthTracker tracker(engineStats, engineStats.currentBundle(), f.defaults, f.clock,
                                     plugin::AppHealthTracker::pluginKeys());
    tracker.reportPreviousUncleanExit();
    tracker.startSession();
    return tracker;
  }
  std::vector<SentStats> crashes() const {
    std::vector<SentStats> out;
    for (const SentStats& s : f.stats->sent())
      if (s.action == "app_crash") out.push_back(s);
    return out;
  }
  EngineFixture f;
  plugin::EngineStatsReporter engineStats{*f.engine};
};

TEST_F(AppHealthTrackerTest, KillInForegroundIsReportedOnceAtTheNextStart) {
  start();
  EXPECT_TRUE(crashes().empty()) << "the very first start has no marker";
  const std::string killedSession = *f.defaults.string("Lumorel.appSessionId");
  const std::string startedAt = *f.defaults.string("Lumorel.appSessionStartedAt");
  EXPECT_EQ(startedAt, std::to_string(f.clock.wallMs()));

  f.clock.advance(Millis(5000));
  start();  // the process was killed without leaving the foreground
  ASSERT_EQ(crashes().size(), 1u);
  EXPECT_EQ(crashes()[0].versionName, f.engine->getCurrentBundle().getVersionName());
  EXPECT_EQ(crashes()[0].metadata, (StatsMetadata{{"exit_reason", "unclean_foreground_exit"},
                                                  {"exit_source", "ios_session_marker"},
                                                  {"previous_session_id", killedSession},
                                                  {"session_started_at", startedAt}}));
  EXPECT_EQ(f.defaults.string("Lumorel.lastReportedUncleanSessionId"), killedSession);
  EXPECT_NE(f.defaults.string("Lumorel.appSessionId"), killedSession) << "every start is a new session";

  // The marker of the second run is still set, but that run too ended in the foreground: it is a
  // new session and is reported; the first one never again.
  start();
  ASSERT_EQ(crashes().size(), 2u);
  EXPECT_NE(crashes()[1].metadata->at("previous_session_id"), killedSession);
}

TEST_F(AppHealthTrackerTest, OrderlyExitsAndReportedSessionsStayQuiet) {
  struct Case {
    std::string name;
    std::function<void(plugin::AppHealthTracker&)> endOfRun;
  };
  const std::vector<Case> cases = {
      {"moved to the background, then killed", [](plugin::AppHealthTracker& t) { t.markForeground(false); }},
      {"terminated", [](plugin::AppHealthTracker& t) { t.markForeground(false); }},
      {"back in the foreground, then to the background",
       [](plugin::AppHealthTracker& t) {
         t.markForeground(false);
         t.markForeground(true);
         t.markForeground(false);
       }},
  };
  for (const Case& c : cases) {
    auto tracker = start();
    c.endOfRun(tracker);
    const size_t before = crashes().size();
    start();
    EXPECT_EQ(crashes().size(), before) << c.name;
  }
  // A marker whose session was already reported (a skipped statistic counts as reported).
  f.defaults.set("Lumorel.appSessionForeground", true);
  f.defaults.set("Lumorel.lastReportedUncleanSessionId", *f.defaults.string("Lumorel.appSessionId"));
  const size_t before = crashes().size();
  start();
  EXPECT_EQ(crashes().size(), before);
}

TEST_F(AppHealthTrackerTest, MemoryWarningIsReportedWithItsSourceAndStoresNothing) {
  auto tracker = start();
  const auto keysBefore = f.defaults.keys();
  tracker.reportMemoryWarning();
  ASSERT_FALSE(f.stats->sent().empty());
  EXPECT_EQ(f.stats->sent().back(),
            (SentStats{"app_memory_warning", f.engine->getCurrentBundle().getVersionName(), std::nullopt, StatsMetadata{{"source", "ios_memory_warning"}}}));
  EXPECT_EQ(f.defaults.keys(), keysBefore);
}

}  // namespace
}  // namespace lumorel
