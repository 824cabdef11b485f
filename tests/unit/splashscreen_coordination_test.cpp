// The splash screen over a direct update, with the shell's real SplashScreen plug-in on the recording
// UI and the manual dispatcher: shown at the move to the background, hidden by "appReady" or the
// time-out (after which the update is scheduled instead of applied), retried while the splash plug-in
// is missing, and superseded requests dropped by the invocation token.
#include <gtest/gtest.h>

#include "platform/gtk/splash_screen_plugin.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

const char* kUpdateUrl = "https://updates.example.test/updates";
const std::string kNotFound =
    "autoSplashscreen: SplashScreen plugin not found. Install the lumorel-shell SplashScreen plugin.";

class SplashscreenTest : public ::testing::Test {
 protected:
  Json config(Json extra = Json::object()) {
    Json c = {
        {"autoUpdate", "always"}, {"autoSplashscreen", true}, {"updateUrl", kUpdateUrl}, {"statsUrl", ""}};
    c.update(extra);
    return c;
  }
  void answerUpToDate() {
    f.http.clear();
    f.http.respond(kUpdateUrl, 200, R"({"kind": "up_to_date", "message": "No new version"})",
                   {{"content-type", "application/json"}});
  }
  // Loads the plug-in with the splash plug-in registered (or not) and lets the load's own check end.
  void start(Json extra = Json::object(), bool withSplash = true) {
    if (withSplash) registerSplash();
    answerUpToDate();
    f.load(config(extra));
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    f.dispatcher.advance(Millis(10000));
    f.clearLines();
  }
  void registerSplash() {
    splash.attach(&f.host, Json::object());
    f.host.registerPlugin("SplashScreen", &splash);
  }
  int visibleOverlays() { return f.host.recordingUi().visibleOverlayCount(); }
  // The splash plug-in goes before the fixture's host.
  void TearDown() override { f.host.registerPlugin("SplashScreen", nullptr); }

  PluginFixture f;
  gtk::SplashScreenPlugin splash{Platform{&f.clock, &f.dispatcher}};
};

TEST_F(SplashscreenTest, ShownAtBackgroundAndHiddenWhenTheCheckReportsAppReady) {
  start();
  f.host.post(AppEvent::DidEnterBackground);
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(splash.isShowing());
  EXPECT_TRUE(f.logged(LogLevel::info, "Called SplashScreen show method"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Splashscreen shown automatically"));
  // Shown without its own auto-hide: it stays until asked.
  f.dispatcher.advance(Millis(5000));
  EXPECT_TRUE(splash.isShowing());

  f.host.post(AppEvent::WillEnterForeground);
  f.dispatcher.runUntilIdle();
  f.dispatcher.advance(Millis(10000));
  EXPECT_FALSE(splash.isShowing());
  EXPECT_EQ(visibleOverlays(), 0);
  EXPECT_TRUE(f.logged(LogLevel::info, "Splashscreen hidden automatically"));
  EXPECT_FALSE(f.logged(LogLevel::info, "autoSplashscreen timeout reached, hiding splashscreen"));
}

TEST_F(SplashscreenTest, NotShownWhenTheNextCheckIsNotDirect) {
  start({{"autoUpdate", "atBackground"}});
  f.host.post(AppEvent::DidEnterBackground);
  f.dispatcher.runUntilIdle();
  EXPECT_FALSE(splash.isShowing());
  EXPECT_TRUE(
      f.logged(LogLevel::warn,
               "autoSplashscreen is enabled but directUpdate is not configured for immediate updates. Set "
               "directUpdate to 'always' or disable autoSplashscreen."));
}

// The time-out counts in the foreground only: a desktop app is not suspended in the background, and a
// stay there longer than the time-out must not cost the direct update that the splash waits for.
TEST_F(SplashscreenTest, TimeoutCountsFromTheReturnToTheForegroundThenTheUpdateWaitsForTheNextBackground) {
  start({{"autoSplashscreenTimeout", 3000}});
  f.installBundle("Ready00001", "2.0.0");
  f.host.post(AppEvent::DidEnterBackground);
  f.dispatcher.runUntilIdle();
  ASSERT_TRUE(splash.isShowing());
  f.dispatcher.advance(Millis(14000));
  EXPECT_TRUE(splash.isShowing());
  EXPECT_FALSE(f.plugin().directUpdatePolicy().autoSplashscreenTimedOut()) << "a long stay away is no time-out";

  // Back in the foreground, with a check that does not report (a download is still marked as running).
  f.plugin().downloadState().markStarted();
  f.host.post(AppEvent::WillEnterForeground);
  f.dispatcher.runUntilIdle();
  f.dispatcher.advance(Millis(2999));
  EXPECT_TRUE(splash.isShowing());
  f.dispatcher.advance(Millis(1));
  EXPECT_FALSE(splash.isShowing());
  EXPECT_TRUE(f.logged(LogLevel::info, "autoSplashscreen timeout reached, hiding splashscreen"));
  EXPECT_TRUE(f.plugin().directUpdatePolicy().autoSplashscreenTimedOut());
  f.plugin().downloadState().clear();

  // The check that follows is not direct: the bundle is scheduled, the current one stays.
  f.http.clear();
  f.http.respond(kUpdateUrl, 200, R"({"version": "2.0.0", "url": "https://cdn.example.test/2.0.0.zip"})",
                 {{"content-type", "application/json"}});
  f.host.post(AppEvent::WillEnterForeground);
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.engine().getCurrentBundleId(), "builtin");
  EXPECT_EQ(f.defaults.string("nextVersion"), "Ready00001");
  auto appReady = f.host.lastEvent("appReady");
  ASSERT_TRUE(appReady);
  EXPECT_EQ(appReady->data["status"], "update downloaded, will install next background");

  // The next move to the background clears the time-out, installs it and shows the splash again.
  f.host.post(AppEvent::DidEnterBackground);
  f.dispatcher.runUntilIdle();
  EXPECT_FALSE(f.plugin().directUpdatePolicy().autoSplashscreenTimedOut());
  EXPECT_EQ(f.engine().getCurrentBundleId(), "Ready00001");
  EXPECT_TRUE(splash.isShowing());
}

// A time-out that has started stops when the app leaves again, and starts whole at the next return.
TEST_F(SplashscreenTest, ARunningTimeoutStopsInTheBackground) {
  start({{"autoSplashscreenTimeout", 3000}, {"autoUpdate", "onLaunch"}});
  // The launch check was direct; the next ones are not, so no new splash is shown at the background.
  f.plugin().downloadState().markStarted();
  f.host.post(AppEvent::DidEnterBackground);
  f.dispatcher.runUntilIdle();
  EXPECT_FALSE(splash.isShowing());
  f.plugin().splashscreen().showSplashscreen();
  f.plugin().splashscreen().appMovedToForeground();
  f.dispatcher.advance(Millis(2000));
  f.plugin().splashscreen().appMovedToBackground();
  f.dispatcher.advance(Millis(20000));
  EXPECT_TRUE(splash.isShowing());
  EXPECT_FALSE(f.plugin().directUpdatePolicy().autoSplashscreenTimedOut());
  f.plugin().splashscreen().appMovedToForeground();
  f.dispatcher.advance(Millis(2999));
  EXPECT_TRUE(splash.isShowing());
  f.dispatcher.advance(Millis(1));
  EXPECT_FALSE(splash.isShowing());
  EXPECT_TRUE(f.plugin().directUpdatePolicy().autoSplashscreenTimedOut());
}

TEST_F(SplashscreenTest, ZeroTimeoutLeavesHidingToAppReady) {
  start({{"autoSplashscreenTimeout", 0}});
  f.host.post(AppEvent::DidEnterBackground);
  f.dispatcher.runUntilIdle();
  f.dispatcher.advance(Millis(600000));
  EXPECT_TRUE(splash.isShowing());
  EXPECT_FALSE(f.plugin().directUpdatePolicy().autoSplashscreenTimedOut());
}

TEST_F(SplashscreenTest, MissingSplashPluginIsRetriedThenGivenUp) {
  // No time-out: its hide would add retries of its own.
  start({{"autoSplashscreenTimeout", 0}}, false);
  f.host.post(AppEvent::DidEnterBackground);
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.countLogged(LogLevel::info, kNotFound + ". Retrying."), 1);
  // Registered late (during the retries): the next attempt shows it.
  f.dispatcher.advance(Millis(500));
  EXPECT_EQ(f.countLogged(LogLevel::info, kNotFound + ". Retrying."), 6);
  registerSplash();
  f.dispatcher.advance(Millis(100));
  EXPECT_TRUE(splash.isShowing());
  EXPECT_TRUE(f.logged(LogLevel::info, "Called SplashScreen show method"));

  // Never there: twenty retries 100 ms apart, then one line at warn for a show, error for a hide.
  f.host.registerPlugin("SplashScreen", nullptr);
  f.clearLines();
  f.plugin().splashscreen().showSplashscreen();
  f.dispatcher.advance(Millis(1999));
  EXPECT_EQ(f.countLogged(LogLevel::info, kNotFound + ". Retrying."), 20);
  EXPECT_FALSE(f.logged(LogLevel::warn, kNotFound));
  f.dispatcher.advance(Millis(1));
  EXPECT_TRUE(f.logged(LogLevel::warn, kNotFound));
  f.dispatcher.advance(Millis(60000));
  EXPECT_EQ(f.countLogged(LogLevel::info, kNotFound + ". Retrying."), 20);

  f.plugin().splashscreen().hideSplashscreen();
  f.dispatcher.advance(Millis(2000));
  EXPECT_TRUE(f.logged(LogLevel::error, kNotFound));
}

TEST_F(SplashscreenTest, ANewerRequestStopsTheRetriesOfAnOlderOne) {
  start(Json::object(), false);
  auto& coordination = f.plugin().splashscreen();
  coordination.showSplashscreen();  // fails, retries at +100 ms
  f.dispatcher.advance(Millis(50));
  coordination.hideSplashscreen();  // fails, retries at +150 ms
  registerSplash();
  f.dispatcher.advance(Millis(50));
  // The show's retry came due first and found its token outdated.
  EXPECT_FALSE(f.logged(LogLevel::info, "Called SplashScreen show method"));
  EXPECT_EQ(f.host.recordingUi().overlays().size(), 0u);
  f.dispatcher.advance(Millis(50));
  EXPECT_TRUE(f.logged(LogLevel::info, "Called SplashScreen hide method"));
  f.dispatcher.advance(Millis(5000));
  EXPECT_FALSE(f.logged(LogLevel::info, "Called SplashScreen show method"));
  EXPECT_EQ(f.host.recordingUi().overlays().size(), 0u);
}

TEST_F(SplashscreenTest, LoaderLiesOverTheSplashUntilItIsHidden) {
  start({{"autoSplashscreenLoader", true}});
  f.host.post(AppEvent::DidEnterBackground);
  f.dispatcher.runUntilIdle();
  const auto overlays = f.host.recordingUi().overlays();
  ASSERT_EQ(overlays.size(), 2u);
  EXPECT_FALSE(overlays[0].overlay.spinner) << "the splash screen, asked with its own defaults";
  EXPECT_TRUE(overlays[1].overlay.spinner);
  EXPECT_EQ(overlays[1].overlay.backgroundColor, "transparent");
  EXPECT_EQ(visibleOverlays(), 2);
  f.plugin().splashscreen().hideSplashscreen();
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(visibleOverlays(), 0);

  // Without a web view there is nothing to lay the loader over.
  f.host.setHeadless(true);
  f.clearLines();
  f.plugin().splashscreen().showSplashscreen();
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::warn, "autoSplashscreen: Unable to access root view for loader overlay"));
}

}  // namespace
}  // namespace lumorel::testing
