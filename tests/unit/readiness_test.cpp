// Probation after a switch: confirmation, the time-out rollback to the fallback or to builtin, the
// failed-update record read once, the internal and JavaScript resets, "appReady" and the launch
// statistics. All timing runs on the manual clock.
#include <gtest/gtest.h>

#include "LumorelPlugin/readiness/app_readiness.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

const char* kA = "A1b2C3d4E5";  // the last good bundle
const char* kB = "B1b2C3d4E5";  // the new one on probation

// Shared setup for the tests: loadWith() brings the plugin up on a confirmed A, and switchToB(),
// which needs that state, puts B on probation. An ASSERT that fails inside either helper returns
// from the helper alone, so the test body still runs on after it. Neither helper clears the
// recorded statistics, so those of the load are still there when a test looks.
class ReadinessTest : public ::testing::Test {
 protected:
  // Both bundles and the pastVersion default are in place before make() gets the configuration,
  // and A is selected and marked successful before load(). The plugin therefore starts as it would
  // on a later run, with A good and B merely installed.
  void loadWith(Json config = Json::object()) {
    f.installBundle(kA, "2.0.0", BundleStatus::SUCCESS);
    f.installBundle(kB, "2.1.0");
    f.defaults.set("pastVersion", std::string(kA));
    f.make(std::move(config));
    ASSERT_TRUE(f.engine().set(kA));
    f.engine().setBundleStatus(kA, BundleStatus::SUCCESS);  // confirmed in an earlier run
    f.plugin().load();
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    // The load's own foreground check reports "appReady" once its wait for a confirmation runs
    // out; the tests start after that report.
    f.dispatcher.advance(Millis(f.plugin().settings().appReadyTimeout));
    // Drops the load's own events, so a test can count from zero. Log lines stay until switchToB()
    // clears them.
    f.host.clearEvents();
  }
  // Switches to B the way an update does, then reloads.
  void switchToB() {
    // set() moves the selection and reload() starts the probation. The queue is drained without
    // moving the clock, so a test still has the whole timeout ahead of it afterwards. Clearing
    // events and lines last means that a "set" event or a log line found later comes from what the
    // test did, not from this switch.
    ASSERT_TRUE(f.engine().set(kB));
    ASSERT_TRUE(f.plugin().appReadiness().reload());
    f.dispatcher.runUntilIdle();
    f.host.clearEvents();
    f.clearLines();
  }
  PluginFixture f;
};

TEST_F(ReadinessTest, ConfirmationBeforeTheTimerKeepsTheBundle) {
  loadWith();
  switchToB();
  auto c = f.call("notifyAppReady");
  ASSERT_TRUE(c->wasResolved());
  EXPECT_EQ((*c->result())["bundle"]["id"], kB);
  // Runs through the full default timeout. Without the confirmation this is the point where B
  // would be rolled back, so a B that is still current shows that the confirmation ended the
  // probation.
  f.dispatcher.advance(Millis(10000));
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
  EXPECT_EQ(f.engine().getBundleInfo(std::string(kB)).getStatus(), "success");
  EXPECT_TRUE(f.host.eventsNamed("updateFailed").empty());
  EXPECT_TRUE(f.logged(LogLevel::info, "notifyAppReady was called. This is fine: " +
                                           f.engine().getBundleInfo(std::string(kB)).toString()));
  // The previous bundle went with autoDeletePrevious (default true).
  EXPECT_EQ(f.engine().getFallbackBundle().getId(), kB);
  EXPECT_FALSE(std::filesystem::exists(f.bundleFolder(kA)));
}

TEST_F(ReadinessTest, TimeOutRollsBackToTheFallbackAndDeletesTheFailedBundle) {
  loadWith();
  switchToB();
  // Taken before the timeout because the rollback changes the stored status to error. The log
  // lines checked below quote the bundle as it was before that change.
  const BundleInfo failing = f.engine().getBundleInfo(std::string(kB));
  // Pins the limit to the millisecond: at 9999 ms B is still served, and the one extra millisecond
  // makes 10000 and starts the rollback.
  f.dispatcher.advance(Millis(9999));
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
  f.dispatcher.advance(Millis(1));
  f.dispatcher.runUntilIdle();

  EXPECT_TRUE(f.logged(LogLevel::error, "notifyAppReady was not called, roll back current bundle: " + failing.toString()));
  ASSERT_EQ(f.host.eventsNamed("updateFailed").size(), 1u);
  EXPECT_EQ(f.host.eventsNamed("updateFailed")[0].data["bundle"]["id"], kB);
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  // The last path given to the host is the one that counts, so the engine's pointer and the folder
  // being served must agree on A.
  EXPECT_EQ(f.host.basePathChanges().back().path, f.bundleFolder(kA).string());
  auto set = f.host.lastEvent("set");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->data["bundle"]["id"], kA);
  EXPECT_TRUE(set->retained);
  EXPECT_TRUE(f.logged(LogLevel::info, "Resetting to: " + f.engine().getBundleInfo(std::string(kA)).setStatus(BundleStatus::SUCCESS).toString()));
  EXPECT_EQ(f.stats->sentNamed("update_fail").size(), 1u);
  ASSERT_EQ(f.stats->sentNamed("app_launch_timeout").size(), 1u);
  EXPECT_EQ(f.stats->sentNamed("app_launch_timeout")[0].metadata->at("timeout_ms"), "10000");
  EXPECT_EQ(f.stats->sentNamed("app_launch_timeout")[0].metadata->at("source"), "app_ready_timeout");
  // Auto-delete: folder removed, record kept.
  EXPECT_TRUE(f.logged(LogLevel::info, "Deleting failing bundle: " + failing.toString()));
  EXPECT_TRUE(f.logged(LogLevel::info, std::string("Failed bundle deleted: ") + kB));
  EXPECT_FALSE(std::filesystem::exists(f.bundleFolder(kB)));
  EXPECT_TRUE(f.engine().hasBundleInfo(kB));
}

// The 3000 ms timeout also shows that the wait follows the configuration: B fails after 3 s, not
// after the default 10 s. With auto-delete off the files survive, and the error status is what
// tells the failed bundle from a usable one.
TEST_F(ReadinessTest, WithoutAutoDeleteTheFailedBundleStaysInErrorState) {
  loadWith(Json{{"autoDeleteFailed", false}, {"appReadyTimeout", 3000}});
  switchToB();
  f.dispatcher.advance(Millis(3000));
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  EXPECT_EQ(f.engine().getBundleInfo(std::string(kB)).getStatus(), "error");
  EXPECT_TRUE(std::filesystem::exists(f.bundleFolder(kB) / "index.html"));
}

TEST_F(ReadinessTest, MissingFallbackEndsOnBuiltinWithTheWarning) {
  loadWith();
  switchToB();
  // Removes A's files but not its record, so the fallback still names A when the timer runs out.
  // The rollback has to look at the disk, not just at the record, or it would serve a folder that
  // no longer exists.
  std::filesystem::remove_all(f.bundleFolder(kA));
  f.dispatcher.advance(Millis(10000));
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::warn, "Fallback bundle is not installable, resetting to builtin instead"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Resetting to builtin version"));
  EXPECT_EQ(f.engine().getCurrentBundleId(), "builtin");
  EXPECT_EQ(f.host.basePathChanges().back().path, f.package.builtinBundleFolder().string());
  auto reset = f.stats->sentNamed("reset");
  ASSERT_FALSE(reset.empty());
  // The statistic carries the version being left, B's 2.1.0, not the builtin one arrived at.
  EXPECT_EQ(reset.back().oldVersionName, "2.1.0");
}

TEST_F(ReadinessTest, GetFailedUpdateIsReadOnce) {
  loadWith();
  // Nothing to answer is null on the bridge, which the page receives as undefined.
  EXPECT_EQ(f.call("getFailedUpdate")->result(), Json());
  switchToB();
  f.dispatcher.advance(Millis(10000));
  f.dispatcher.runUntilIdle();
  auto first = f.call("getFailedUpdate");
  ASSERT_TRUE(first->wasResolved());
  EXPECT_EQ((*first->result())["bundle"]["id"], kB);
  EXPECT_EQ((*first->result())["bundle"]["version"], "2.1.0");
  // As list() and the "updateFailed" event say it: the bundle is in error, no longer pending.
  EXPECT_EQ((*first->result())["bundle"]["status"], "error");
  EXPECT_EQ(f.host.eventsNamed("updateFailed").at(0).data["bundle"]["status"], "error");
  auto listed = f.call("list")->result();
  for (const auto& b : (*listed)["bundles"]) {
    if (b["id"] == kB) {
      EXPECT_EQ(b["status"], (*first->result())["bundle"]["status"]);
    }
  }
  EXPECT_FALSE(f.defaults.contains(plugin::kLastFailedBundleKey));
  auto second = f.call("getFailedUpdate");
  EXPECT_EQ(second->result(), Json());
}

// Two memories of a failure are kept apart. getFailedUpdate uses up the stored record, while
// rolledBackBundle() outlives both that read and the deletion of B's folder, and goes away on
// reset.
TEST_F(ReadinessTest, ARolledBackBundleIsRememberedInErrorUntilTheAppResets) {
  loadWith();
  switchToB();
  f.dispatcher.advance(Millis(10000));
  f.dispatcher.runUntilIdle();
  ASSERT_FALSE(std::filesystem::exists(f.bundleFolder(kB)));
  auto& readiness = f.plugin().appReadiness();
  ASSERT_TRUE(readiness.rolledBackBundle().has_value());
  EXPECT_EQ(readiness.rolledBackBundle()->getId(), kB);
  EXPECT_EQ(readiness.rolledBackBundle()->getVersionName(), "2.1.0");
  EXPECT_EQ(readiness.rolledBackBundle()->getStatus(), "error");
  f.call("getFailedUpdate");
  EXPECT_TRUE(readiness.rolledBackBundle().has_value()) << "reading the failed update does not end the refusal";
  ASSERT_TRUE(f.call("reset")->wasResolved());
  EXPECT_FALSE(readiness.rolledBackBundle().has_value());
}

TEST_F(ReadinessTest, FailedBundleIsStillRecordedWhenTheStoreRefusesAndTheRollbackGoesOn) {
  loadWith();
  switchToB();
  // Refuses writes to this one key, so the pointers can still be saved and the rollback can
  // finish. Losing the failure record must not keep the app on a bad bundle.
  f.defaults.refuseWritesWhere([](const std::string& key) { return key == plugin::kLastFailedBundleKey; });
  f.dispatcher.advance(Millis(10000));
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::error, "Failed to persist failed bundle info Unable to encode object into data"));
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
}

TEST_F(ReadinessTest, BuiltinAndPreviewAreNeverOnProbation) {
  loadWith();
  f.engine().reset(true);
  // Calls the check directly instead of waiting for the timer, so the skip is decided inside the
  // check itself and not by leaving it unscheduled.
  f.plugin().appReadiness().runAppReadyCheck();
  EXPECT_TRUE(f.logged(LogLevel::info, "Built-in bundle is active. We skip the check for notifyAppReady."));
  // B is selected and never confirmed, which would normally end in a rollback. The preview session
  // alone keeps it current here.
  ASSERT_TRUE(f.engine().set(kB));
  f.engine().setPreviewSession(true);
  f.plugin().appReadiness().runAppReadyCheck();
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview session is active. We skip the check for notifyAppReady."));
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
}

// Counted from the switch, the first check is due at 10000 ms. Rescheduling at 6000 moves it to
// 16000, so B is still current at 12000, past the first deadline, and falls at 16000. The single
// updateFailed shows that the replaced check did not fire as well.
TEST_F(ReadinessTest, RescheduledCheckReplacesThePendingOne) {
  loadWith();
  switchToB();
  f.dispatcher.advance(Millis(6000));
  f.plugin().appReadiness().scheduleAppReadyCheck();
  f.dispatcher.advance(Millis(6000));
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
  f.dispatcher.advance(Millis(4000));
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  EXPECT_EQ(f.host.eventsNamed("updateFailed").size(), 1u);
}

// The steps build on each other: B is current for the first two, A when the pending bundle is
// applied, and B again before the plain reset. Reordering them changes what each one proves.
TEST_F(ReadinessTest, JavaScriptResetBranches) {
  loadWith();
  switchToB();
  // No pending bundle.
  auto noPending = f.call("reset", Json{{"usePendingBundle", true}});
  EXPECT_EQ(noPending->rejectMessage(), "Reset failed");
  EXPECT_TRUE(f.logged(LogLevel::error, "No pending bundle available to reset to"));
  // Back to the last good bundle.
  auto toLast = f.call("reset", Json{{"toLastSuccessful", true}});
  EXPECT_TRUE(toLast->wasResolved());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  // To the pending bundle.
  f.installBundle(kB, "2.1.0");
  ASSERT_TRUE(f.engine().setNextBundle(std::string(kB)));
  auto pending = f.call("reset", Json{{"usePendingBundle", true}});
  EXPECT_TRUE(pending->wasResolved());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
  // Applying the pending bundle uses up the pointer to it; "unknown" is the id reported when
  // nothing is pending. If it stayed set, the same bundle could be applied a second time.
  EXPECT_EQ(f.engine().getNextBundle().getId(), "unknown");
  EXPECT_EQ(f.host.lastEvent("set")->data["bundle"]["id"], kB);
  // Plain reset goes to builtin.
  auto plain = f.call("reset");
  EXPECT_TRUE(plain->wasResolved());
  EXPECT_EQ(f.engine().getCurrentBundleId(), "builtin");
}

TEST_F(ReadinessTest, PendingBundleWhoseFolderIsGoneIsNotInstallable) {
  loadWith();
  ASSERT_TRUE(f.engine().setNextBundle(std::string(kB)));
  // The folder goes after B has been accepted as the next bundle, so the refusal has to come from
  // the reset.
  std::filesystem::remove_all(f.bundleFolder(kB));
  const BundlePointers before = f.engine().captureBundlePointers();
  auto c = f.call("reset", Json{{"usePendingBundle", true}});
  EXPECT_EQ(c->rejectMessage(), "Reset failed");
  EXPECT_TRUE(f.logged(LogLevel::error, "Pending bundle is not installable"));
  // A rejected reset must leave the pointers as they were, with no half-made switch.
  EXPECT_EQ(f.engine().captureBundlePointers(), before);
}

TEST_F(ReadinessTest, SendReadyToJsWaitsForTheConfirmationAfterAReload) {
  loadWith();
  // No reload pending: "appReady" goes at once.
  f.plugin().appReadiness().clearPendingNotifyAppReady();
  f.plugin().appReadiness().sendReadyToJs(f.engine().getCurrentBundle(), "disabled");
  f.dispatcher.runUntilIdle();
  ASSERT_EQ(f.host.eventsNamed("appReady").size(), 1u);
  EXPECT_EQ(f.host.eventsNamed("appReady")[0].data["status"], "disabled");
  EXPECT_TRUE(f.host.eventsNamed("appReady")[0].retained);

  // After a reload it waits for notifyAppReady...
  switchToB();
  f.plugin().appReadiness().sendReadyToJs(f.engine().getCurrentBundle(), "update installed");
  // Drains the queue without moving the clock, so the missing event means that the wait is still
  // open, not that it timed out.
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.host.eventsNamed("appReady").empty());
  f.call("notifyAppReady");
  f.dispatcher.runUntilIdle();
  ASSERT_EQ(f.host.eventsNamed("appReady").size(), 1u);
  EXPECT_EQ(f.host.eventsNamed("appReady")[0].data["bundle"]["id"], kB);
}

TEST_F(ReadinessTest, SendReadyToJsGivesUpAfterTheTimeout) {
  loadWith(Json{{"appReadyTimeout", 2000}});
  switchToB();
  f.plugin().appReadiness().sendReadyToJs(f.engine().getCurrentBundle(), "update installed");
  f.dispatcher.advance(Millis(1999));
  EXPECT_TRUE(f.host.eventsNamed("appReady").empty());
  f.dispatcher.advance(Millis(1));
  EXPECT_EQ(f.host.eventsNamed("appReady").size(), 1u);
  EXPECT_TRUE(f.logged(LogLevel::warn, "Semaphore wait timed out after 2000ms"));
  EXPECT_FALSE(f.logged(LogLevel::error, "Semaphore wait timed out after 2000ms"));
}

// A launch and a switch find no confirmation left over, as they should: that is no error.
TEST_F(ReadinessTest, NoLeftOverConfirmationIsNoError) {
  loadWith();
  ASSERT_TRUE(f.engine().set(kB));
  ASSERT_TRUE(f.plugin().appReadiness().reload());
  f.dispatcher.runUntilIdle();
  for (const auto& line : f.lines()) {
    if (line.line.find("Semaphore wait timed out after 0ms") != std::string::npos) {
      EXPECT_NE(line.level, LogLevel::error) << line.line;
    }
  }
  // The line is still there for debugging.
  f.engine().logger()->setLevel(LogLevel::debug);
  f.clearLines();
  ASSERT_TRUE(f.plugin().appReadiness().reload());
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::debug, "Semaphore wait timed out after 0ms"));
}

TEST_F(ReadinessTest, AConfirmationFromBeforeAReloadDoesNotCount) {
  loadWith();
  f.call("notifyAppReady");  // confirms A, leaves a signal behind
  // The reload has to discard the signal left by A. Otherwise the wait started below would end at
  // once and report B as ready although B confirmed nothing.
  switchToB();
  f.plugin().appReadiness().sendReadyToJs(f.engine().getCurrentBundle(), "update installed");
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.host.eventsNamed("appReady").empty());
}

TEST_F(ReadinessTest, EveryConfirmationFromBeforeAReloadIsDropped) {
  loadWith();
  // Two calls leave two signals. Dropping just one at the reload would let the other pass for B's
  // confirmation.
  f.call("notifyAppReady");
  f.call("notifyAppReady");
  switchToB();
  f.plugin().appReadiness().sendReadyToJs(f.engine().getCurrentBundle(), "update installed");
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.host.eventsNamed("appReady").empty()) << "a leftover confirmation counted for the new bundle";
  f.call("notifyAppReady");
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.host.eventsNamed("appReady").size(), 1u);
}

// After its first confirmation a bundle is its own fallback (the fixture's A): selected again and
// never confirmed, the rollback must not serve it again.
TEST_F(ReadinessTest, ARollbackNeverPutsTheFailedBundleBack) {
  loadWith();
  ASSERT_EQ(f.engine().getFallbackBundle().getId(), kA);
  // Selecting A again puts it back on probation although it was confirmed before. When the timer
  // runs out, the failed bundle and the fallback are the same one, so builtin is the way out.
  ASSERT_TRUE(f.call("set", Json{{"id", kA}})->wasResolved());
  f.dispatcher.runUntilIdle();
  f.dispatcher.advance(Millis(10000));
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::warn, "Fallback bundle is not installable, resetting to builtin instead"));
  EXPECT_EQ(f.engine().getCurrentBundleId(), "builtin");
  EXPECT_EQ(f.host.basePathChanges().back().path, f.package.builtinBundleFolder().string());
  EXPECT_FALSE(std::filesystem::exists(f.bundleFolder(kA))) << "the failed bundle is deleted once it is not served";
  // Waits a second full timeout to show that the rollback has settled: builtin is not on
  // probation, so no further updateFailed follows.
  f.dispatcher.advance(Millis(10000));
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.host.eventsNamed("updateFailed").size(), 1u);
}

TEST_F(ReadinessTest, SchedulingTheServedBundleDoesNotRollItBackAtTheNextForeground) {
  loadWith();
  // Makes the bundle already being served the next one as well. This must not take away its
  // success status, or the check after the foreground event would treat A as unconfirmed and roll
  // it back.
  ASSERT_TRUE(f.call("next", Json{{"id", kA}})->wasResolved());
  f.host.post(AppEvent::WillEnterForeground);
  f.dispatcher.advance(Millis(10000));
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.host.eventsNamed("updateFailed").empty());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  EXPECT_EQ(f.engine().getBundleInfo(std::string(kA)).getStatus(), "success");
}

TEST_F(ReadinessTest, WhenTheRollbackCannotMoveThePointerTheServedBundleIsNotMarkedForDeletion) {
  loadWith();
  switchToB();
  // Blocks the write that moves the current pointer, so the rollback fails and B goes on being
  // served. B is still marked as error, but its files must stay even with auto-delete on, since
  // the app is running from them.
  f.defaults.refuseWritesWhere([](const std::string& key) { return key == "serverBasePath"; });
  f.dispatcher.advance(Millis(10000));
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
  EXPECT_EQ(f.engine().getBundleInfo(std::string(kB)).getStatus(), "error");
  EXPECT_TRUE(std::filesystem::exists(f.bundleFolder(kB) / "index.html"));
  EXPECT_TRUE(f.host.eventsNamed("set").empty()) << "no switch to the fallback was announced";

  // The store still refuses the write, so an explicit reset cannot move the pointer either and
  // must reject instead of reporting success.
  auto reset = f.call("reset");
  EXPECT_EQ(reset->rejectMessage(), "Reset failed");
}

TEST_F(ReadinessTest, LaunchStatisticsAreSentOncePerProcess) {
  f.clock.advance(Millis(0));
  loadWith();
  auto start = f.stats->sentNamed("app_launch_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].metadata,
            (StatsMetadata{{"launch_started_at", std::to_string(f.plugin().launchStartedAtMs())}, {"source", "plugin_load"}}));
  f.clock.advance(Millis(1500));
  // The user sets the date an hour forward meanwhile: the launch took no longer for it.
  f.clock.setWallMs(f.clock.wallMs() + 3'600'000);
  f.call("notifyAppReady");
  f.call("notifyAppReady");
  auto ready = f.stats->sentNamed("app_launch_ready");
  ASSERT_EQ(ready.size(), 1u);
  // The load waited out its own check's report (10 s) before the 1.5 s above.
  EXPECT_EQ(ready[0].metadata->at("duration_ms"), "11500");
  EXPECT_EQ(ready[0].metadata->at("source"), "notify_app_ready");
  EXPECT_EQ(ready[0].versionName, "2.0.0");
}

TEST_F(ReadinessTest, NoLaunchStatisticsWithoutAStatisticsEndpoint) {
  loadWith(Json{{"statsUrl", ""}});
  // With the load before it, this passes both moments at which a launch statistic would otherwise
  // be sent.
  f.call("notifyAppReady");
  EXPECT_TRUE(f.stats->sentNamed("app_launch_start").empty());
  EXPECT_TRUE(f.stats->sentNamed("app_launch_ready").empty());
}

}  // namespace
}  // namespace lumorel::testing
