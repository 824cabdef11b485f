// The JavaScript methods that delete or mark bundles, read the next one, store delay conditions and
// read or change the identity sent to the update service: their refusals with the exact texts (and
// that a refused call changes nothing), their gates, their stored keys, and that a changed identity
// is what the next service request carries.
#include <gtest/gtest.h>

#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

// The two bundles differ in status: start() installs kA as SUCCESS and kB with the default status.
// Tests that need a next bundle use kB, which leaves kA free to be deleted.
const char* kA = "A1b2C3d4E5";
const char* kB = "B1b2C3d4E5";
// The endpoint that start() configures. The identity test moves away from it and then checks that
// it receives no further request.
const char* kUpdateUrl = "https://updates.example.test/updates";

// The tests call start() themselves instead of relying on SetUp(), because the gates and persist
// flags are read from the configuration at load and differ from test to test.
class ManagementCallsTest : public ::testing::Test {
 protected:
  // Bundles are installed before the load, so the engine finds them as if left by an earlier
  // launch. Events and log lines are cleared last, once the clean-up and the queued work are done,
  // so that what a test sees comes from its own calls.
  void start(Json config = Json::object()) {
    f.installBundle(kA, "2.0.0", BundleStatus::SUCCESS);
    f.installBundle(kB, "2.1.0");
    Json c = {{"updateUrl", kUpdateUrl}, {"statsUrl", ""}};
    // The caller's keys replace the defaults above, so a test can give its own endpoints.
    c.update(config);
    f.load(c);
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    f.host.clearEvents();
    f.clearLines();
  }
  // What a refused call must leave as it was.
  struct State {
    // A snapshot of everything stored, not just the keys a method is known to write, so an
    // unexpected write shows up too.
    std::map<std::string, DefaultsValue> defaults;
    std::string updateUrl, customId, statsUrl, channelUrl, appId;
    // The defaulted comparison covers each field, so one added later is compared without further
    // work.
    bool operator==(const State&) const = default;
  };
  // The update URL is asked of the plug-in and the other values of the engine's settings, because
  // that is where each is read from. Memory and stored defaults are compared together, as a
  // refused call must touch neither.
  State state() {
    const EngineSettings s = f.engine().settings();
    return {f.defaults.snapshot(), f.plugin().updateUrl(), s.customId, s.statsUrl, s.channelUrl, s.appId};
  }

  PluginFixture f;
};

TEST_F(ManagementCallsTest, BadOptionsRejectWithTheTableTextsAndChangeNothing) {
  start({{"allowModifyUrl", true},
         {"allowModifyAppId", true},
         {"allowManualBundleError", true},
         {"persistModifyUrl", true},
         {"persistCustomId", true}});
  const std::string longText(100000, 'x');
  const std::string deleteRefusal =
      " does not exist or it cannot be deleted (perhaps it is the 'next' bundle)";
  const std::string deleteLogged = " doesn't exist or it cannot be deleted (perhaps it is the 'next' bundle)";
  struct Row {
    std::string method;
    Json options;
    std::string message;
    std::string loggedError;  // empty: the message itself
  };
  const std::vector<Row> rows = {
      {"delete", Json::object(), "Delete called without id", "Delete called without version"},
      {"delete", {{"id", 12}}, "Delete called without id", "Delete called without version"},
      {"delete", {{"id", ""}}, "Delete failed, id " + deleteRefusal, "Delete failed, id " + deleteLogged},
      {"delete",
       {{"id", longText}},
       "Delete failed, id " + longText + deleteRefusal,
       "Delete failed, id " + longText + deleteLogged},
      {"delete",
       {{"id", "builtin"}},
       "Delete failed, id builtin" + deleteRefusal,
       "Delete failed, id builtin" + deleteLogged},
      {"setBundleError", Json::object(), "setBundleError called without id", ""},
      {"setBundleError", {{"id", true}}, "setBundleError called without id", ""},
      {"setBundleError",
       {{"id", ""}},
       "Bundle  does not exist",
       "setBundleError called with unknown bundle "},
      {"setBundleError",
       {{"id", longText}},
       "Bundle " + longText + " does not exist",
       "setBundleError called with unknown bundle " + longText},
      {"setBundleError",
       {{"id", "builtin"}},
       "Cannot set builtin bundle to error state",
       "setBundleError called on builtin bundle"},
      {"setCustomId", Json::object(), "setCustomId called without customId", ""},
      {"setCustomId", {{"customId", Json::array()}}, "setCustomId called without customId", ""},
      {"setCustomId", {{"customId", longText}}, "setCustomId called with a customId longer than 1024 bytes", ""},
      {"setAppId", Json::object(), "setAppId called without appId", ""},
      {"setAppId", {{"appId", 5}}, "setAppId called without appId", ""},
      {"setAppId", {{"appId", ""}}, "setAppId called without appId", ""},
      {"setAppId",
       {{"appId", "../other"}},
       "setAppId called with an appId that cannot be used: no \"/\", \"..\" or control characters, not "
       "\".\", at most "
       "255 bytes",
       ""},
      {"setAppId",
       {{"appId", longText}},
       "setAppId called with an appId that cannot be used: no \"/\", \"..\" or control characters, not "
       "\".\", at most "
       "255 bytes",
       ""},
      {"setMultiDelay", Json::object(), "setMultiDelay called without delayCondition", ""},
      {"setMultiDelay", {{"delayConditions", nullptr}}, "setMultiDelay called without delayCondition", ""},
  };
  std::vector<Row> all = rows;
  for (const std::string method : {"setUpdateUrl", "setStatsUrl", "setChannelUrl"}) {
    const std::string notHttp = method + " called with a url that is not http or https";
    all.push_back({method, Json::object(), method + " called without url", ""});
    all.push_back({method, {{"url", 443}}, method + " called without url", ""});
    all.push_back({method, {{"url", "file:///etc/passwd"}}, notHttp, ""});
    all.push_back({method, {{"url", "ftp://updates.example.test/"}}, notHttp, ""});
    all.push_back({method, {{"url", "updates.example.test/updates"}}, notHttp, ""});
    all.push_back({method, {{"url", "https://"}}, notHttp, ""});
    all.push_back({method, {{"url", "https://a b"}}, notHttp, ""});
    all.push_back({method, {{"url", longText}}, notHttp, ""});
  }
  const State before = state();
  for (const Row& r : all) {
    SCOPED_TRACE(r.method + " " + r.options.dump().substr(0, 80));
    f.clearLines();
    auto c = f.call(r.method, r.options);
    EXPECT_EQ(c->rejectMessage(), r.message);
    EXPECT_TRUE(f.logged(LogLevel::error, r.loggedError.empty() ? r.message : r.loggedError));
    EXPECT_TRUE(state() == before);
  }
  for (const char* id : {kA, kB}) EXPECT_FALSE(f.engine().getBundleInfo(id).isErrorStatus());
  EXPECT_TRUE(f.host.events().empty());
}

TEST_F(ManagementCallsTest, GatesRefuseBeforeTheOptionsAreRead) {
  // No configuration is given, so all the gates have their default, which is closed.
  start();
  const State before = state();
  struct Row {
    std::string method;
    std::string loggedError;
    std::string message;
  };
  // The logged line names just the absent flag, while the text for the page also says how to turn
  // it on.
  const Row rows[] = {
      {"setUpdateUrl", "setUpdateUrl called without allowModifyUrl",
       "setUpdateUrl called without allowModifyUrl set allowModifyUrl in your config to true to allow it"},
      {"setStatsUrl", "setStatsUrl called without allowModifyUrl",
       "setStatsUrl called without allowModifyUrl set allowModifyUrl in your config to true to allow it"},
      {"setChannelUrl", "setChannelUrl called without allowModifyUrl",
       "setChannelUrl called without allowModifyUrl set allowModifyUrl in your config to true to allow it"},
      {"setAppId", "setAppId called without allowModifyAppId",
       "setAppId called without allowModifyAppId set allowModifyAppId in your config to true to allow it"},
      {"setBundleError", "setBundleError called without allowManualBundleError",
       "setBundleError not allowed. Set allowManualBundleError to true in your config to enable it."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    // Valid options: only the gate refuses.
    auto c =
        f.call(r.method, {{"url", "https://elsewhere.example.test/x"}, {"appId", "com.other"}, {"id", kB}});
    EXPECT_EQ(c->rejectMessage(), r.message);
    EXPECT_TRUE(f.logged(LogLevel::error, r.loggedError));
  }
  // Compared once after the loop, since the same valid values would have been visible in any of
  // these fields had a gate let them through.
  EXPECT_TRUE(state() == before);
  EXPECT_FALSE(f.engine().getBundleInfo(kB).isErrorStatus());
}

TEST_F(ManagementCallsTest, ChangedIdentityIsWhatTheNextCheckSendsAndPersistsByItsFlags) {
  // The allow flags let the calls through, and the persist flags decide what is stored. There is
  // no persist flag for the app id, so that change lasts only as long as the plug-in.
  start({{"allowModifyUrl", true},
         {"allowModifyAppId", true},
         {"persistCustomId", true},
         {"persistModifyUrl", true}});
  // Plain http is accepted as well as https. The upper-case "HTTPS" further down shows that the
  // scheme is matched without regard to case, and that the URL is stored as it was typed.
  const std::string moved = "http://moved.example.test/v2/updates";
  for (auto [method, options] : std::vector<std::pair<std::string, Json>>{
           {"setCustomId", {{"customId", "tester-7"}}},
           {"setUpdateUrl", {{"url", moved}}},
           {"setStatsUrl", {{"url", "HTTPS://stats.example.test/s"}}},
           {"setChannelUrl", {{"url", "https://channel.example.test/c"}}},
           {"setAppId", {{"appId", "com.example.other"}}}}) {
    EXPECT_TRUE(f.call(method, options)->wasResolved()) << method;
  }
  EXPECT_EQ(f.defaults.string("Lumorel.customId"), "tester-7");
  EXPECT_EQ(f.defaults.string("Lumorel.updateUrl"), moved);
  EXPECT_EQ(f.defaults.string("Lumorel.statsUrl"), "HTTPS://stats.example.test/s");
  EXPECT_EQ(f.defaults.string("Lumorel.channelUrl"), "https://channel.example.test/c");
  EXPECT_EQ(f.call("getAppId")->result(), (Json{{"appId", "com.example.other"}}));
  EXPECT_FALSE(f.defaults.contains("Lumorel.appId")) << "the app id is not kept across launches";

  f.http.respond(moved, 200, R"({"message": "up to date", "kind": "up_to_date"})",
                 {{"content-type", "application/json"}});
  // The start-up may already have asked the old endpoint, so the check below is against this count
  // and not against zero.
  const size_t toOldEndpoint = f.http.requestsTo(kUpdateUrl).size();
  // The call is answered as soon as the check is queued. The request itself goes out when the
  // dispatcher runs, so it can be looked for only after that.
  EXPECT_EQ(f.call("triggerUpdateCheck")->result(), (Json{{"status", "queued"}, {"queued", true}}));
  f.dispatcher.runUntilIdle();
  ASSERT_EQ(f.http.requestsTo(moved).size(), 1u);
  const Json sent = Json::parse(f.http.requestsTo(moved)[0].body);
  EXPECT_EQ(sent["custom_id"], "tester-7");
  EXPECT_EQ(sent["app_id"], "com.example.other");
  EXPECT_EQ(f.http.requestsTo(kUpdateUrl).size(), toOldEndpoint);

  // An empty custom id removes the stored key and is sent as such from then on.
  EXPECT_TRUE(f.call("setCustomId", {{"customId", ""}})->wasResolved());
  // The key is removed rather than stored empty, so the next launch finds no custom id at all.
  EXPECT_FALSE(f.defaults.contains("Lumorel.customId"));
  EXPECT_EQ(f.engine().settings().customId, "");

  // The next launch starts from the stored values.
  f.destroyPlugin();
  // The configuration names the old endpoint again and does not set allowModifyUrl. The stored URL
  // still wins, because reading it back depends on persistModifyUrl alone.
  f.load(
      {{"updateUrl", kUpdateUrl}, {"persistCustomId", true}, {"persistModifyUrl", true}, {"statsUrl", ""}});
  EXPECT_EQ(f.plugin().updateUrl(), moved);
  EXPECT_EQ(f.engine().settings().channelUrl, "https://channel.example.test/c");
  EXPECT_EQ(f.engine().settings().customId, "");
}

// Identity texts longer than the service takes are refused with a code where they come in, so that no
// id makes every later request too large (a 70,000-character custom id did, across restarts).
TEST_F(ManagementCallsTest, IdentityTextsPastTheirBoundAreRefusedWithACode) {
  f.defaults.setString("Lumorel.customId", std::string(70000, 'c'));  // kept by an earlier version
  f.load({{"updateUrl", kUpdateUrl}, {"statsUrl", ""}, {"persistCustomId", true}});
  f.finishCleanup();
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.engine().settings().customId, "");
  EXPECT_FALSE(f.defaults.contains("Lumorel.customId"));
  EXPECT_TRUE(f.logged(LogLevel::warn, "Persisted customId longer than 1024 bytes removed"));

  EXPECT_TRUE(f.call("setCustomId", {{"customId", std::string(1024, 'a')}})->wasResolved());
  struct Row {
    std::string method;
    Json options;
    std::string message;
    std::string code;
  };
  const Row rows[] = {
      {"setCustomId", {{"customId", std::string(1025, 'b')}}, "setCustomId called with a customId longer than 1024 bytes",
       "INVALID_ARGUMENT"},
      {"setChannel", {{"channel", std::string(129, 'b')}}, "setChannel called with a channel longer than 128 bytes",
       "SETCHANNEL_INVALID_PARAMS"},
      {"download", {{"url", "https://cdn.example.test/b.zip"}, {"version", std::string(256, '1')}},
       "Download called with a version longer than 255 bytes", "INVALID_ARGUMENT"},
  };
  for (const Row& r : rows) {
    auto c = f.call(r.method, r.options);
    EXPECT_EQ(c->rejectMessage(), r.message) << r.method;
    EXPECT_EQ(c->rejectCode(), r.code) << r.method;
    EXPECT_TRUE(f.logged(LogLevel::error, r.message)) << r.method;
  }
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.engine().settings().customId, std::string(1024, 'a'));
  EXPECT_EQ(f.defaults.string("Lumorel.customId"), std::string(1024, 'a'));
  EXPECT_TRUE(f.http.requestsTo("https://cdn.example.test/b.zip").empty());
}

// The setters change the running plug-in either way; the flags concern only what outlives it.
// setCustomId resolves here although no allow flag is set for it.
TEST_F(ManagementCallsTest, WithoutPersistenceFlagsNothingIsStored) {
  start({{"allowModifyUrl", true}});
  const State before = state();
  EXPECT_TRUE(f.call("setCustomId", {{"customId", "tester-7"}})->wasResolved());
  EXPECT_TRUE(f.call("setUpdateUrl", {{"url", "https://moved.example.test/u"}})->wasResolved());
  EXPECT_EQ(f.defaults.snapshot(), before.defaults);
  EXPECT_EQ(f.plugin().updateUrl(), "https://moved.example.test/u");
  // An empty endpoint switches it off: no automatic check then.
  EXPECT_TRUE(f.call("setUpdateUrl", {{"url", ""}})->wasResolved());
  EXPECT_EQ(f.call("triggerUpdateCheck")->result(), (Json{{"status", "unavailable"}, {"queued", false}}));
}

TEST_F(ManagementCallsTest, DeleteSetBundleErrorAndNextBundle) {
  // autoUpdate is off so that setBundleError runs in the manual mode it is meant for, which the
  // last check relies on: no warning is logged.
  start({{"allowManualBundleError", true}, {"autoUpdate", false}});
  // No next bundle: nothing (null, which the page receives as undefined).
  auto none = f.call("getNextBundle");
  ASSERT_TRUE(none->wasResolved());
  // A result that holds JSON null is not the same as no result. has_value() must be true before
  // is_null() is asked.
  ASSERT_TRUE(none->result().has_value());
  EXPECT_TRUE(none->result()->is_null());

  ASSERT_TRUE(f.call("next", {{"id", kB}})->wasResolved());
  EXPECT_EQ(f.call("getNextBundle")->result(), f.engine().getBundleInfo(kB).toJSON());
  // The next bundle cannot be deleted; another stored one can.
  EXPECT_EQ(f.call("delete", {{"id", kB}})->rejectMessage(),
            std::string("Delete failed, id ") + kB +
                " does not exist or it cannot be deleted (perhaps it is the 'next' bundle)");
  EXPECT_TRUE(f.logged(LogLevel::error,
                       std::string("Delete failed, id ") + kB +
                           " doesn't exist or it cannot be deleted (perhaps it is the 'next' bundle)"));
  // The refused delete leaves the record of kB in place, while the accepted one below takes away
  // both the record and the folder of kA.
  EXPECT_TRUE(f.engine().hasBundleInfo(kB));
  EXPECT_TRUE(f.call("delete", {{"id", kA}})->wasResolved());
  EXPECT_FALSE(f.engine().hasBundleInfo(kA));
  EXPECT_FALSE(std::filesystem::exists(f.bundleFolder(kA)));

  // Being the next bundle protects kB from deletion but not from being marked as failed.
  auto marked = f.call("setBundleError", {{"id", kB}});
  ASSERT_TRUE(marked->wasResolved());
  EXPECT_EQ((*marked->result())["bundle"]["status"], "error");
  EXPECT_TRUE(f.engine().getBundleInfo(kB).isErrorStatus());
  EXPECT_FALSE(
      f.logged(LogLevel::warn,
               "setBundleError used while autoUpdate is enabled; this method is intended for manual mode"));
}

// The warning is advice, not a refusal: with automatic updates on, the call still resolves and the
// bundle is marked.
TEST_F(ManagementCallsTest, SetBundleErrorWarnsInAutomaticMode) {
  start({{"allowManualBundleError", true}, {"autoUpdate", "atBackground"}});
  ASSERT_TRUE(f.call("setBundleError", {{"id", kB}})->wasResolved());
  EXPECT_TRUE(
      f.logged(LogLevel::warn,
               "setBundleError used while autoUpdate is enabled; this method is intended for manual mode"));
}

TEST_F(ManagementCallsTest, ReadOnlyIdentityAnswers) {
  start();
  // The version is written out here, so this line has to change together with the plug-in's own
  // version.
  EXPECT_EQ(f.call("getPluginVersion")->result(), (Json{{"version", "8.51.14"}}));
  EXPECT_EQ(f.call("getBuiltinVersion")->result(), (Json{{"version", "1.2.3"}}));
  EXPECT_EQ(f.call("getDeviceId")->result(), (Json{{"deviceId", f.engine().settings().deviceID}}));
  // The comparison above would also hold if both sides were empty, so the id is checked on its
  // own.
  EXPECT_FALSE(f.engine().settings().deviceID.empty());
  EXPECT_EQ(f.call("getAppId")->result(), (Json{{"appId", "com.example.hello"}}));
}

TEST_F(ManagementCallsTest, SetMultiDelayStoresTheListAndCancelDelayClearsIt) {
  start();
  auto set = f.call("setMultiDelay", {{"delayConditions", Json::parse(R"([{"kind": "background", "value": ""},
                                                          {"kind": "date", "value": "2099-01-01T00:00:00Z"}])")}});
  ASSERT_TRUE(set->wasResolved());
  EXPECT_TRUE(f.logged(LogLevel::info, "Delay update saved"));
  // The empty background length became "0": met by the first return to the foreground.
  EXPECT_EQ(
      Json::parse(*f.defaults.string("DELAY_CONDITION_PREFERENCES_OVELO")),
      Json::parse(
          R"([{"kind": "background", "value": "0"}, {"kind": "date", "value": "2099-01-01T00:00:00Z"}])"));
  f.host.post(AppEvent::DidEnterBackground);
  f.clock.advance(Millis(1));
  f.host.post(AppEvent::WillEnterForeground);
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(Json::parse(*f.defaults.string("DELAY_CONDITION_PREFERENCES_OVELO")),
            Json::parse(R"([{"kind": "date", "value": "2099-01-01T00:00:00Z"}])"));

  // A length given as a number is stored as its text.
  ASSERT_TRUE(f.call("setMultiDelay", {{"delayConditions", Json::parse(R"([{"kind": "background", "value": 60000}])")}})
                  ->wasResolved());
  EXPECT_EQ(Json::parse(*f.defaults.string("DELAY_CONDITION_PREFERENCES_OVELO")),
            Json::parse(R"([{"kind": "background", "value": "60000"}])"));

  // A value that is not a list of objects is stored as it came, and holds nothing back.
  ASSERT_TRUE(f.call("setMultiDelay", {{"delayConditions", "kill"}})->wasResolved());
  EXPECT_EQ(f.defaults.string("DELAY_CONDITION_PREFERENCES_OVELO"), "\"kill\"");

  ASSERT_TRUE(f.call("cancelDelay")->wasResolved());
  EXPECT_TRUE(f.logged(LogLevel::info, "All delays canceled from JS"));
  EXPECT_FALSE(f.defaults.contains("DELAY_CONDITION_PREFERENCES_OVELO"));

  f.defaults.refuseWritesWhere(
      [](const std::string& key) { return key == "DELAY_CONDITION_PREFERENCES_OVELO"; });
  EXPECT_EQ(f.call("setMultiDelay", {{"delayConditions", Json::array()}})->rejectMessage(),
            "Failed to delay update");
  EXPECT_EQ(f.call("cancelDelay")->rejectMessage(), "Failed to cancel delay");
}

}  // namespace
}  // namespace lumorel::testing
