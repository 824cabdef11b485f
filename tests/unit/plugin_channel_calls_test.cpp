// The four JavaScript channel methods: their results, rejection messages, codes and data, the
// "channelPrivate" event, the durable copy of the override and the update check they can start.
#include <gtest/gtest.h>

#include "LumorelPlugin/channels/default_channel_persistence.h"
#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

// Runs the channel methods against a fake HTTP service and follows the override to the places that
// hold it: the defaults key, the state file and the engine settings. start() loads the plugin with
// both URLs and the default "production", then drops the events and requests of loading, so tests
// register their answers after it. run() makes a call and drains the dispatcher, after which the
// outcome can be read. Rejections are compared by message, code and data, because a failed
// request, a private channel and a failed local write differ in these.
const char* kChannelUrl = "https://updates.example.test/channel_self";
const char* kUpdateUrl = "https://updates.example.test/updates";

class ChannelCallsTest : public ::testing::Test {
 protected:
  void start(Json extra = Json::object()) {
    Json config = {{"channelUrl", kChannelUrl}, {"updateUrl", kUpdateUrl}, {"defaultChannel", "production"}};
    if (extra.is_object()) config.update(extra);
    f.load(config);
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    f.host.clearEvents();
    f.http.clear();
  }
  std::shared_ptr<FakePluginCall> run(const std::string& method, Json options = Json::object()) {
    auto call = f.call(method, std::move(options));
    f.dispatcher.runUntilIdle();
    return call;
  }
  std::string stateFile() {
    auto bytes = f.files.readWhole(f.container.applicationSupport() / plugin::kDefaultChannelStateFile);
    return bytes.value_or("<missing>");
  }
  PluginFixture f;
};

TEST_F(ChannelCallsTest, SetChannelResolvesStoresDurablyAndTheNextCheckAsksForTheChannel) {
  start();
  f.http.respond(kChannelUrl, 200, R"({"status": "ok"})");
  auto call = run("setChannel", {{"channel", "beta"}});
  ASSERT_TRUE(call->result().has_value()) << call->rejectMessage().value_or("");
  // The service sent only a status. The result still carries "error" and "message", filled with
  // empty strings.
  EXPECT_EQ(*call->result(), Json::parse(R"({"status": "ok", "error": "", "message": ""})"));
  EXPECT_EQ(f.defaults.string("Lumorel.defaultChannel"), "beta");
  EXPECT_EQ(stateFile(), "beta");
  EXPECT_EQ(f.engine().settings().defaultChannel, "beta");
  // A resolved call must not stay saved in the host.
  EXPECT_TRUE(f.host.savedCalls().empty());
  // Without triggerAutoUpdate nothing else is asked.
  EXPECT_EQ(f.http.requestsTo(kUpdateUrl).size(), 0u);
}

TEST_F(ChannelCallsTest, TriggerAutoUpdateStartsACheckThatSendsTheNewChannel) {
  start();
  f.http.respond(kChannelUrl, 200, R"({"status": "ok"})");
  f.http.respond(kUpdateUrl, 200, R"({"error": "no_new_version_available", "kind": "up_to_date"})");
  auto call = run("setChannel", {{"channel", "beta"}, {"triggerAutoUpdate", true}});
  ASSERT_TRUE(call->result().has_value());
  EXPECT_TRUE(f.logged(LogLevel::info, "Calling autoupdater after channel change!"));
  auto checks = f.http.requestsTo(kUpdateUrl);
  ASSERT_EQ(checks.size(), 1u);
  // The check's own body shows "beta", so the channel was in the settings before the request was
  // built.
  EXPECT_EQ(Json::parse(checks[0].body)["defaultChannel"], "beta");

  // Starts the request count afresh, so the size of 1 below belongs to the check that unsetChannel
  // starts.
  f.http.clear();
  f.http.respond(kUpdateUrl, 200, R"({"error": "no_new_version_available", "kind": "up_to_date"})");
  auto unset = run("unsetChannel", {{"triggerAutoUpdate", true}});
  ASSERT_TRUE(unset->result().has_value());
  EXPECT_EQ(*unset->result(), Json::parse(R"({"status": "ok", "error": "", "message": "Channel override removed"})"));
  // The state file is emptied and not removed, while the defaults key is gone altogether. With no
  // override left, the next check falls back to the configured "production".
  EXPECT_EQ(stateFile(), "");
  EXPECT_FALSE(f.defaults.contains("Lumorel.defaultChannel"));
  checks = f.http.requestsTo(kUpdateUrl);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(Json::parse(checks[0].body)["defaultChannel"], "production");
}

TEST_F(ChannelCallsTest, SetChannelRejectionsCarryCodeAndKind) {
  // Two different service errors, one sent with status 200 and one with 400, both become
  // "channel_private" and raise the event. A bare 500 becomes "response_error" with
  // "request_failed". A missing option has a code of its own, SETCHANNEL_INVALID_PARAMS.
  struct Case {
    const char* name;
    Json config;
    Json options;
    int status;
    const char* answer;
    std::string message, code;
    std::optional<std::string> kind;  // data's "error"; absent: no data
    bool privateEvent;
  } cases[] = {
      {"no channel", {}, Json::object(), 200, "{}", "setChannel called without channel",
       "SETCHANNEL_INVALID_PARAMS", "missing_parameter", false},
      {"disabled", {{"allowSetDefaultChannel", false}}, {{"channel", "beta"}}, 200, "{}", "disabled_by_config",
       "SETCHANNEL_FAILED", "request_failed", false},
      {"no channel url", {{"channelUrl", ""}}, {{"channel", "beta"}}, 200, "{}", "missing_config",
       "SETCHANNEL_FAILED", "request_failed", false},
      {"private", {}, {{"channel", "beta"}}, 200, R"({"error": "channel_self_set_not_allowed"})",
       "channel_self_set_not_allowed", "SETCHANNEL_FAILED", "channel_private", true},
      {"private by update", {}, {{"channel", "beta"}}, 400, R"({"error": "cannot_update_via_private_channel"})",
       "cannot_update_via_private_channel", "SETCHANNEL_FAILED", "channel_private", true},
      {"server error", {}, {{"channel", "beta"}}, 500, "{}", "response_error", "SETCHANNEL_FAILED", "request_failed",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row loads the plugin again on the same fixture. Events are cleared in start(), so the
    // lastEvent() below cannot find one from an earlier row.
    start(c.config);
    f.http.respond(kChannelUrl, c.status, c.answer);
    auto call = run("setChannel", c.options);
    EXPECT_EQ(call->rejectMessage(), c.message);
    EXPECT_EQ(call->rejectCode(), c.code);
    ASSERT_TRUE(call->rejectData().has_value());
    EXPECT_EQ(*call->rejectData(), (Json{{"message", c.message}, {"error", *c.kind}}));
    auto event = f.host.lastEvent("channelPrivate");
    EXPECT_EQ(event.has_value(), c.privateEvent);
    if (event) {
      EXPECT_EQ(event->data, (Json{{"channel", "beta"}, {"message", c.message}}));
    }
    // A rejected channel must not reach the defaults. The rows share them, so a value left by one
    // row would fail the later ones too.
    EXPECT_FALSE(f.defaults.contains("Lumorel.defaultChannel"));
  }
}

TEST_F(ChannelCallsTest, AMissingChannelUrlIsAMissingConfigForGetAndList) {
  start({{"channelUrl", ""}});
  for (const char* method : {"getChannel", "listChannels"}) {
    SCOPED_TRACE(method);
    auto call = run(method);
    // The two methods word the same condition differently, and the wording decides the data:
    // getChannel's "missing_config" ends as "request_failed", and listChannels' "Channel URL is
    // not set" ends as "missing_config".
    const std::string message = std::string(method) == "getChannel" ? "missing_config" : "Channel URL is not set";
    EXPECT_EQ(call->rejectMessage(), message);
    EXPECT_EQ(call->rejectCode(), std::string(method) == "getChannel" ? "GETCHANNEL_FAILED" : "LISTCHANNELS_FAILED");
    // Only a text naming the channel URL is a configuration problem.
    EXPECT_EQ(call->rejectData().value_or(Json::object()).value("error", ""), std::string(method) == "getChannel" ? "request_failed" : "missing_config");
  }
}

TEST_F(ChannelCallsTest, GetChannelSyncsTheOverrideAndListChannelsResolvesTheList) {
  start();
  f.http.respond(kChannelUrl, 200, R"({"channel": "beta", "status": "override", "allowSet": true})");
  auto get = run("getChannel");
  ASSERT_TRUE(get->result().has_value());
  EXPECT_EQ(*get->result(),
            Json::parse(R"({"channel": "beta", "status": "override", "error": "", "message": "", "allowSet": true})"));
  // Nothing was set from JavaScript here. The override named in the answer alone is enough for
  // getChannel to write the state file.
  EXPECT_EQ(stateFile(), "beta");

  f.http.clear();
  f.http.respond("*", 200, R"({"channels": [{"id": 3, "name": "beta", "public": false, "allow_self_set": true}]})");
  auto list = run("listChannels");
  ASSERT_TRUE(list->result().has_value());
  EXPECT_EQ(*list->result(),
            Json::parse(R"({"channels": [{"id": 3, "name": "beta", "public": false, "allow_self_set": true}]})"));

  f.http.clear();
  // An error in the body rejects the call even with status 200, and its text is passed on as the
  // message.
  f.http.respond("*", 200, R"({"error": "app_not_found"})");
  auto failed = run("listChannels");
  EXPECT_EQ(failed->rejectMessage(), "app_not_found");
  EXPECT_EQ(failed->rejectCode(), "LISTCHANNELS_FAILED");
  EXPECT_EQ(failed->rejectData(), (Json{{"message", "app_not_found"}, {"error", "request_failed"}}));
}

TEST_F(ChannelCallsTest, AFailedDurableCopyRejectsWithThePersistenceCode) {
  start();
  const auto state = f.container.applicationSupport() / plugin::kDefaultChannelStateFile;
  // Writing and removing both have to fail. The warning below speaks of persisting or
  // invalidating, so a removal that worked would be another outcome.
  f.files.failWrite(state);
  f.files.failRemoveAll(state);
  // This one answer stays registered for all three methods, which run on a plugin started once
  // with the faults still in place.
  f.http.respond(kChannelUrl, 200, R"({"channel": "beta"})");
  struct Case {
    const char* method;
    Json options;
    const char* message;
    const char* code;
  } cases[] = {
      {"setChannel", {{"channel", "beta"}}, "Channel changed but local persistence failed",
       "SETCHANNEL_PERSISTENCE_FAILED"},
      {"unsetChannel", Json::object(), "Channel override removed but local persistence failed",
       "UNSETCHANNEL_PERSISTENCE_FAILED"},
      {"getChannel", Json::object(), "Channel synchronized but local persistence failed",
       "GETCHANNEL_PERSISTENCE_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto call = run(c.method, c.options);
    EXPECT_EQ(call->rejectMessage(), c.message);
    EXPECT_EQ(call->rejectCode(), c.code);
    // Unlike the other rejections tested here, a persistence failure carries no data, so its code
    // is what tells it apart.
    EXPECT_FALSE(call->rejectData().has_value());
  }
  // The tail of the warning is the error of the failed write, not that of the failed removal.
  EXPECT_TRUE(f.logged(LogLevel::warn, std::string("Cannot persist or invalidate default channel state: ") +
                                           "cannot write " + state.string() + ": Injected fault"));
}

}  // namespace
}  // namespace lumorel::testing
