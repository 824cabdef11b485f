// Preview sessions through the JavaScript methods on the fakes: the fallback and the settings a
// session borrows, the option rules, the records and their pruning, deletion rules, leaving (by
// reset, by a deep link at launch or while running, by the configuration), the alert and the
// transition loader. Timing runs on the manual clock.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "LumorelPlugin/preview/preview_keys.h"
#include "LumorelPlugin/preview/preview_transition_loader.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

const char* kA = "A1b2C3d4E5";  // running when the session starts
const char* kB = "B1b2C3d4E5";  // previewed
const char* kC = "C1b2C3d4E5";  // previewed, its folder removed later
const char* kN = "N1b2C3d4E5";  // scheduled as next before the session

// Json reads a list of pairs that each start with a string as an object, so this is
// {"allowPreview": true}. It is the default configuration of loadWith() and reload().
const Json kAllow = {{"allowPreview", true}};

// Works on one store, disk and host per test, and reload() builds a new plug-in over them, so
// whatever a test expects after a restart must have been stored. Time moves only when a test or
// settle() advances it.
class PreviewSessionTest : public ::testing::Test {
 protected:
  // All four are installed as already confirmed, so a status other than success seen later was
  // caused by the test. B's and C's versions also serve as their preview names when none is given.
  void install() {
    f.installBundle(kA, "1.0.0", BundleStatus::SUCCESS);
    f.installBundle(kB, "2.0.0-preview", BundleStatus::SUCCESS);
    f.installBundle(kC, "3.0.0-preview", BundleStatus::SUCCESS);
    f.installBundle(kN, "0.9.0", BundleStatus::SUCCESS);
  }
  // Loads with A current and, when asked, a channel override stored durably.
  void loadWith(Json config = kAllow, std::optional<std::string> channel = std::nullopt) {
    install();
    // This first instance only serves to write the state of an earlier run. The reload() at the
    // end builds the one under test, which reads the current bundle and the channel from the
    // store.
    f.make(config);
    ASSERT_TRUE(f.engine().set(kA));
    f.engine().setBundleStatus(kA, BundleStatus::SUCCESS);  // confirmed in an earlier run
    if (channel) f.defaults.setString("Lumorel.defaultChannel", *channel);
    reload(config);
  }
  // A restart on the same store and disk.
  void reload(Json config = kAllow) {
    f.make(std::move(config));
    f.plugin().load();
    f.finishCleanup();
    settle();
  }
  // Drains the queues, then moves the clock by the app-ready time-out so that the check armed by
  // loading falls due, and drains what that queued. Tests so begin without a start-up check
  // pending.
  void settle() {
    f.dispatcher.runUntilIdle();
    f.dispatcher.advance(Millis(f.plugin().settings().appReadyTimeout));
    f.dispatcher.runUntilIdle();
  }
  // Drains the queues without moving the clock: the answer is there on return, while delayed work
  // such as the alert or a time-out waits for advance().
  std::shared_ptr<FakePluginCall> run(const std::string& method, Json options = Json::object()) {
    auto c = f.call(method, std::move(options));
    f.dispatcher.runUntilIdle();
    return c;
  }
  // Starts a session and shows B in it the way a page does it: startPreviewSession, then set.
  void previewB(Json options = Json{{"appId", "com.example.preview"}}) {
    // The order matters: a set is recorded as a preview only inside a session, and the session
    // must start while A is still running for A to become the fallback.
    ASSERT_TRUE(run("startPreviewSession", std::move(options))->wasResolved());
    ASSERT_TRUE(run("set", Json{{"id", kB}})->wasResolved());
  }
  std::optional<std::string> text(const char* key) { return f.defaults.string(key); }
  // Collects what a session has left in the store, so that a test can compare the whole remainder
  // and notice a key that was forgotten.
  std::vector<std::string> previewKeys() {
    std::vector<std::string> keys;
    for (const std::string& key : f.defaults.keys()) {
      // rfind with position 0 looks only at the start of the key, so it is a prefix test. The
      // fallback's key lacks the prefix and has to be named.
      if (key.rfind("Lumorel.preview", 0) == 0 || key == "previewFallbackVersion") keys.push_back(key);
    }
    return keys;
  }
  // The order of the answer is kept, newest first. Listing also prunes records whose folder is
  // gone, so a call to this helper can change the store.
  std::vector<std::string> listedIds() {
    const Json result = run("listPreviews")->result().value_or(Json::object());
    std::vector<std::string> ids;
    for (const Json& entry : result.value("previews", Json::array())) ids.push_back(entry["id"]);
    return ids;
  }

  PluginFixture f;
};

// The refusal comes before the arguments are looked at. resetPreview stays open because a session
// must be possible to leave even when the setting has been turned off.
TEST_F(PreviewSessionTest, EveryMethodButResetNeedsAllowPreview) {
  loadWith(Json::object());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"startPreviewSession", "startPreviewSession not allowed. Set allowPreview to true in your config to enable it."},
      {"listPreviews", "listPreviews not allowed. Set allowPreview to true in your config to enable it."},
      {"setPreview", "setPreview not allowed. Set allowPreview to true in your config to enable it."},
      {"deletePreview", "deletePreview not allowed. Set allowPreview to true in your config to enable it."},
      {"checkPreviewUpdate", "Preview updates not allowed. Set allowPreview to true in your config to enable it."},
      {"updatePreview", "Preview updates not allowed. Set allowPreview to true in your config to enable it."},
  };
  for (const auto& [method, message] : cases) {
    // B is installed and its id is passed to all of them, so the missing setting is the only
    // ground left for a refusal.
    auto c = run(method, Json{{"id", kB}});
    EXPECT_EQ(c->rejectMessage(), message) << method;
  }
  EXPECT_TRUE(f.logged(LogLevel::error, "startPreviewSession called without allowPreview"));
  // Outside a session there is nothing to leave, allowed or not.
  auto reset = run("resetPreview");
  EXPECT_TRUE(reset->wasResolved());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  // The refused calls and the reset without a session must not have written a single preview key,
  // the records included.
  EXPECT_TRUE(previewKeys().empty());
}

// Starting copies what the session will change into "previewPrevious" keys, next to the fallback
// bundle, and only then applies the session's own values. Leaving reads those keys back.
TEST_F(PreviewSessionTest, StartingRemembersTheFallbackAndTheBorrowedSettingsAndStopsAutomaticWork) {
  loadWith(kAllow, "beta");
  // Scheduled before the session, so that it has to be put aside under previewPreviousNextBundle.
  ASSERT_TRUE(f.engine().setNextBundle(std::string(kN)));
  const std::string appId = f.engine().settings().appId;
  // The spaces around the app id are deliberate: the trimmed form must reach both the engine and
  // the store.
  previewB(Json{{"appId", " com.example.preview "}, {"payloadUrl", "https://example.com/p.json"},
                {"name", "Checkout"}, {"source", "qr"}});

  EXPECT_EQ(f.engine().getPreviewFallbackBundle()->getId(), kA);
  EXPECT_EQ(text("Lumorel.previewPreviousNextBundle"), kN);
  EXPECT_EQ(text("Lumorel.previewPreviousAppId"), appId);
  EXPECT_EQ(text("Lumorel.previewPreviousDefaultChannel"), "beta");
  // The flag is stored beside the value so that leaving can tell a channel that was set from none
  // at all.
  EXPECT_EQ(f.defaults.boolean("Lumorel.previewPreviousDefaultChannelWasSet"), true);
  EXPECT_EQ(f.engine().settings().appId, "com.example.preview");
  EXPECT_EQ(text(plugin::kPreviewAppIdKey), "com.example.preview");
  EXPECT_EQ(text(plugin::kPreviewPayloadUrlKey), "https://example.com/p.json");
  EXPECT_EQ(f.defaults.boolean(plugin::kPreviewSessionKey), true);
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview session using appId: com.example.preview"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview session using payload URL"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview session started with fallback bundle: " +
                                           f.engine().getBundleInfo(std::string(kA)).toString()));
  EXPECT_TRUE(f.engine().settings().previewSession);
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);

  // An update check is answered, not rejected: it resolves with this status for as long as the
  // preview is active.
  auto trigger = run("triggerUpdateCheck");
  EXPECT_EQ((*trigger->result())["status"], "preview_session");
  // The switch inside the session is not put on probation: no rollback.
  f.dispatcher.advance(Millis(f.plugin().settings().appReadyTimeout + 1));
  EXPECT_FALSE(f.engine().getBundleInfo(std::string(kB)).isErrorStatus());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
}

// The saved values describe the state before the first session. Were the second start to save
// again, "com.example.preview" would be taken for the original app id and a reset would restore
// that.
TEST_F(PreviewSessionTest, ASecondSessionKeepsTheFirstFallbackAndSavedSettings) {
  loadWith();
  const std::string appId = f.engine().settings().appId;
  previewB();
  ASSERT_TRUE(run("startPreviewSession", Json{{"appId", "com.example.other"}})->wasResolved());
  EXPECT_EQ(f.engine().getPreviewFallbackBundle()->getId(), kA);
  EXPECT_EQ(text("Lumorel.previewPreviousAppId"), appId);
  EXPECT_EQ(f.engine().settings().appId, "com.example.other");
}

TEST_F(PreviewSessionTest, PayloadUrlAndTextOptionRules) {
  loadWith();
  // "stored" is the key's content after an accepted call, with nullopt meaning that the key was
  // removed. For refused cases it is not read.
  struct Case {
    Json payloadUrl;
    bool accepted;
    std::optional<std::string> stored;
  };
  // Blank text is accepted as no URL and removes the stored one. The word "undefined" is refused
  // here, unlike in the text options below, where it counts as absent.
  const std::vector<Case> cases = {
      {"   ", true, std::nullopt},
      {"  http://example.com/p  ", true, "http://example.com/p"},
      {"https://example.com/p?x=1", true, "https://example.com/p?x=1"},
      {"HTTPS://example.com/p", false, std::nullopt},
      {"Http://example.com/p", false, std::nullopt},
      {"ftp://example.com/p", false, std::nullopt},
      {"file:///etc/passwd", false, std::nullopt},
      {"https://exa mple.com/", false, std::nullopt},
      {"undefined", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The earlier value tells the outcomes apart: an accepted call replaces or removes it, and a
    // refused one must leave it as it was.
    f.defaults.setString(plugin::kPreviewPayloadUrlKey, "https://before.example/p");
    auto call = run("startPreviewSession", Json{{"payloadUrl", c.payloadUrl}});
    if (c.accepted) {
      EXPECT_TRUE(call->wasResolved()) << c.payloadUrl;
      EXPECT_EQ(text(plugin::kPreviewPayloadUrlKey), c.stored) << c.payloadUrl;
    } else {
      EXPECT_EQ(call->rejectMessage(), "Invalid preview payloadUrl") << c.payloadUrl;
      EXPECT_EQ(text(plugin::kPreviewPayloadUrlKey), "https://before.example/p") << c.payloadUrl;
    }
  }
  EXPECT_TRUE(f.logged(LogLevel::error, "startPreviewSession called with invalid payloadUrl"));

  // Blank, "undefined" and "null" in any case are absent: the stored app id stays, name and source go.
  f.defaults.setString(plugin::kPreviewAppIdKey, "com.example.kept");
  const std::string appId = f.engine().settings().appId;
  // Absence has a different effect per option: the stored app id is kept and not applied to the
  // engine, while the stored name and source are cleared by each start.
  for (const char* absent : {"", "  \n", "undefined", "NULL", " Null "}) {
    f.defaults.setString(plugin::kPreviewNameKey, "old");
    ASSERT_TRUE(run("startPreviewSession", Json{{"appId", absent}, {"name", absent}, {"source", absent}})->wasResolved());
    EXPECT_EQ(text(plugin::kPreviewAppIdKey), "com.example.kept") << absent;
    EXPECT_EQ(f.engine().settings().appId, appId) << absent;
    EXPECT_EQ(text(plugin::kPreviewNameKey), std::nullopt) << absent;
    EXPECT_EQ(text(plugin::kPreviewSourceKey), std::nullopt) << absent;
  }
  // An app id that could not name the app's folder is refused before anything is saved.
  auto unsafe = run("startPreviewSession", Json{{"appId", "../other"}});
  EXPECT_EQ(unsafe->rejectMessage(), "Invalid preview appId");
}

// Three previews are shown one second apart, each in a session start with other options, so both
// their order and the context kept in each record can be told apart.
TEST_F(PreviewSessionTest, RecordsAreListedNewestFirstAndPrunedWhenTheirFolderIsGone) {
  loadWith();
  // Read before the clock moves, so it is the exact time at which B's record is created.
  const std::string startedAt = formatIso8601Millis(f.clock.wallMs());
  previewB(Json{{"appId", "com.example.preview"}});
  // Without the step the records would share one lastUsed time and "newest first" would have
  // nothing to sort by.
  f.clock.advance(Millis(1000));
  ASSERT_TRUE(run("startPreviewSession", Json{{"name", "Checkout"}})->wasResolved());
  ASSERT_TRUE(run("set", Json{{"id", kC}})->wasResolved());
  f.clock.advance(Millis(1000));
  // Starting without a name clears "Checkout", which is why the next record falls back to its
  // version as the name.
  ASSERT_TRUE(run("startPreviewSession", Json::object())->wasResolved());
  ASSERT_TRUE(run("set", Json{{"id", "builtin"}})->wasResolved());

  auto c = run("listPreviews");
  const Json result = c->result().value_or(Json::object());
  ASSERT_EQ(result["previews"].size(), 3u) << result.dump();
  EXPECT_EQ(result["previews"][0]["id"], "builtin");
  EXPECT_EQ(result["previews"][0]["name"], "builtin");  // no name given: the version, "builtin" here
  EXPECT_EQ(result["previews"][0]["isActive"], true);
  EXPECT_EQ(result["previews"][1]["id"], kC);
  EXPECT_EQ(result["previews"][1]["name"], "Checkout");  // the live context at the switch
  EXPECT_EQ(result["previews"][2]["id"], kB);
  EXPECT_EQ(result["previews"][2]["name"], "2.0.0-preview");
  EXPECT_EQ(result["previews"][2]["appId"], "com.example.preview");
  EXPECT_EQ(result["previews"][2]["isActive"], false);
  EXPECT_EQ(result["current"]["id"], "builtin");
  EXPECT_EQ(result["currentBundle"]["id"], "builtin");
  // The live bundle is the normal one that the session will return to, not the preview on screen.
  EXPECT_EQ(result["liveBundle"]["id"], kA);
  const Json stored = *f.defaults.dictionary(plugin::kPreviewSessionsKey);
  EXPECT_EQ(stored[kB]["version"], "2.0.0-preview");
  EXPECT_EQ(stored["builtin"]["version"], "builtin");
  EXPECT_EQ(stored[kB]["createdAt"], startedAt);
  // The format has a fixed width and runs from year to millisecond, which is what lets the next
  // line compare two times as plain strings.
  EXPECT_TRUE(std::regex_match(startedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << startedAt;
  EXPECT_LT(stored[kB]["lastUsed"].get<std::string>(), stored[kC]["lastUsed"].get<std::string>());

  // The folder is removed without telling the plug-in, so only looking at the disk can reveal that
  // the record is stale.
  std::filesystem::remove_all(f.bundleFolder(kC));
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"builtin", kB}));
  // Looked at after the listing, because it is the listing that writes the pruned records back.
  EXPECT_FALSE(f.defaults.dictionary(plugin::kPreviewSessionsKey)->contains(kC));
}

// The answer has two parts: "removed" says that the record went, "deleted" that the bundle's files
// went too. The files go only when the bundle is neither the fallback, nor the next one, nor the
// one shipped with the app.
TEST_F(PreviewSessionTest, DeleteRemovesTheBundleOnlyWhenNothingStillNeedsIt) {
  loadWith();
  previewB();
  // Each set inside the session adds a record, so this run of switches provides one for every case
  // in the table below.
  ASSERT_TRUE(run("set", Json{{"id", kC}})->wasResolved());
  ASSERT_TRUE(run("set", Json{{"id", "builtin"}})->wasResolved());
  ASSERT_TRUE(run("set", Json{{"id", kN}})->wasResolved());
  ASSERT_TRUE(run("set", Json{{"id", kA}})->wasResolved());  // the fallback previewed itself
  // N now has a second role besides its record, which must keep its files on disk.
  ASSERT_TRUE(f.engine().setNextBundle(std::string(kN)));

  EXPECT_EQ(run("deletePreview", Json{{"id", kA}})->rejectMessage(), "Cannot delete the active preview");
  // Moves off A so that its deletion is judged by its role as the fallback and no longer refused
  // for being active.
  ASSERT_TRUE(run("set", Json{{"id", kB}})->wasResolved());
  EXPECT_EQ(run("deletePreview")->rejectMessage(), "deletePreview called without id");
  EXPECT_EQ(run("deletePreview", Json{{"id", ""}})->rejectMessage(), "deletePreview called without id");

  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {kA, true, false},          // the preview fallback
      {kN, true, false},          // the pending next bundle
      {"builtin", true, false},   // shipped with the app
      {kC, true, true},           // nothing else needs it
      {"Z1b2C3d4E5", false, false},  // no record
  };
  for (const auto& [id, removed, deleted] : cases) {
    auto c = run("deletePreview", Json{{"id", id}});
    EXPECT_EQ(*c->result(), (Json{{"removed", removed}, {"deleted", deleted}})) << id;
  }
  EXPECT_TRUE(f.engine().bundleExists(kA));
  EXPECT_TRUE(f.engine().bundleExists(kN));
  EXPECT_FALSE(std::filesystem::exists(f.bundleFolder(kC)));
  // Four of the five records are gone, two of them with their bundle still installed and in use.
  EXPECT_EQ(listedIds(), (std::vector<std::string>{kB}));
}

// Covers each value the session borrowed: the running bundle, the next bundle, the app id and the
// channel, both in the live settings and in the store.
TEST_F(PreviewSessionTest, ResetReturnsToTheFallbackAndGivesBackEverySetting) {
  loadWith(kAllow, "beta");
  const std::string appId = f.engine().settings().appId;
  ASSERT_TRUE(f.engine().setNextBundle(std::string(kN)));
  previewB(Json{{"appId", "com.example.preview"}, {"payloadUrl", "https://example.com/p.json"}});
  // The tester picked another channel during the session.
  f.engine().setDefaultChannel("preview-only");
  f.defaults.setString("Lumorel.defaultChannel", "preview-only");
  f.host.clearEvents();

  auto c = run("resetPreview");
  ASSERT_TRUE(c->wasResolved()) << c->rejectMessage().value_or("");
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  EXPECT_EQ(f.engine().getNextBundle().getId(), kN);
  EXPECT_EQ(f.engine().settings().appId, appId);
  EXPECT_EQ(f.engine().settings().defaultChannel, "beta");
  EXPECT_EQ(text("Lumorel.defaultChannel"), "beta");
  // Two states are told apart here: the session is over at once, but isPreviewActive() stays true
  // through the transition until the page confirms.
  EXPECT_FALSE(f.plugin().previewSession().sessionEnabled());
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview session ended"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Restored appId after preview: " + appId));
  // Every key but the records is gone; the engine stays in the transition until the page is ready.
  EXPECT_EQ(previewKeys(), std::vector<std::string>{plugin::kPreviewSessionsKey});
  EXPECT_TRUE(f.plugin().isPreviewActive());
  ASSERT_TRUE(run("notifyAppReady")->wasResolved());
  EXPECT_FALSE(f.plugin().isPreviewActive());
}

TEST_F(PreviewSessionTest, LeavingByResetEndsTheTransitionByItselfWhenThePageNeverConfirms) {
  loadWith();
  previewB();
  ASSERT_TRUE(run("resetPreview")->wasResolved());
  // The transition still holds back update checks, although the session itself has ended.
  EXPECT_EQ((*run("triggerUpdateCheck")->result())["status"], "preview_session");
  EXPECT_EQ(f.host.recordingUi().visibleOverlayCount(), 1) << "the cover over the switch";
  // Stands for a page that does not call notifyAppReady. The app-ready time-out then has to end
  // both the cover and the transition.
  f.dispatcher.advance(Millis(f.plugin().settings().appReadyTimeout));
  f.dispatcher.runUntilIdle();
  // Neither the cover (which takes every click) nor the transition waits the whole minute.
  EXPECT_EQ(f.host.recordingUi().visibleOverlayCount(), 0);
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview transition loader hidden: preview-transition-timeout"));
  EXPECT_FALSE(f.plugin().isPreviewActive());
  EXPECT_FALSE(f.engine().settings().previewSession) << "statistics flow again";
  EXPECT_NE((*run("triggerUpdateCheck")->result())["status"], "preview_session");
  // The app-ready check armed by the leave's reload ran inside the transition: the fallback is not
  // rolled back for a page that only had to settle.
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  EXPECT_FALSE(f.engine().getBundleInfo(std::string(kA)).isErrorStatus());
}

// Confirming a bundle normally deletes the previous one when autoDeletePrevious is on. Here the
// previous bundle is in turn a preview or the normal bundle under a preview, and both must stay.
TEST_F(PreviewSessionTest, PreviewsAndTheNormalBundleSurviveEveryConfirmationWithAutoDeletePrevious) {
  loadWith();  // autoDeletePrevious at its default
  ASSERT_TRUE(f.plugin().settings().autoDeletePrevious);
  // Confirming A outside a session makes it the rollback target, which the test then watches
  // through every later confirmation.
  ASSERT_TRUE(run("notifyAppReady")->wasResolved());
  ASSERT_EQ(f.engine().getFallbackBundle().getId(), kA);
  // Two previews, each confirmed by its page.
  previewB();
  ASSERT_TRUE(run("notifyAppReady")->wasResolved());
  ASSERT_TRUE(run("set", Json{{"id", kC}})->wasResolved());
  ASSERT_TRUE(run("notifyAppReady")->wasResolved());
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(std::filesystem::exists(f.bundleFolder(kB))) << "the switch to C deleted B";
  EXPECT_TRUE(std::filesystem::exists(f.bundleFolder(kA)));
  EXPECT_EQ(f.engine().getFallbackBundle().getId(), kA) << "the rollback target stays the normal bundle";
  EXPECT_EQ(f.engine().getBundleInfo(std::string(kC)).getStatus(), "success");

  // Leaving, and the normal bundle confirming: nothing previewed goes.
  ASSERT_TRUE(run("resetPreview")->wasResolved());
  ASSERT_TRUE(run("notifyAppReady")->wasResolved());
  f.dispatcher.runUntilIdle();
  EXPECT_FALSE(f.logged(LogLevel::info, "Deleted previous bundle"));
  for (const char* id : {kA, kB, kC}) EXPECT_TRUE(std::filesystem::exists(f.bundleFolder(id))) << id;
  // Sorted because only the membership matters here: both previews are still recorded, and A,
  // which was not previewed, is not among them.
  std::vector<std::string> ids = listedIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{kB, kC}));
  // A fallback an older run left on a preview is not deleted either when the next bundle confirms.
  f.engine().setFallbackBundle(f.engine().getBundleInfo(std::string(kB)));
  ASSERT_TRUE(f.engine().set(kN));
  ASSERT_TRUE(run("notifyAppReady")->wasResolved());
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(std::filesystem::exists(f.bundleFolder(kB)));
  EXPECT_EQ(f.engine().getFallbackBundle().getId(), kN);

  // The tester comes back to a preview later.
  ASSERT_TRUE(run("setPreview", Json{{"id", kB}})->wasResolved());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
}

// setPreview starts a session by itself: it takes the current bundle as the fallback and applies
// the app id and name kept in the record, without a startPreviewSession call.
TEST_F(PreviewSessionTest, SetPreviewSwitchesToAStoredPreviewAndReappliesItsContext) {
  loadWith();
  previewB(Json{{"appId", "com.example.b"}, {"name", "B build"}});
  ASSERT_TRUE(run("resetPreview")->wasResolved());
  // The page on the fallback confirms its start: the cover over the switch goes.
  ASSERT_TRUE(run("notifyAppReady")->wasResolved());
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview transition loader hidden: notify-app-ready"));
  EXPECT_EQ(f.host.recordingUi().visibleOverlayCount(), 0);
  EXPECT_EQ(run("setPreview")->rejectMessage(), "setPreview called without id");
  // C is installed but was not previewed, so being on disk is not enough: a record is needed as
  // well.
  EXPECT_EQ(run("setPreview", Json{{"id", kC}})->rejectMessage(), "Preview " + std::string(kC) + " is not available locally");

  auto c = run("setPreview", Json{{"id", kB}});
  ASSERT_TRUE(c->wasResolved()) << c->rejectMessage().value_or("");
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
  // The earlier reset dropped the old fallback, so this one was taken anew from A, which was
  // running again.
  EXPECT_EQ(f.engine().getPreviewFallbackBundle()->getId(), kA);
  EXPECT_EQ(f.engine().settings().appId, "com.example.b");
  EXPECT_EQ(text(plugin::kPreviewNameKey), "B build");
  EXPECT_TRUE(f.plugin().previewSession().sessionEnabled());
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview transition loader shown: set-preview"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview transition loader hidden: preview-session-started"));
}

// An upsert reads the whole dictionary of records, changes one entry and writes it back. If two
// threads did that at the same time, the later write would drop the entry the other had just
// added.
TEST_F(PreviewSessionTest, RecordsChangedFromTwoQueuesAtOnceAreAllKept) {
  loadWith();
  plugin::PreviewRecords& records = f.plugin().previewSession().records();
  constexpr int kEach = 60;
  auto writer = [&records](char prefix) {
    for (int i = 0; i < kEach; ++i) {
      // Gives ten-character ids: for i = 7 the number is 1000000007, its first digit is cut off
      // and the prefix put in front, so "M000000007". The differing prefixes keep the two threads'
      // ids apart.
      const std::string id = std::string(1, prefix) + std::to_string(1000000000 + i).substr(1);
      records.upsert(BundleInfo(id, "v" + std::to_string(i), BundleStatus::SUCCESS, "", ""), std::nullopt, true);
    }
  };
  std::thread menu(writer, 'M');
  std::thread page(writer, 'P');
  menu.join();
  page.join();
  // 2 times 60 distinct ids must give 120 records, and each lost write would lower the count.
  EXPECT_EQ(records.load().size(), 2u * kEach) << "an upsert undid another's";
}

// The pending flag is stored when the session starts and cleared only once the alert is shown, so
// a restart in between still has it to act on.
TEST_F(PreviewSessionTest, AnAppKilledBeforeTheAlertShowedShowsItAtItsNextStart) {
  loadWith();
  previewB();
  f.dispatcher.advance(Millis(300));  // killed inside the alert's delay
  ASSERT_TRUE(f.host.recordingUi().alerts().empty());
  EXPECT_EQ(f.defaults.boolean(plugin::kPreviewSessionAlertPendingKey), true);
  reload();
  // Longer than the alert's delay, whereas the 300 ms above were not.
  f.dispatcher.advance(Millis(600));
  ASSERT_EQ(f.host.recordingUi().alerts().size(), 1u);
  EXPECT_EQ(f.host.recordingUi().alerts()[0].alert.title, "Preview started");
  EXPECT_EQ(f.defaults.boolean(plugin::kPreviewSessionAlertPendingKey), false);
}

// A session owes the tester one alert. It is paid on the first occasion when no other alert is up,
// and the stored pending flag carries it over reloads until then.
TEST_F(PreviewSessionTest, TheAlertIsShownOncePerSessionAndWaitsForAnotherAlertToGo) {
  loadWith();
  previewB();
  f.dispatcher.advance(Millis(600));
  // The recording keeps closed alerts as well, so the counts below are totals over the whole test
  // and not what is on screen.
  auto alerts = f.host.recordingUi().alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].alert.title, "Preview started");
  EXPECT_EQ(alerts[0].alert.message, "Shake to open menu.");
  ASSERT_EQ(alerts[0].alert.actions.size(), 1u);
  EXPECT_EQ(alerts[0].alert.actions[0].title, "Got it");
  ASSERT_TRUE(f.host.recordingUi().tap("Got it"));
  ASSERT_TRUE(run("reload")->wasResolved());
  f.dispatcher.advance(Millis(600));
  EXPECT_EQ(f.host.recordingUi().alerts().size(), 1u);
  // A restart inside the same session does not show it again.
  reload();
  f.dispatcher.advance(Millis(600));
  EXPECT_EQ(f.host.recordingUi().alerts().size(), 1u);

  // The next session: another alert is up, so it waits for the next reload.
  ASSERT_TRUE(run("resetPreview")->wasResolved());
  Alert other;
  other.title = "Other";
  other.actions.push_back(AlertAction{"OK", AlertActionStyle::Default, nullptr});
  // Presented before the session starts, so it is already up when the session's alert falls due.
  f.host.recordingUi().presentAlert(other);
  previewB();
  f.dispatcher.advance(Millis(600));
  // Two in total: the first session's and "Other". The new one was held back, and its flag is
  // still set.
  EXPECT_EQ(f.host.recordingUi().alerts().size(), 2u);
  EXPECT_EQ(f.defaults.boolean(plugin::kPreviewSessionAlertPendingKey), true);
  ASSERT_TRUE(f.host.recordingUi().tap("OK"));
  // Dismissing the other alert does not show the waiting one by itself. The reload is the next
  // occasion on which the flag is looked at.
  ASSERT_TRUE(run("reload")->wasResolved());
  f.dispatcher.advance(Millis(600));
  ASSERT_EQ(f.host.recordingUi().alerts().size(), 3u);
  EXPECT_EQ(f.host.recordingUi().alerts()[2].alert.title, "Preview started");

  // Left before the tester dismissed it: the alert goes with the session.
  ASSERT_TRUE(f.host.recordingUi().alerts()[2].open);
  ASSERT_TRUE(run("resetPreview")->wasResolved());
  EXPECT_FALSE(f.host.recordingUi().alerts()[2].open);
  EXPECT_FALSE(f.host.recordingUi().isAlertPresented());
}

// The session is ended while the plug-in loads, before a page is shown. The fallback is therefore
// put in place directly through the server's base path, and no transition is left to wait for.
TEST_F(PreviewSessionTest, TurningAllowPreviewOffReturnsToTheFallbackWithoutAReload) {
  loadWith(kAllow, "beta");
  const std::string appId = f.engine().settings().appId;
  previewB(Json{{"appId", "com.example.preview"}, {"name", "n"}});
  f.host.clearEvents();
  reload(Json::object());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  EXPECT_EQ(f.host.serverBasePath(), f.bundleFolder(kA).string());
  EXPECT_EQ(f.engine().settings().appId, appId);
  EXPECT_EQ(f.engine().settings().defaultChannel, "beta");
  EXPECT_FALSE(f.plugin().isPreviewActive());
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview session disabled by config; restoring preview fallback"));
  // Records stay even with previews turned off, so they are there if the setting is turned on
  // again.
  EXPECT_EQ(previewKeys(), std::vector<std::string>{plugin::kPreviewSessionsKey});
}

// The app id comes from the session's stored keys, because the configuration passed to the restart
// does not contain it.
TEST_F(PreviewSessionTest, AStoredSessionSurvivesARestartWithItsAppId) {
  loadWith();
  previewB(Json{{"appId", "com.example.preview"}});
  reload();
  EXPECT_TRUE(f.plugin().previewSession().sessionEnabled());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);
  EXPECT_EQ(f.engine().settings().appId, "com.example.preview");
  EXPECT_TRUE(f.logged(LogLevel::info, "Using preview appId com.example.preview"));
}

TEST_F(PreviewSessionTest, APreviewDeepLinkAtLaunchStartsOnTheFallbackWithoutAReload) {
  loadWith();
  previewB();
  // Set before the restart, since the launch URL is read while loading. The link has no
  // payloadUrl, so it is left to the web application to route, which must be running from the
  // normal bundle by then.
  f.host.setLaunchUrl("ovelo://preview/bundle?id=42");
  reload();
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  EXPECT_EQ(f.host.serverBasePath(), f.bundleFolder(kA).string());
  EXPECT_FALSE(f.plugin().isPreviewActive());
  EXPECT_TRUE(f.logged(LogLevel::info,
                       "Preview deeplink launch detected while preview session is active; restoring fallback before "
                       "initial load"));
  EXPECT_EQ(previewKeys(), std::vector<std::string>{plugin::kPreviewSessionsKey});
}

// The link's bundle is fetched before a session is started, so a failed install has nothing to
// undo except the cover.
TEST_F(PreviewSessionTest, ALaunchLinkWhosePreviewCannotBeInstalledLeavesNoSessionAndNothingSwitched) {
  // The update URL shares its origin with the payload below, which the link needs to be accepted
  // at all.
  const Json config = {{"allowPreview", true}, {"updateUrl", "https://updates.example/updates"}};
  loadWith(config);
  const std::string payload = "https://updates.example/preview/testers";
  f.http.respond(payload, 200, R"({"version":"9.0.0","url":"https://updates.example/files/testers/b.zip"})");
  f.host.setLaunchUrl("ovelo://preview/channel?payloadUrl=https%3A%2F%2Fupdates.example%2Fpreview%2Ftesters");
  reload(config);
  // The payload was read after load (the fakes cannot install its bundle).
  EXPECT_FALSE(f.http.requestsTo(payload).empty());
  EXPECT_TRUE(f.logged(LogLevel::error,
                       "Could not open preview link: downloads need an HTTP client and a ZIP reader"));
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview transition loader hidden: preview-link-failed"));
  EXPECT_EQ(f.host.recordingUi().visibleOverlayCount(), 0) << "no cover left over the page";
  EXPECT_FALSE(f.plugin().isPreviewActive());
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  // A stored fallback would mean that a session had been started before the install was known to
  // work.
  EXPECT_EQ(f.engine().getPreviewFallbackBundle(), std::nullopt);
  // Not a leave for routing either: the link was the native side's to open.
  EXPECT_FALSE(f.logged(LogLevel::info,
                        "Preview deeplink launch detected while preview session is active; restoring fallback before "
                        "initial load"));
}

// Leaving is tied to three conditions: a session is running, the link is a preview link, and no
// transition is already under way. The steps below break each in turn.
TEST_F(PreviewSessionTest, AnIncomingPreviewDeepLinkLeavesTheSessionBeforeThePageRoutesIt) {
  loadWith();
  // Without a session the link is the web application's alone.
  f.host.post(AppEvent::OpenURL, Json{{"url", "ovelo://preview/bundle"}});
  f.dispatcher.runUntilIdle();
  EXPECT_FALSE(f.logged(LogLevel::info,
                        "Preview deeplink received while preview session is active; restoring fallback before routing"));

  previewB();
  // The path has "app" in front of "preview", so it is an ordinary link and the session goes on.
  f.host.post(AppEvent::OpenURL, Json{{"url", "https://example.com/app/preview/bundle"}});
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.engine().getCurrentBundleId(), kB);

  // The doubled and trailing slashes drop out and the query is ignored, which leaves
  // preview/channel.
  f.host.post(AppEvent::OpenURL, Json{{"url", "ovelo://preview//channel/?name=beta"}});
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.engine().getCurrentBundleId(), kA);
  EXPECT_FALSE(f.plugin().previewSession().sessionEnabled());
  EXPECT_TRUE(f.plugin().isPreviewActive());  // leaving until the page is ready or the time-out
  EXPECT_EQ(f.host.eventsNamed("set").size(), 1u);
  // A second link in the transition is ignored by the native side.
  f.host.post(AppEvent::OpenURL, Json{{"url", "ovelo://preview/bundle"}});
  f.dispatcher.runUntilIdle();
  // Counted over the whole test: the link before the session and the second one in the transition
  // must both have added nothing.
  EXPECT_EQ(f.countLogged(LogLevel::info,
                          "Preview deeplink received while preview session is active; restoring fallback before "
                          "routing"),
            1);
  f.dispatcher.advance(Millis(f.plugin().settings().appReadyTimeout));
  EXPECT_FALSE(f.plugin().isPreviewActive());
}

// After a native update stored bundles no longer fit the app, so this is the one way of ending a
// session here that drops the records too.
TEST_F(PreviewSessionTest, ANativeUpdateEndsTheSessionAndForgetsItsRecords) {
  loadWith();
  const std::string appId = f.engine().settings().appId;
  previewB(Json{{"appId", "com.example.preview"}});
  f.defaults.setString("LatestNativeBuildVersion", "41");  // the app ran as build 41; now it is 42
  reload();
  EXPECT_TRUE(f.logged(LogLevel::info, "Native build changed; clearing preview session state"));
  EXPECT_FALSE(f.plugin().isPreviewActive());
  EXPECT_EQ(f.engine().settings().appId, appId);
  // Completely empty, where a reset or a change of configuration leaves the records key behind.
  EXPECT_TRUE(previewKeys().empty());
  EXPECT_FALSE(f.defaults.contains("nextVersion"));
}

// The loader queues its work for the main thread and hides itself after 60000 ms. Showing it again
// keeps the cover that is up and starts the time anew.
TEST_F(PreviewSessionTest, TheTransitionLoaderCoversThePageUntilHiddenOrTimedOut) {
  loadWith();
  plugin::PreviewTransitionLoader& loader = f.plugin().previewTransitionLoader();
  loader.show("set-preview");
  f.dispatcher.runUntilIdle();
  ASSERT_EQ(f.host.recordingUi().visibleOverlayCount(), 1);
  const Overlay overlay = f.host.recordingUi().overlays().back().overlay;
  EXPECT_TRUE(overlay.spinner);
  EXPECT_EQ(overlay.backgroundColor, "rgba(0,0,0,0.185)");
  // One millisecond short of the limit, so the cover must still be there.
  f.dispatcher.advance(Millis(59999));
  EXPECT_EQ(f.host.recordingUi().visibleOverlayCount(), 1);
  loader.show("set-preview");  // shown again: the time-out starts over
  // 119998 ms after the first show but only 59999 after the second, so it is still up, and the
  // single millisecond that follows completes the new 60000.
  f.dispatcher.advance(Millis(59999));
  EXPECT_EQ(f.host.recordingUi().visibleOverlayCount(), 1);
  f.dispatcher.advance(Millis(1));
  EXPECT_EQ(f.host.recordingUi().visibleOverlayCount(), 0);
  EXPECT_TRUE(f.logged(LogLevel::info, "Preview transition loader hidden: preview-transition-timeout"));

  // A hide from the main thread before the queued show runs cancels it.
  f.dispatcher.global(QoS::UserInitiated).async([&loader] { loader.show("incoming-preview-deeplink"); });
  f.dispatcher.runOne();
  loader.hide("app-ready");  // the test's thread is the main thread
  f.dispatcher.runUntilIdle();
  // The recording keeps hidden overlays too, so a size of 1 shows both that the repeated show
  // added none and that the cancelled one did not appear.
  EXPECT_EQ(f.host.recordingUi().overlays().size(), 1u);
}

}  // namespace
}  // namespace lumorel::testing
