// Reloading the web view: base-path and path-keeping modes, the page flag scripts, and the JavaScript
// reload that applies a pending bundle first (and restores everything when that fails).
#include <gtest/gtest.h>

#include "LumorelPlugin/readiness/keep_url_path.h"
#include "LumorelPlugin/stats/web_view_error_script.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

const char* kA = "A1b2C3d4E5";
// This text is repeated literally in the log search of the restore test below, so the two have to
// change together.
const char* kB = "B1b2C3d4E5";

TEST(KeepUrlPathScripts, ExactTexts) {
  // The flag is set twice: in localStorage, which survives a reload, and on window for the page
  // now open. Storage access can throw, hence the try block, and createEvent covers engines
  // without a CustomEvent constructor.
  EXPECT_EQ(plugin::keepUrlPathScript(true),
            "(function(){ try { localStorage.setItem('__ovelo_keep_url_path_after_reload', '1'); } catch (err) {} "
            "window.__oveloKeepUrlPathAfterReload = true; var evt; try { evt = new "
            "CustomEvent('LumorelKeepUrlPathAfterReload', { detail: { enabled: true } }); } catch (e) { evt = "
            "document.createEvent('CustomEvent'); evt.initCustomEvent('LumorelKeepUrlPathAfterReload', false, false, "
            "{ enabled: true }); } window.dispatchEvent(evt); })();");
  // Switching off removes the storage key and the window property and does not store a false
  // value, but the event is still sent so that listeners learn of the change.
  EXPECT_EQ(plugin::keepUrlPathScript(false),
            "(function(){ try { localStorage.removeItem('__ovelo_keep_url_path_after_reload'); } catch (err) {} "
            "delete window.__oveloKeepUrlPathAfterReload; var evt; try { evt = new "
            "CustomEvent('LumorelKeepUrlPathAfterReload', { detail: { enabled: false } }); } catch (e) { evt = "
            "document.createEvent('CustomEvent'); evt.initCustomEvent('LumorelKeepUrlPathAfterReload', false, false, "
            "{ enabled: false }); } window.dispatchEvent(evt); })();");
}

TEST(KeepUrlPathScripts, UrlKeepsPathQueryAndFragmentOnTheServerOrigin) {
  struct Row {
    const char* server;
    const char* page;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"app://localhost/", "app://localhost/shop/item?id=3&x=%20#reviews", "app://localhost/shop/item?id=3&x=%20#reviews"},
      {"https://dev.example.test:8443/base", "app://localhost/a/b?q=1", "https://dev.example.test:8443/a/b?q=1"},
      {"app://localhost", "app://localhost/#/route", "app://localhost/#/route"},
      {"app://localhost/", "app://localhost", "app://localhost"},
      {"not a url", "app://localhost/a", std::nullopt},
      {"app://localhost/", "about:blank", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(plugin::urlKeepingPath(r.server, r.page), r.expected) << r.page;
}

TEST(KeepUrlPathFlag, ChangingTheFlagAddsASecondUserScriptAndTheLastOneDecides) {
  PluginFixture f;
  LumorelPlugin& p = f.load();
  f.dispatcher.runUntilIdle();
  p.bundleReload().applyKeepUrlPathFlag(false);  // same value: evaluated, not added again
  p.bundleReload().applyKeepUrlPathFlag(true);
  f.dispatcher.runUntilIdle();
  auto scripts = f.host.fakeWebView().userScripts();
  // The web-view error reporter adds a script of its own at load.
  const std::string reporter = p.webViewStatsReporter()->script();
  std::erase_if(scripts, [&](const auto& s) { return s.source == reporter; });
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0].source, plugin::keepUrlPathScript(false));
  EXPECT_EQ(scripts[1].source, plugin::keepUrlPathScript(true));
  EXPECT_TRUE(scripts[1].mainFrameOnly);
  EXPECT_EQ(f.host.fakeWebView().evaluatedScripts().back(), plugin::keepUrlPathScript(true));
  EXPECT_EQ(p.bundleReload().keepUrlPathFlagLastValue(), true);
}

class ReloadTest : public ::testing::Test {
 protected:
  // Bundles are installed before the plugin loads so that they are present at start-up. Cleanup
  // and queued work then finish before events and log lines are cleared; otherwise late start-up
  // output could be counted as part of the reload.
  void loadWithBundles(Json config = Json::object()) {
    f.installBundle(kA, "2.0.0", BundleStatus::SUCCESS);
    f.installBundle(kB, "2.1.0");
    f.load(std::move(config));
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    f.host.clearEvents();
    f.clearLines();
  }
  PluginFixture f;
};

TEST_F(ReloadTest, PathKeepingReloadOpensTheSamePathQueryAndFragment) {
  loadWithBundles(Json{{"keepUrlPathAfterReload", true}});
  f.host.fakeWebView().setUrl("app://localhost/shop/item?id=3#reviews");
  ASSERT_TRUE(f.engine().set(kB));
  ASSERT_TRUE(f.plugin().appReadiness().reload());
  auto changes = f.host.basePathChanges();
  EXPECT_EQ(changes.back().path, f.bundleFolder(kB).string());
  // The base path changes without a reload because loading the full URL already navigates. A
  // reload here would be a second navigation.
  EXPECT_FALSE(changes.back().withReload);
  EXPECT_EQ(f.host.fakeWebView().loadedUrls().back(), "app://localhost/shop/item?id=3#reviews");
  EXPECT_TRUE(f.logged(LogLevel::info, std::string("Reloading ") + kB));
  ASSERT_EQ(f.host.eventsNamed("appReloaded").size(), 1u);
  EXPECT_EQ(f.host.eventsNamed("appReloaded")[0].data, Json::object());
}

TEST_F(ReloadTest, PathKeepingReloadUsesTheConfiguredServerOrigin) {
  f.host.setConfiguredServerUrl("https://dev.example.test:8443/");
  loadWithBundles(Json{{"keepUrlPathAfterReload", true}});
  f.host.fakeWebView().setUrl("https://dev.example.test:8443/settings?tab=2#top");
  // No bundle is set, so builtin stays current: the path is kept on any reload, not just when the
  // bundle changes.
  ASSERT_TRUE(f.plugin().appReadiness().reload());
  EXPECT_EQ(f.host.fakeWebView().loadedUrls().back(), "https://dev.example.test:8443/settings?tab=2#top");
}

TEST_F(ReloadTest, PathKeepingReloadWithNoPageFallsBackToTheBasePath) {
  loadWithBundles(Json{{"keepUrlPathAfterReload", true}});
  f.host.fakeWebView().setUrl(std::nullopt);
  ASSERT_TRUE(f.engine().set(kB));
  EXPECT_TRUE(f.plugin().appReadiness().reload());
  EXPECT_TRUE(f.logged(LogLevel::error, "vc.webView?.url is null? Falling back to base path reload."));
  // No URL load follows in this fallback, so the base path change has to do the reload itself.
  // This is the opposite of the path-keeping case.
  EXPECT_TRUE(f.host.basePathChanges().back().withReload);
  EXPECT_EQ(f.host.basePathChanges().back().path, f.bundleFolder(kB).string());
}

TEST_F(ReloadTest, UnbuildableUrlFallsBackToTheBasePath) {
  loadWithBundles(Json{{"keepUrlPathAfterReload", true}});
  // about:blank is an address, so the missing-page branch is not taken, but urlKeepingPath cannot
  // build a URL from it. The reload still succeeds through the base path.
  f.host.fakeWebView().setUrl("about:blank");
  EXPECT_TRUE(f.plugin().appReadiness().reload());
  EXPECT_TRUE(f.logged(LogLevel::error,
                       "Unable to build final URL when keeping path after reload; falling back to base path"));
  EXPECT_TRUE(f.host.basePathChanges().back().withReload);
}

TEST_F(ReloadTest, ReloadArmsTheAppReadyCheck) {
  loadWithBundles();
  ASSERT_TRUE(f.engine().set(kB));
  ASSERT_TRUE(f.plugin().appReadiness().reload());
  // The reload leaves kB waiting for the app to report that it is ready. The configuration is
  // empty here, so the 10000 ms in the log is the wait used when none is given.
  EXPECT_TRUE(f.plugin().appReadiness().pendingNotifyAppReady());
  EXPECT_TRUE(f.logged(LogLevel::info, "Wait for 10000 ms, then check for notifyAppReady"));
  EXPECT_TRUE(f.host.basePathChanges().back().withReload);
}

TEST_F(ReloadTest, JavaScriptReloadAppliesThePendingBundle) {
  loadWithBundles();
  ASSERT_TRUE(f.engine().setNextBundle(std::string(kB)));
  auto c = f.call("reload");
  ASSERT_TRUE(c->wasResolved());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
  EXPECT_EQ(f.host.basePathChanges().back().path, f.bundleFolder(kB).string());
  // The next pointer is used up when the bundle is applied, so a second reload would find nothing
  // to apply.
  EXPECT_EQ(f.engine().getNextBundle().getId(), "unknown");
  auto set = f.host.lastEvent("set");
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->retained);
  EXPECT_EQ(set->data["bundle"]["id"], kB);
  auto setStats = f.stats->sentNamed("set");
  ASSERT_FALSE(setStats.empty());
  EXPECT_EQ(setStats.back().versionName, "2.1.0");
  EXPECT_EQ(setStats.back().oldVersionName, "1.2.3");
  // The line was logged while the record was PENDING. Forcing that status here keeps the expected
  // text independent of the record's status after the reload.
  EXPECT_TRUE(f.logged(LogLevel::info, "Applying pending bundle before reload: " +
                                           f.engine().getBundleInfo(std::string(kB)).setStatus(BundleStatus::PENDING).toString()));
}

TEST_F(ReloadTest, JavaScriptReloadAppliesAPendingBuiltinBundle) {
  loadWithBundles();
  ASSERT_TRUE(f.engine().set(kA));
  ASSERT_TRUE(f.engine().setNextBundle(std::string("builtin")));
  auto c = f.call("reload");
  ASSERT_TRUE(c->wasResolved());
  EXPECT_EQ(f.engine().getCurrentBundleId(), "builtin");
  // The host is given the real folder of the packaged bundle, although the engine stores builtin
  // as an empty path.
  EXPECT_EQ(f.host.basePathChanges().back().path, f.package.builtinBundleFolder().string());
  auto set = f.host.lastEvent("set");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->data["bundle"]["id"], "builtin");
  // Applying builtin goes through a reset, so statistics show "reset" with old version 2.0.0 from
  // kA, while listeners still receive a "set" event.
  auto reset = f.stats->sentNamed("reset");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].oldVersionName, "2.0.0");
}

TEST_F(ReloadTest, JavaScriptReloadRestoresPointersAndPathWhenThePendingBundleIsGone) {
  loadWithBundles();
  ASSERT_TRUE(f.engine().set(kA));
  ASSERT_TRUE(f.engine().setNextBundle(std::string(kB)));
  const BundlePointers before = f.engine().captureBundlePointers();
  // The folder is removed only after scheduling, because setNextBundle refuses a bundle that is
  // not usable. The failure therefore comes up when the reload tries to apply it.
  std::filesystem::remove_all(f.bundleFolder(kB));
  f.host.clearEvents();
  auto c = f.call("reload");
  EXPECT_EQ(c->rejectMessage(), "Reload failed after applying pending bundle");
  // The restored pointers include kB as the next bundle, so the failed attempt does not cancel the
  // schedule.
  EXPECT_EQ(f.engine().captureBundlePointers(), before);
  EXPECT_EQ(f.host.basePathChanges().back().path, f.bundleFolder(kA).string());
  EXPECT_TRUE(f.host.eventsNamed("set").empty());
  EXPECT_TRUE(f.host.eventsNamed("appReloaded").empty());
  bool loggedFailure = false;
  // The message ends with the whole record, so the search matches only as far as the id and leaves
  // the remaining fields open.
  for (const auto& l : f.lines())
    loggedFailure |= l.level == LogLevel::error &&
                     l.line.find("Reload failed after applying pending bundle: { \"id\": \"B1b2C3d4E5\"") != std::string::npos;
  EXPECT_TRUE(loggedFailure);
}

TEST_F(ReloadTest, JavaScriptReloadDuringPreviewOnlyReloads) {
  loadWithBundles();
  ASSERT_TRUE(f.engine().setNextBundle(std::string(kB)));
  f.engine().setPreviewSession(true);
  auto c = f.call("reload");
  EXPECT_TRUE(c->wasResolved());
  // During a preview session the scheduled bundle is neither applied nor dropped. The current one
  // stays builtin and kB remains next, while the page is still reloaded once.
  EXPECT_EQ(f.engine().getCurrentBundleId(), "builtin");
  EXPECT_EQ(f.engine().getNextBundle().getId(), kB);
  EXPECT_EQ(f.host.eventsNamed("appReloaded").size(), 1u);
}

TEST(ReloadHeadless, ReloadWithoutAHostFails) {
  PluginFixture f;
  f.make();
  // Attaching a null host before load leaves the plugin with no web view to reload, and both
  // reload methods have to report that as false.
  f.plugin().attach(nullptr, Json::object());
  f.plugin().load();
  EXPECT_FALSE(f.plugin().appReadiness().reload());
  EXPECT_FALSE(f.plugin().appReadiness().reloadWithoutWait());
  auto c = f.call("reload");
  // Nothing was scheduled, so the rejection is the plain text and not the one about a pending
  // bundle.
  EXPECT_EQ(c->rejectMessage(), "Reload failed");
  EXPECT_TRUE(f.logged(LogLevel::error, "Reload failed"));
}

}  // namespace
}  // namespace lumorel::testing

namespace lumorel::testing {
namespace {

// A call that notes how many times the web view had been pointed elsewhere when it was answered.
class OrderedCall final : public PluginCall {
 public:
  OrderedCall(std::string method, Json options, const RecordingHost& host)
      : method_(std::move(method)), options_(std::move(options)), host_(host) {}
  const std::string& methodName() const override { return method_; }
  const std::string& callbackId() const override { return id_; }
  const Json& options() const override { return options_; }
  void resolve(const Json&) override { answer("resolve"); }
  void reject(const std::string& message, const std::optional<std::string>&, const std::optional<Json>&) override {
    answer("reject " + message);
  }
  bool isFinished() const override { return !answers.empty(); }
  // Each answer with the number of reloads before it.
  std::vector<std::pair<std::string, size_t>> answers;

 private:
  void answer(const std::string& what) { answers.emplace_back(what, host_.basePathChanges().size()); }
  std::string method_, id_ = "1";
  Json options_;
  const RecordingHost& host_;
};

// A method that reloads the page answers it before the web view leaves it, once, and the page that
// asked hears the answer; one that fails before the reload still rejects.
TEST_F(ReloadTest, MethodsThatReloadAnswerBeforeTheReload) {
  loadWithBundles();
  struct Case {
    std::string method;
    Json options;
    std::string answer;
  };
  const Case cases[] = {
      {"set", Json{{"id", kB}}, "resolve"},
      {"reload", Json::object(), "resolve"},
      {"reset", Json::object(), "resolve"},
      {"set", Json{{"id", "no-such-id"}}, "reject Update failed, id no-such-id doesn't exist"},
  };
  for (const Case& c : cases) {
    auto call = std::make_shared<OrderedCall>(c.method, c.options, f.host);
    const size_t before = f.host.basePathChanges().size();
    f.plugin().handleCall(call);
    f.dispatcher.runUntilIdle();
    ASSERT_EQ(call->answers.size(), 1u) << c.method;
    EXPECT_EQ(call->answers[0].first, c.answer) << c.method;
    EXPECT_EQ(call->answers[0].second, before) << c.method << " was answered after the reload";
    if (c.answer == "resolve") {
      EXPECT_GT(f.host.basePathChanges().size(), before) << c.method << " did not reload";
    }
  }
}

}  // namespace
}  // namespace lumorel::testing
