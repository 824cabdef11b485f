// Every statistics action whose sender is built, produced by that sender with the metadata keys the
// service expects. One row per action: what to arrange before the plug-in loads, what to do after.
// (The archive download and extraction actions are checked where those run: download_archive_test,
// extraction_test.)
#include <gtest/gtest.h>

#include <set>

#include "LumorelPlugin/bundle/checksum_refusal.h"
#include "LumorelPlugin/startup/native_version_report.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

const char* kA = "A1b2C3d4E5";  // confirmed in an earlier run
const char* kB = "B1b2C3d4E5";  // downloaded, not yet tried

// The key set is compared exactly, and an empty set means that the action carries no metadata
// keys. The first callback runs when kA is the current bundle but the plug-in is not loaded; the
// second runs after the work started by loading has drained.
struct Row {
  std::string action;
  std::string sender;
  std::set<std::string> metadataKeys;
  std::function<void(PluginFixture&)> before;  // may be null
  std::function<void(PluginFixture&)> after;   // may be null
};

// Makes kB current and lets the readiness time run out without a notifyAppReady call. The manual
// clock moves by exactly the configured timeout, and draining the dispatcher then runs the
// rollback, so one run yields both app_launch_timeout and update_fail.
void switchToBAndWaitOut(PluginFixture& f) {
  ASSERT_TRUE(f.engine().set(kB));
  ASSERT_TRUE(f.plugin().appReadiness().reload());
  f.dispatcher.advance(Millis(f.plugin().settings().appReadyTimeout));
  f.dispatcher.runUntilIdle();
}

// A refused checksum ends in an exception, but the row is about the statistic sent along with it.
// Just this exception type is swallowed; another one would still fail the test.
void ignoreRefusal(const std::function<void()>& run) {
  try {
    run();
  } catch (const ChecksumRefusal&) {
  }
}

// The table is built once, on the first call, and shared by all iterations. Its callbacks
// therefore capture nothing from a test and get the fixture of the current row as an argument.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"app_launch_start", "readiness, at plug-in load", {"launch_started_at", "source"}, nullptr, nullptr},
      {"app_launch_ready", "readiness, notifyAppReady", {"duration_ms", "launch_started_at", "source"}, nullptr,
       [](PluginFixture& f) { f.call("notifyAppReady"); }},
      {"app_launch_timeout", "readiness, rollback timer",
       {"duration_ms", "launch_started_at", "timeout_ms", "source"}, nullptr, switchToBAndWaitOut},
      {"update_fail", "readiness, rollback", {}, nullptr, switchToBAndWaitOut},
      {"app_moved_to_foreground", "life cycle, foreground", {}, nullptr,
       [](PluginFixture& f) { f.host.post(AppEvent::WillEnterForeground); }},
      {"app_moved_to_background", "life cycle, background", {}, nullptr,
       [](PluginFixture& f) { f.host.post(AppEvent::DidEnterBackground); }},
      {"blocked_by_server_url", "life cycle, foreground with a configured server URL", {},
       [](PluginFixture& f) { f.host.setConfiguredServerUrl("http://dev.example.test:5173"); }, nullptr},
      {"os_version_changed", "start-up, native version report", {"previous_version_os", "current_version_os"},
       [](PluginFixture& f) { f.defaults.set(plugin::kLastVersionOsKey, std::string("0.9")); }, nullptr},
      {"native_app_version_changed", "start-up, native version report",
       {"previous_version_build", "current_version_build", "previous_version_code", "current_version_code"},
       [](PluginFixture& f) {
         // These values stand for the last run and differ from those of the running app. They have
         // to be in place before loading, because the comparison takes place at start-up.
         f.defaults.set(plugin::kLastVersionBuildKey, std::string("1.0.0"));
         f.defaults.set(plugin::kLastVersionCodeKey, std::string("7"));
       },
       nullptr},
      {"download_10", "download progress", {}, nullptr,
       [](PluginFixture& f) { f.plugin().downloadProgress().notifyDownload(kB, 10, false, std::nullopt); }},
      {"download_complete", "download progress", {}, nullptr,
       [](PluginFixture& f) { f.plugin().downloadProgress().notifyDownload(kB, 100, false, std::nullopt); }},
      {"download_fail", "JavaScript download", {}, nullptr,
       [](PluginFixture& f) {
         // The address cannot be used, so the download fails without any scripted server answer.
         // Draining the dispatcher lets the failure be reported.
         f.call("download", Json{{"url", "not a url"}, {"version", "3.0.0"}});
         f.dispatcher.runUntilIdle();
       }},
      {"set", "registry, set", {}, nullptr, [](PluginFixture& f) { f.engine().set(kB); }},
      {"set_next", "registry, next bundle", {}, nullptr,
       [](PluginFixture& f) { f.engine().setNextBundle(std::string(kB)); }},
      {"set_fail", "registry, refused set", {}, nullptr,
       [](PluginFixture& f) {
         // The bundle stays registered while its folder is gone, and that makes set() refuse it.
         std::filesystem::remove_all(f.bundleFolder(kB));
         f.engine().set(kB);
       }},
      {"reset", "registry, reset", {}, nullptr, [](PluginFixture& f) { f.engine().reset(); }},
      {"delete", "storage, delete", {}, nullptr, [](PluginFixture& f) { f.engine().deleteBundle(kB); }},
      {"checksum_required", "checksum verification", {}, nullptr,
       [](PluginFixture& f) {
         f.engine().updateSettings([](EngineSettings& s) { s.publicKey = "configured"; });
         // A key is configured and the last argument is empty, which gives checksum_required. The
         // checksum_fail row passes "ab" and "cd", two non-empty values that differ, and needs no
         // key.
         ignoreRefusal([&] { f.engine().verifyChecksum("3.0.0", "ab", ""); });
       }},
      {"checksum_fail", "checksum verification", {}, nullptr,
       [](PluginFixture& f) { ignoreRefusal([&] { f.engine().verifyChecksum("3.0.0", "ab", "cd"); }); }},
      {"app_crash", "app health, previous session",
       {"exit_reason", "exit_source", "previous_session_id", "session_started_at"},
       [](PluginFixture& f) {
         // Leaves the traces of an earlier session that was in the foreground and never ended.
         // Loading the plug-in finds them and reports a crash, so they are written beforehand.
         f.defaults.set("Lumorel.appSessionId", std::string("0f8fad5b-d9cb-469f-a165-70867728950e"));
         f.defaults.set("Lumorel.appSessionForeground", true);
         f.defaults.set("Lumorel.appSessionStartedAt", std::string("1700000000000"));
       },
       nullptr},
      {"app_memory_warning", "app health, memory warning", {"source"}, nullptr,
       [](PluginFixture& f) { f.host.post(AppEvent::MemoryWarning); }},
      {"webview_javascript_error", "JavaScript reportWebViewError", {"error_type", "message", "href"}, nullptr,
       [](PluginFixture& f) {
         // The call passes no error type, yet error_type is among the expected keys: the sender
         // adds it.
         f.call("reportWebViewError", Json{{"message", "boom"}, {"href", "app://localhost/"}});
       }},
      {"webview_content_process_terminated", "web view, content process ended", {"error_type", "message", "href"},
       nullptr,
       [](PluginFixture& f) {
         // Here too error_type and message are not in the posted data, which has a reason and an
         // address, so the sender has to supply them.
         f.host.post(AppEvent::WebContentProcessTerminated, Json{{"reason", "crashed"}, {"href", "app://localhost/"}});
       }},
  };
  return table;
}

TEST(SentActions, EachSenderEmitsItsActionWithItsMetadataKeys) {
  // Each row gets its own fixture, so actions, stored defaults and timers of one row cannot
  // satisfy or disturb another.
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.action + " from " + row.sender);
    PluginFixture f;
    f.installBundle(kA, "2.0.0", BundleStatus::SUCCESS);
    f.installBundle(kB, "2.1.0");
    // Written before make(), so that the value is already there when the engine is built.
    f.defaults.set("pastVersion", std::string(kA));
    f.make();
    ASSERT_TRUE(f.engine().set(kA));
    // The status is written once more after set(), so that kA counts as confirmed whatever status
    // the switch left behind.
    f.engine().setBundleStatus(kA, BundleStatus::SUCCESS);
    if (row.before) row.before(f);
    f.plugin().load();
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    if (row.after) row.after(f);
    f.dispatcher.runUntilIdle();

    auto sent = f.stats->sentNamed(row.action);
    ASSERT_FALSE(sent.empty());
    // The last action of that name is examined, since the arrangement may have sent an earlier
    // one. Missing metadata leaves the set empty, so a row with no keys accepts both absent and
    // empty metadata.
    std::set<std::string> keys;
    if (sent.back().metadata)
      for (const auto& [key, value] : *sent.back().metadata) keys.insert(key);
    EXPECT_EQ(keys, row.metadataKeys);
    EXPECT_TRUE(sent.back().versionName.has_value()) << "every sender names the version it reports on";
  }
}

}  // namespace
}  // namespace lumorel::testing
