// The automatic update cycle on the fakes: which checks are direct, the stuck-download limit, the
// answers that need no download (builtin, a bundle already on disk), the periodic timer, the install
// at background and the JavaScript queries. Real downloads are exercised against lumorel-server in
// the integration suite.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/cycle/direct_update_policy.h"
#include "platform/linux/libzip_zip_reader.h"
#include "LumorelPlugin/cycle/download_state.h"
#include "support/fixtures/zips/zip_fixtures.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

// Runs the update cycle from a canned service answer to its closing events, with time and threads
// under the test's control. The usual path is answer(), then a load that queues its own check,
// then settle() to run what is ready, and dispatcher.advance() where work waits for time to pass.
// Outcomes are read from the order of events, the "appReady" status, the stored "nextVersion" and
// the number of requests. Several tests load the plugin more than once on one fixture, so they
// remove the stored state that would leak into the next load.
const char* kUpdateUrl = "https://updates.example.test/updates";

class CycleTest : public ::testing::Test {
 protected:
  Json config(const std::string& mode, Json extra = Json::object()) {
    Json c = {{"autoUpdate", mode}, {"updateUrl", kUpdateUrl}, {"statsUrl", ""}};
    // Keys in extra win over the defaults above. Tests use this to blank updateUrl and so keep the
    // load's own check from running.
    c.update(extra);
    return c;
  }
  void answer(const std::string& body) {
    // Clearing first drops the recorded requests as well, so counts taken after answer() start
    // from zero.
    f.http.clear();
    f.http.respond(kUpdateUrl, 200, body, {{"content-type", "application/json"}});
  }
  void settle() {
    // Ends the start-up clean-up first, then runs what is queued. Time does not move here, so a
    // periodic timer does not fire.
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
  }
  std::vector<std::string> closingEvents() {
    // Keeps the order of arrival but drops other names such as "setNext", so expectations list
    // only how a check ended.
    static const std::set<std::string> closing = {
        "set", "noNeedUpdate", "updateAvailable", "downloadFailed", "updateCheckResult", "appReady"};
    std::vector<std::string> names;
    for (const auto& e : f.host.events())
      if (closing.count(e.name)) names.push_back(e.name);
    return names;
  }
  std::string appReadyStatus() {
    auto e = f.host.lastEvent("appReady");
    // The status text tells which way a check ended. The fallback text makes a missing event
    // readable in a failed comparison.
    return e ? e->data["status"].get<std::string>() : "(no appReady)";
  }
  size_t checks() { return f.http.requestsTo(kUpdateUrl).size(); }

  PluginFixture f;
};

TEST_F(CycleTest, DirectUpdateFollowsTheModeAndUsesItsOneTimeChances) {
  struct Case {
    std::string autoUpdate;
    bool recentlyInstalled;
    std::vector<bool> answers;  // successive shouldUseDirectUpdate() results
  };
  // For "atInstall" the first question uses up the chance, hence true and then false, and without
  // a recent install there is no chance at all. For "onLaunch" asking does not use it up.
  const Case cases[] = {
      {"always", false, {true, true}},
      {"atBackground", true, {false, false}},
      {"onlyDownload", true, {false, false}},
      {"atInstall", true, {true, false}},
      {"atInstall", false, {false, false}},
      {"onLaunch", false, {true, true}},  // until a planned check marks the launch's chance used
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.autoUpdate + (c.recentlyInstalled ? " recently installed" : ""));
    // No update URL: the load's own foreground check does not run.
    f.load(config(c.autoUpdate, {{"updateUrl", ""}}));
    auto& policy = f.plugin().directUpdatePolicy();
    policy.setWasRecentlyInstalledOrUpdated(c.recentlyInstalled);
    std::vector<bool> answers;
    // The policy is asked as often as the row has answers, on the same object, so a chance that is
    // used up shows in the second value.
    for (size_t i = 0; i < c.answers.size(); ++i) answers.push_back(policy.shouldUseDirectUpdate());
    EXPECT_EQ(answers, c.answers);
  }

  f.load(config("onLaunch", {{"updateUrl", ""}}));
  auto& onLaunch = f.plugin().directUpdatePolicy();
  // Marking with false leaves the launch's chance open, and only marking with true closes it.
  onLaunch.markOnLaunchUsedIfPlanned(false);
  EXPECT_TRUE(onLaunch.shouldUseDirectUpdate());
  onLaunch.markOnLaunchUsedIfPlanned(true);
  EXPECT_FALSE(onLaunch.shouldUseDirectUpdate());

  f.load(config("always", {{"updateUrl", ""}}));
  // A splash screen that has timed out overrides even "always".
  f.plugin().directUpdatePolicy().setAutoSplashscreenTimedOut(true);
  EXPECT_FALSE(f.plugin().directUpdatePolicy().shouldUseDirectUpdate());
}

TEST_F(CycleTest, AnUnknownDirectUpdateModeIsRefusedWithItsText) {
  std::vector<std::string> lines;
  Logger logger("test");
  logger.setOutputSink([&](LogLevel, const std::string& line) { lines.push_back(line); });
  // Built directly from settings, so the unsupported mode reaches the policy without passing
  // through the plugin's configuration.
  plugin::DirectUpdatePolicy policy(plugin::AutoUpdateSettings{true, "atBackground", true, "sometimes"},
                                    logger);
  EXPECT_FALSE(policy.shouldUseDirectUpdate());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("Invalid directUpdateMode: \"sometimes\". Supported values are: \"false\", \"always\", "
                    "\"atInstall\", \"onLaunch\". Defaulting to \"false\" behavior."),
      std::string::npos)
      << lines[0];
}

TEST_F(CycleTest, AStuckDownloadMarkIsClearedAfterSixHundredSecondsAndANewCheckStarts) {
  answer(R"({"error": "no_new_version_available", "kind": "up_to_date"})");
  f.load(config("atBackground"));
  settle();
  auto& state = f.plugin().downloadState();

  state.markStarted();
  f.clock.advance(Millis(600000));
  f.clock.setWallMs(f.clock.wallMs() + 86'400'000);  // a date set a day forward ends nothing early
  EXPECT_TRUE(state.isDownloadInProgress());  // exactly at the limit: still running
  f.host.post(AppEvent::WillEnterForeground);
  EXPECT_TRUE(f.logged(LogLevel::info, "Download already in progress, skipping duplicate download request"));
  f.dispatcher.runUntilIdle();
  const size_t before = checks();

  f.clock.advance(Millis(1500));
  f.host.post(AppEvent::WillEnterForeground);
  EXPECT_TRUE(f.logged(LogLevel::warn,
                       "Download has been in progress for 601.5 seconds, exceeding timeout of 600.0 seconds. "
                       "Clearing stuck state."));
  EXPECT_TRUE(state.inProgressFlag());  // marked again by the new check
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(checks(), before + 1);
  EXPECT_FALSE(state.inProgressFlag());
  EXPECT_FALSE(state.startTimeMs().has_value());
}

TEST_F(CycleTest, ALatestBuiltinAnswerEndsByTheMode) {
  struct Case {
    std::string mode;
    std::vector<std::string> closing;
    std::string status;
    std::string nextKey;
  };
  // The same answer ends in three ways: "onlyDownload" only reports it, "atBackground" schedules
  // "builtin" as the next bundle, and "always" goes to builtin at once and leaves nothing
  // scheduled.
  const Case cases[] = {
      {"onlyDownload",
       {"noNeedUpdate", "appReady"},
       "Latest version is builtin, autoUpdate onlyDownload",
       ""},
      {"atBackground", {"noNeedUpdate", "appReady"}, "Next update will be to builtin version", "builtin"},
      {"always", {"noNeedUpdate", "appReady"}, "Updated to builtin version", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The old plugin goes before its stored key does. The "atBackground" row leaves "builtin" in
    // "nextVersion", and the "always" row after it expects the key to be empty.
    f.destroyPlugin();
    f.defaults.remove("nextVersion");
    f.host.clearEvents();
    answer(R"({"version": "builtin"})");
    f.load(config(c.mode));
    settle();
    f.dispatcher.advance(Millis(10000));
    EXPECT_EQ(closingEvents(), c.closing);
    EXPECT_EQ(appReadyStatus(), c.status);
    // An absent key and an empty one both count as nothing scheduled here.
    EXPECT_EQ(f.defaults.string("nextVersion").value_or(""), c.nextKey);
    EXPECT_TRUE(f.logged(LogLevel::info, "Latest version is builtin"));
  }
}

TEST_F(CycleTest, ABundleAlreadyOnDiskIsUsedWithoutDownloadingAndAnErrorOneIsRefused) {
  f.installBundle("Ready00001", "2.0.0");
  answer(R"({"version": "2.0.0", "url": "https://cdn.example.test/2.0.0.zip"})");
  f.load(config("atBackground"));
  settle();
  f.dispatcher.advance(Millis(10000));
  EXPECT_EQ(closingEvents(), (std::vector<std::string>{"updateAvailable", "noNeedUpdate", "appReady"}));
  EXPECT_EQ(f.defaults.string("nextVersion"), "Ready00001");
  EXPECT_TRUE(f.http.requestsTo("https://cdn.example.test/2.0.0.zip").empty());

  f.destroyPlugin();
  f.host.clearEvents();
  f.defaults.remove("nextVersion");
  f.installBundle("Broken0001", "2.1.0", BundleStatus::ERROR);
  answer(R"({"version": "2.1.0", "url": "https://cdn.example.test/2.1.0.zip"})");
  f.load(config("atBackground"));
  settle();
  f.dispatcher.advance(Millis(10000));
  // Nothing was downloaded, so nothing reports a failed download.
  EXPECT_EQ(closingEvents(), (std::vector<std::string>{"noNeedUpdate", "appReady"}));
  EXPECT_EQ(appReadyStatus(), "Latest version is in error state. Aborting update.");
  EXPECT_TRUE(f.logged(LogLevel::warn, "Latest bundle already exists and is in error state. Aborting update."));
  EXPECT_TRUE(f.stats->sentNamed("download_fail").empty());
  EXPECT_EQ(f.stats->sentNamed("failed_version_refused").size(), 1u);
  EXPECT_FALSE(f.defaults.string("nextVersion"));
}

TEST_F(CycleTest, AManifestAnswerIsBuiltFileByFileAndNeedsNoArchiveChecksum) {
  const std::string page = "<h1>from the manifest</h1>";
  lumorel::test::writeText(f.package.builtinBundleFolder() / "index.html", page);
  // The digest is taken from the builtin bundle's own index.html, so the manifest entry matches a
  // file already on the device and nothing has to be fetched.
  const auto digest = crypto::sha256(page.data(), page.size());
  const Json entry = {{"file_name", "index.html"}, {"file_hash", crypto_encoding::hexEncode(digest.data(), digest.size())},
                      {"download_url", "https://cdn.example.test/2.0.0/index.html"}};
  // The announced checksum is the archive's; the manifest's files carry their own.
  answer(Json{{"version", "2.0.0"}, {"url", "https://cdn.example.test/2.0.0.zip"}, {"checksum", "0badc0de"},
              {"manifest", Json::array({entry})}}
             .dump());
  f.load(config("atBackground"));
  settle();
  f.dispatcher.advance(Millis(10000));
  EXPECT_EQ(closingEvents(), (std::vector<std::string>{"updateAvailable", "noNeedUpdate", "appReady"}));
  // The new bundle's id is not known in advance, so it is read back from the key that schedules
  // it.
  const auto next = f.defaults.string("nextVersion");
  ASSERT_TRUE(next);
  EXPECT_EQ(f.engine().getBundleInfo(*next).getVersionName(), "2.0.0");
  EXPECT_TRUE(f.engine().bundleExists(*next));
  // Neither the archive nor the single file may be requested. No answer is registered for them
  // either.
  EXPECT_TRUE(f.http.requestsTo("https://cdn.example.test/2.0.0.zip").empty());
  EXPECT_TRUE(f.http.requestsTo("https://cdn.example.test/2.0.0/index.html").empty());
}

TEST_F(CycleTest, ARolledBackVersionIsRefusedUntilTheServiceNamesAnotherOrTheAppResets) {
  const char* zip = "https://cdn.example.test/2.1.0.zip";
  LibzipZipReader reader;  // a download gets as far as its request (unanswered here)
  f.zipReader = &reader;
  f.installBundle("Broken0001", "2.1.0");
  answer(R"({"version": "2.1.0", "url": "https://cdn.example.test/2.1.0.zip"})");
  f.load(config("atBackground"));
  settle();
  f.dispatcher.advance(Millis(10000));
  f.host.post(AppEvent::DidEnterBackground);  // installs it; its page never confirms
  f.dispatcher.runUntilIdle();
  ASSERT_EQ(f.engine().getCurrentBundleId(), "Broken0001");
  f.dispatcher.advance(Millis(10000));
  f.dispatcher.runUntilIdle();
  ASSERT_EQ(f.host.eventsNamed("updateFailed").size(), 1u);
  ASSERT_FALSE(std::filesystem::exists(f.bundleFolder("Broken0001")));  // deleted with the rollback

  auto foregroundCheck = [&] {
    f.host.post(AppEvent::WillEnterForeground);
    f.dispatcher.runUntilIdle();
    f.dispatcher.advance(Millis(10000));
    f.dispatcher.runUntilIdle();
  };
  f.clearLines();
  f.host.clearEvents();
  foregroundCheck();
  foregroundCheck();
  EXPECT_TRUE(f.http.requestsTo(zip).empty()) << "the rolled-back version was downloaded again";
  EXPECT_EQ(f.countLogged(LogLevel::warn, "Latest bundle already exists and is in error state. Aborting update."), 2);
  EXPECT_EQ(appReadyStatus(), "Latest version is in error state. Aborting update.");
  EXPECT_EQ(f.engine().getCurrentBundleId(), "builtin");
  EXPECT_TRUE(f.host.eventsNamed("updateFailed").empty());
  EXPECT_TRUE(f.host.eventsNamed("downloadFailed").empty());
  // The refusal is reported once, with the refused version, also across launches.
  EXPECT_TRUE(f.stats->sentNamed("download_fail").empty());
  auto refusals = f.stats->sentNamed("failed_version_refused");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].versionName, "2.1.0");
  f.destroyPlugin();
  f.load(config("atBackground"));
  settle();
  f.dispatcher.advance(Millis(10000));
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.countLogged(LogLevel::warn, "Latest bundle already exists and is in error state. Aborting update."), 3);
  EXPECT_EQ(f.stats->sentNamed("failed_version_refused").size(), 1u);
  EXPECT_TRUE(f.stats->sentNamed("download_fail").empty());

  // Another version named by the service ends the refusal.
  answer(R"({"version": "2.2.0", "url": "https://cdn.example.test/2.2.0.zip"})");
  foregroundCheck();
  answer(R"({"version": "2.1.0", "url": "https://cdn.example.test/2.1.0.zip"})");
  foregroundCheck();
  EXPECT_EQ(f.http.requestsTo(zip).size(), 1u);
}

TEST_F(CycleTest, TwoTriggersAtOnceStartOneCheck) {
  answer(R"({"error": "no_new_version_available", "kind": "up_to_date"})");
  f.load(config("atBackground"));
  settle();
  // Loading has already made a check of its own, so the result is measured as a difference.
  const size_t before = checks();
  // The periodic tick and the foreground, each on its own thread, released together.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Each thread reports itself ready and then spins at the gate, so neither can be through before
  // the other has started.
  auto trigger = [&] {
    ++ready;
    while (!go.load()) std::this_thread::yield();
    f.plugin().updateCycle().startBackgroundDownload();
  };
  std::thread tick(trigger), foreground(trigger);
  while (ready.load() < 2) std::this_thread::yield();
  // Opened only when both threads wait, which brings their two calls as close together as
  // possible.
  go = true;
  tick.join();
  foreground.join();
  // Drained after both threads have ended. The check's queued work has not run until now, so its
  // in-progress mark still stands for whichever call comes second, and that one logs the skip.
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(checks(), before + 1);
  EXPECT_TRUE(f.logged(LogLevel::info, "Download already in progress, skipping duplicate download request"));
}

TEST_F(CycleTest, AnAnswerWithoutAUsableUrlFailsTheCheck) {
  // The version is usable and only the URL is not. The breaking update is therefore announced
  // under both event names before the check fails for want of a URL.
  answer(R"({"version": "2.0.0", "url": "not a url", "breaking": true})");
  f.load(config("atBackground"));
  settle();
  f.dispatcher.advance(Millis(10000));
  std::vector<std::string> names;
  for (const auto& e : f.host.events())
    if (e.name != "setNext" && e.name != "appReloaded") names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"breakingAvailable", "majorAvailable", "downloadFailed",
                                             "noNeedUpdate", "appReady"}));
  EXPECT_EQ(appReadyStatus(), "Error no url or wrong format");
  EXPECT_EQ(f.stats->sentNamed("download_fail").size(), 1u);
}

TEST_F(CycleTest, AFailedInstallAtBackgroundKeepsTheNextBundleForTheNextTry) {
  // The service reports nothing new, so the check at loading cannot schedule another bundle in
  // place of the one set below.
  answer(R"({"error": "no_new_version_available", "kind": "up_to_date"})");
  const BundleInfo next = f.installBundle("Next000001", "2.0.0");
  f.load(config("atBackground"));
  settle();
  ASSERT_TRUE(f.engine().setNextBundle(std::string("Next000001")));
  // Removed only after setNextBundle() has accepted it. The order matters: the schedule must be
  // valid while the later install finds no files.
  std::filesystem::remove_all(f.bundleFolder("Next000001"));

  f.host.clearEvents();
  f.host.post(AppEvent::DidEnterBackground);
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::info, "Next bundle is: " + next.toString()));
  EXPECT_TRUE(f.logged(LogLevel::error, "Update to bundle: " + next.toString() + " Failed!"));
  // The key survives the failure, so the next move to the background can try the same bundle
  // again.
  EXPECT_EQ(f.defaults.string("nextVersion"), "Next000001");
  EXPECT_TRUE(f.host.eventsNamed("set").empty());
  EXPECT_EQ(f.engine().getCurrentBundle().getId(), "builtin");
}

TEST_F(CycleTest, ThePeriodicCheckAsksAtItsIntervalAndStartsACheckForANewVersion) {
  // With this version on disk, the check started by the tick ends without a transfer.
  f.installBundle("Ready00001", "2.0.0");
  answer(R"({"version": "2.0.0", "url": "https://cdn.example.test/2.0.0.zip"})");
  // The delay is given in seconds: 599000 ms brings no tick, and the next 1000 ms completes the
  // 600.
  f.load(config("onlyDownload", {{"periodCheckDelay", 600}}));
  settle();
  EXPECT_TRUE(f.plugin().appLifecycle().hasPeriodicTimer());
  EXPECT_EQ(checks(), 1u);

  f.dispatcher.advance(Millis(599000));
  EXPECT_EQ(checks(), 1u);
  f.dispatcher.advance(Millis(1000));
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::info, "New version found: 2.0.0"));
  EXPECT_EQ(checks(), 3u);  // the tick's question, then the check it started

  // A periodic check with an update URL that is not one never starts.
  f.clearLines();
  f.load(config("onlyDownload", {{"periodCheckDelay", 600}, {"updateUrl", "not a url"}}));
  EXPECT_TRUE(f.logged(LogLevel::error, "Error no url or wrong format"));
  EXPECT_FALSE(f.plugin().appLifecycle().hasPeriodicTimer());
}

TEST_F(CycleTest, JavaScriptQueriesReportTheConfiguredState) {
  struct Case {
    std::string autoUpdate;
    std::optional<std::string> serverUrl;
    bool enabled;
    bool available;
  };
  // Enabled and available are separate answers. "off" disables updates but leaves them available,
  // while a configured server URL turns both to false even with "always".
  const Case cases[] = {
      {"atBackground", std::nullopt, true, true},
      {"off", std::nullopt, false, true},
      {"always", std::string("http://localhost:5173"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.autoUpdate);
    // Set before loading, because the answers below come from the plugin as loaded.
    f.host.setConfiguredServerUrl(c.serverUrl);
    f.load(config(c.autoUpdate));
    EXPECT_EQ(*f.call("isAutoUpdateEnabled")->result(), (Json{{"enabled", c.enabled}}));
    EXPECT_EQ(*f.call("isAutoUpdateAvailable")->result(), (Json{{"available", c.available}}));
  }

  // The last row left a server URL behind. It is removed so that the missing update URL is what
  // makes the status "unavailable".
  f.host.setConfiguredServerUrl(std::nullopt);
  f.load(config("off", {{"updateUrl", ""}}));
  EXPECT_EQ(*f.call("triggerUpdateCheck")->result(), (Json{{"status", "unavailable"}, {"queued", false}}));
  EXPECT_TRUE(f.logged(LogLevel::error, "Error no url or wrong format"));
}

TEST_F(CycleTest, TheCheckKeepsOneBackgroundTaskAndEndsItOnceWhateverEndsFirst) {
  answer(R"({"error": "no_new_version_available", "kind": "up_to_date"})");
  f.load(config("atBackground"));
  settle();
  auto tasks = f.host.backgroundTasks();
  ASSERT_EQ(tasks.size(), 2u);  // the start-up clean-up's, then the check's
  EXPECT_EQ(tasks[1].name, "Finish Download Tasks");
  EXPECT_EQ(tasks[1].endCount, 1);
  // The id is reset together with the end of the task, so a later end finds nothing left to end.
  EXPECT_EQ(f.plugin().downloadState().backgroundTaskId(), kInvalidBackgroundTask);

  // Expiry ends the task; the check's own end afterwards does not end it a second time.
  auto& state = f.plugin().downloadState();
  state.beginBackgroundTask();
  const BackgroundTaskId id = state.backgroundTaskId();
  ASSERT_NE(id, kInvalidBackgroundTask);
  // Stands for the system ending the task early, while the check still believes that it runs.
  ASSERT_TRUE(f.host.expireBackgroundTask(id));
  EXPECT_EQ(state.backgroundTaskId(), kInvalidBackgroundTask);
  // The check's normal end with an empty body. The task id is already invalid, so endCount stays
  // at 1.
  state.finishUnderLock([] {});
  EXPECT_EQ(f.host.backgroundTasks().back().endCount, 1);
  EXPECT_EQ(f.host.activeBackgroundTaskCount(), 0);
}

TEST_F(CycleTest, APreviewSessionHoldsAutomaticWorkStill) {
  f.installBundle("Next000001", "2.0.0");
  answer(R"({"version": "2.0.0", "url": "https://cdn.example.test/2.0.0.zip"})");
  f.load(config("atBackground"));  // its check is queued, not yet run
  ASSERT_TRUE(f.engine().setNextBundle(std::string("Next000001")));
  // Switched on between queueing and running the check, so the check has to look at the session
  // when it runs and not only when it is started.
  f.engine().setPreviewSession(true);
  EXPECT_EQ(*f.call("triggerUpdateCheck")->result(),
            (Json{{"status", "preview_session"}, {"queued", false}}));
  EXPECT_EQ(*f.call("isAutoUpdateEnabled")->result(), (Json{{"enabled", false}}));
  f.host.post(AppEvent::DidEnterBackground);
  // Runs both the queued check and the work of the background event. Neither may ask the service
  // or install Next000001.
  settle();
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview session is active. Skipping normal auto-update work."));
  EXPECT_EQ(f.engine().getCurrentBundle().getId(), "builtin");
  // The schedule is kept, not dropped: the session only holds the install back.
  EXPECT_EQ(f.defaults.string("nextVersion"), "Next000001");
  EXPECT_EQ(checks(), 0u);
  // A check that stops early must still clear its mark, or later triggers would be skipped as
  // duplicates.
  EXPECT_FALSE(f.plugin().downloadState().inProgressFlag());
}

}  // namespace
}  // namespace lumorel::testing
