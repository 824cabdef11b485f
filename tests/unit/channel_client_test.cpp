// The channel endpoint as the engine speaks it: the common failures in their order, each branch of
// set, get and list with its exact texts, and what each outcome does to the stored override.
#include <gtest/gtest.h>

#include "LumorelPlugin/channels/channel_client.h"
#include "service_fixture.h"
#include "support/memory_defaults_store.h"

namespace lumorel {
namespace {

// Drives a ChannelClient against a stubbed HTTP layer and checks the returned texts, the sent
// requests, the log lines and two pieces of state: the override saved under kKey and the engine's
// defaultChannel. ChannelFixture doubles as the settings object, so the client reads its URL from
// the fixture and writes a new channel back to it. A test arranges the URL, the saved override and
// the HTTP answer first, then makes the call. The table loops build a new fixture for each row, so
// no saved value, request count or block reaches the next one.
const std::string kUrl = "http://service.test/channel_self";
const std::string kKey = "Lumorel.defaultChannel";

// The client receives this object as its ChannelSettings, so whatever it sets lands in fields,
// where the tests can look. Both defaultChannel accessors lock the mutex themselves and must not
// be called while it is held, since a std::mutex is not recursive.
struct ChannelFixture : test::ServiceFixture, ChannelSettings {
  std::string channelUrl() const override { return url; }
  std::string defaultChannel() const override {
    // The method is const and the inherited mutex is not mutable, so the cast is what allows the
    // lock.
    std::lock_guard lock(const_cast<std::mutex&>(mutex));
    return fields.defaultChannel;
  }
  void setDefaultChannel(std::string channel) override {
    std::lock_guard lock(mutex);
    fields.defaultChannel = std::move(channel);
  }

  // Passes "config" as the configured default. It differs from the engine's starting "production",
  // so a fall back to the configuration shows up in defaultChannel().
  SetChannel set(const std::string& channel, bool allow = true) { return client.setChannel(channel, kKey, allow, "config"); }

  // Read again at each channelUrl() call, so a test can change it after the client has been built.
  std::string url = kUrl;
  MemoryDefaultsStore defaults;
  // Stays below defaults: members are constructed in declaration order and destroyed in reverse,
  // and the client is built from defaults and this object.
  ChannelClient client{session, defaults, *this};
};

// One outcome of the three calls, flattened for the table.
struct Texts {
  std::string message;
  std::string error;
};
Texts setTexts(ChannelFixture& f) {
  auto r = f.set("beta");
  return {r.message, r.error};
}
Texts getTexts(ChannelFixture& f) {
  auto r = f.client.getChannel(kKey);
  return {r.message, r.error};
}
// Only the error of a listing is compared. The message is fixed to "", which is why the list texts
// in the tables start with an empty one.
Texts listTexts(ChannelFixture& f) { return {"", f.client.listChannels().error}; }

TEST(ChannelCalls, CommonFailuresInTheirOrderChangeNoStoredState) {
  struct Step {
    const char* name;
    std::function<void(ChannelFixture&)> arrange;
    Texts setOrGet;  // set and get share these texts
    // Listing needs its own texts for the two URL failures: it gives a sentence as the error,
    // where set and get put the sentence in message and a code such as missing_config in error.
    Texts list;
    // False for the two URL failures, which must be found before anything goes out.
    bool sends;
  };
  // One byte over the limit, the smallest answer that has to be refused. A step captures it by
  // reference, so it must outlive the table.
  const std::string big(ServiceSession::kMaxAnswerBytes + 1, ' ');
  const Step steps[] = {
      {"missing url", [](ChannelFixture& f) { f.url = ""; }, {"Channel URL is not set", "missing_config"},
       {"", "Channel URL is not set"}, false},
      {"invalid url", [](ChannelFixture& f) { f.url = "http://bad host/channel"; },
       {"Channel URL is invalid", "invalid_config"}, {"", "Invalid channel URL"}, false},
      {"time-out",
       [](ChannelFixture& f) { f.http.fail("*", http_error_code::kTimedOut, "deadline"); },
       {"", "Request timed out"}, {"", "Request timed out"}, true},
      {"transport error",
       [](ChannelFixture& f) { f.http.fail("*", http_error_code::kCannotConnect, "Could not connect to the server."); },
       {"", "Request failed: Could not connect to the server."},
       {"", "Request failed: Could not connect to the server."}, true},
      {"answer too large", [&big](ChannelFixture& f) { f.http.respond("*", 200, big); },
       {"", "Request failed: The answer is larger than allowed"},
       {"", "Request failed: The answer is larger than allowed"}, true},
      {"empty body", [](ChannelFixture& f) { f.http.respond("*", 200, ""); },
       {"", "Request failed: empty response"}, {"", "Request failed: empty response"}, true},
      {"not json", [](ChannelFixture& f) { f.http.respond("*", 200, "<html>"); }, {"", "decode_error"},
       {"", "decode_error"}, true},
      {"not an object", [](ChannelFixture& f) { f.http.respond("*", 200, "[1]"); }, {"", "decode_error"},
       {"", "decode_error"}, true},
      {"wrong field type", [](ChannelFixture& f) { f.http.respond("*", 200, R"({"error": 5, "channels": {}})"); },
       {"", "decode_error"}, {"", "decode_error"}, true},
  };
  // The three helpers share one signature, so the list deduces a single function pointer type, and
  // the comparison with listTexts below relies on that. Three calls by nine steps give 27 runs.
  for (auto call : {setTexts, getTexts, listTexts}) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      ChannelFixture f;
      // "prod" differs from the requested "beta" and from the engine's "production", so a write, a
      // removal or a mix-up of the two places would be seen.
      f.defaults.setString(kKey, "prod");
      step.arrange(f);
      Texts got = call(f);
      const Texts& want = call == listTexts ? step.list : step.setOrGet;
      EXPECT_EQ(got.message, want.message);
      EXPECT_EQ(got.error, want.error);
      // A count of exactly one also shows that a failed call does not send a second request by
      // itself.
      EXPECT_EQ(f.http.requestCount(), step.sends ? 1u : 0u);
      EXPECT_EQ(f.defaults.string(kKey), "prod");
      EXPECT_EQ(f.defaultChannel(), "production");
    }
  }
}

// Makes each call twice. The first goes out and starts the block; the second has to repeat the
// remembered error and message without asking the service.
TEST(ChannelCalls, A429AnswersWithItsTextsAndTheBlockSkipsTheNextCallWithoutARequest) {
  struct Case {
    // Also part of the expected log line, so it must match the name the client logs.
    const char* label;
    std::function<Texts(ChannelFixture&)> call;
    bool hasMessage;
  } cases[] = {{"setChannel", setTexts, true}, {"getChannel", getTexts, true}, {"listChannels", listTexts, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A block carried over from the previous row would already skip the first call here, and the
    // request count would be 0 instead of 1.
    ChannelFixture f;
    // Retry-After counts in seconds, so the block is still in force when the second call follows
    // at once.
    f.http.respond("*", 429, R"({"error": "too_many_requests", "message": "Slow down"})", {{"Retry-After", "120"}});
    Texts first = c.call(f);
    EXPECT_EQ(first.error, "too_many_requests");
    EXPECT_EQ(first.message, c.hasMessage ? "Slow down" : "");
    Texts second = c.call(f);
    EXPECT_EQ(second.error, "too_many_requests");
    EXPECT_EQ(second.message, c.hasMessage ? "Slow down" : "");
    EXPECT_EQ(f.http.requestCount(), 1u);
    EXPECT_TRUE(f.logged(LogLevel::debug, std::string("Skipping ") + c.label + " due to remote block (too_many_requests)."));
  }
}

TEST(SetChannelCall, SendsTheDeviceWithTheChannelAndStoresTheOverride) {
  ChannelFixture f;
  f.http.respond(kUrl, 200, R"({"status": "ok"})");
  SetChannel r = f.set("beta");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(f.defaults.string(kKey), "beta");
  EXPECT_EQ(f.defaultChannel(), "beta");
  EXPECT_TRUE(f.logged(LogLevel::info, "defaultChannel persisted locally: beta"));
  auto sent = f.http.requestsTo(kUrl);
  // Stops the test if nothing was sent, since sent[0] would read past the end of an empty list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["channel"], "beta");
  EXPECT_EQ(body["device_id"], f.fields.deviceID);
  // The body still says "production" although the engine is at "beta" by now: the device data must
  // be gathered before the new override is applied.
  EXPECT_EQ(body["defaultChannel"], "production");
}

// Each row starts with "prod" saved and asks for "beta", so three endings can be told apart:
// "beta" saved on success, "prod" kept on an error, nothing saved when the answer says unset.
TEST(SetChannelCall, AnswersDecideTextsAndTheOverride) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    // Filled in the order status, error, message.
    SetChannel want;
    std::optional<std::string> stored;  // the override afterwards
    std::string engineChannel;
  } cases[] = {
      {"public channel", 200, R"({"unset": true})",
       {"ok", "", "Public channel requested, channel override removed. Device will use public channel automatically."},
       std::nullopt, "config"},
      {"public channel with texts", 200, R"({"unset": true, "status": "public", "message": "m"})",
       {"public", "", "m"}, std::nullopt, "config"},
      {"refused in a 2xx", 200, R"({"error": "channel_self_set_not_allowed", "message": "no"})",
       {"", "channel_self_set_not_allowed", ""}, "prod", "production"},
      {"server error", 500, R"({})", {"", "response_error", "Server error: 500"}, "prod", "production"},
      {"server error with texts", 403, R"({"error": "forbidden", "message": "nope"})", {"", "forbidden", "nope"},
       "prod", "production"},
      // An empty error names none: it must not pass for success.
      {"server error with an empty error", 400, R"({"error": ""})", {"", "response_error", "Server error: 400"},
       "prod", "production"},
      {"empty error in a 2xx", 200, R"({"error": "", "status": "ok"})", {"ok", "", ""}, "beta", "beta"},
  };
  // Texts in the answer win over the built-in ones: the 403 row returns forbidden and "nope",
  // while a 500 with an empty object gives response_error and "Server error: 500". An error inside
  // a 200 still refuses the change, but its message is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFixture f;
    f.defaults.setString(kKey, "prod");
    f.http.respond(kUrl, c.status, c.body);
    SetChannel r = f.set("beta");
    EXPECT_EQ(r.status, c.want.status);
    EXPECT_EQ(r.error, c.want.error);
    EXPECT_EQ(r.message, c.want.message);
    // An expected nullopt means the key is gone, not that it holds an empty text.
    EXPECT_EQ(f.defaults.string(kKey), c.stored);
    EXPECT_EQ(f.defaultChannel(), c.engineChannel);
  }
}

// The URL is valid here, so the false flag alone stops the call before a request is made.
TEST(SetChannelCall, DisabledByConfigurationSendsNothing) {
  ChannelFixture f;
  SetChannel r = f.set("beta", false);
  EXPECT_EQ(r.message, "setChannel is disabled by configuration");
  EXPECT_EQ(r.error, "disabled_by_config");
  EXPECT_EQ(f.http.requestCount(), 0u);
  EXPECT_TRUE(f.logged(LogLevel::error, "setChannel is disabled by allowSetDefaultChannel config"));
}

TEST(UnsetChannelCall, WorksWithoutAChannelUrl) {
  ChannelFixture f;
  f.url = "";
  f.defaults.setString(kKey, "beta");
  SetChannel r = f.client.unsetChannel(kKey, "config");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.message, "Channel override removed");
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(f.defaults.contains(kKey));
  EXPECT_EQ(f.defaultChannel(), "config");
  EXPECT_EQ(f.http.requestCount(), 0u);
  EXPECT_TRUE(f.logged(LogLevel::info, "Persisted defaultChannel cleared, reverted to config value: config"));
}

// Going back to the default reaches the service (a set of the default channel, answered "unset"), so
// that a later getChannel does not hand the earlier choice back; until the service has taken it the
// unset stays pending, is sent again before the next getChannel, and the stale choice is not pinned.
TEST(UnsetChannelCall, ReachesTheServiceWithTheDefaultChannel) {
  const auto sentChannel = [](const HttpRequest& r) { return Json::parse(r.body).value("channel", ""); };
  {
    SCOPED_TRACE("configured default");
    ChannelFixture f;
    f.defaults.setString(kKey, "beta");
    f.http.respond(kUrl, 200, R"({"status": "ok", "unset": true})");
    SetChannel r = f.client.unsetChannel(kKey, "production");
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.error, "");
    auto sent = f.http.requestsTo(kUrl);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sentChannel(sent[0]), "production");
    EXPECT_FALSE(f.defaults.contains(kKey));
    EXPECT_FALSE(f.defaults.contains(ChannelClient::kUnsetPendingKey));
    EXPECT_TRUE(f.logged(LogLevel::info, "Channel override removed on the service: production"));
  }
  {
    SCOPED_TRACE("default learnt from the service, then offline");
    ChannelFixture f;
    f.setDefaultChannel("");
    f.http.respond(kUrl, 200, R"({"channel": "production", "status": "default", "allowSet": true})");
    ASSERT_EQ(f.client.getChannel(kKey).error, "");
    EXPECT_EQ(f.defaults.string(ChannelClient::kServiceDefaultChannelKey), "production");
    EXPECT_FALSE(f.defaults.contains(kKey)) << "learning the default makes no override";
    EXPECT_EQ(f.defaultChannel(), "");

    ASSERT_EQ(f.set("beta").error, "");
    f.http.clear();
    f.http.fail(kUrl, http_error_code::kCannotConnect, "offline");
    SetChannel r = f.client.unsetChannel(kKey, "");
    EXPECT_EQ(r.status, "ok") << "the local unset holds without the service";
    EXPECT_EQ(f.defaultChannel(), "");
    EXPECT_TRUE(f.defaults.contains(ChannelClient::kUnsetPendingKey));
    EXPECT_TRUE(f.logged(LogLevel::warn,
                         "Channel override removed locally; the service keeps the earlier choice for now: "
                         "Request failed: offline"));

    // Back online, the service still holding beta: the unset goes first, then the question. It names
    // the default of the unset, whatever the engine asks for meanwhile (a preview's channel, say).
    f.setDefaultChannel("tester");
    f.http.clear();
    f.http.respond(kUrl, 200, R"({"status": "ok", "unset": true})");
    f.http.respond(kUrl, 200, R"({"channel": "production", "status": "default", "allowSet": true})");
    GetChannel got = f.client.getChannel(kKey);
    auto sent = f.http.requestsTo(kUrl);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sentChannel(sent[0]), "production");
    EXPECT_EQ(sent[1].method, "PUT");
    EXPECT_EQ(got.channel, "production");
    EXPECT_FALSE(f.defaults.contains(kKey));
    EXPECT_FALSE(f.defaults.contains(ChannelClient::kUnsetPendingKey));
  }
  {
    SCOPED_TRACE("no default known");
    ChannelFixture f;
    f.defaults.setString(kKey, "beta");
    f.client.unsetChannel(kKey, "");
    EXPECT_EQ(f.http.requestCount(), 0u);
    EXPECT_TRUE(f.defaults.contains(ChannelClient::kUnsetPendingKey));
    // The service still reports the removed choice: it is shown, not taken back.
    f.http.respond(kUrl, 200, R"({"channel": "beta", "status": "override", "allowSet": true})");
    GetChannel got = f.client.getChannel(kKey);
    EXPECT_EQ(got.channel, "beta");
    EXPECT_FALSE(f.defaults.contains(kKey));
    EXPECT_EQ(f.defaultChannel(), "");
    // A new choice ends the pending unset.
    f.http.clear();
    f.http.respond(kUrl, 200, R"({"status": "ok"})");
    ASSERT_EQ(f.set("beta").error, "");
    EXPECT_FALSE(f.defaults.contains(ChannelClient::kUnsetPendingKey));
  }
}

TEST(GetChannelCall, AnswersDecideTextsAndTheOverride) {
  struct Case {
    const char* name;
    std::string current;  // the engine's defaultChannel before the call
    int status;
    const char* body;
    GetChannel want;
    std::optional<std::string> stored;
  } cases[] = {
      {"own choice", "production", 200, R"({"channel": " beta ", "status": "override", "allowSet": true})",
       {" beta ", "override", "", "", true}, "beta"},
      // A channel the service assigns stays the service's to change: no override pins it.
      {"assigned channel", "production", 200, R"({"channel": "beta", "status": "override", "allowSet": false})",
       {"beta", "override", "", "", false}, "prod"},
      // The service's default is followed without an override.
      {"service default", "", 200, R"({"channel": "production", "status": "default", "allowSet": true})",
       {"production", "default", "", "", true}, "prod"},
      {"allowSet absent means true", "production", 200, R"({"channel": "beta"})", {"beta", "", "", "", true}, "beta"},
      {"builtin is not an override", "production", 200, R"({"channel": "builtin"})",
       {"builtin", "", "", "", true}, "prod"},
      {"blank is not an override", "production", 200, R"({"channel": "  "})", {"  ", "", "", "", true}, "prod"},
      {"not found with a default", "production", 400, R"({"error": "channel_not_found"})",
       {"production", "default", "", "", false}, "prod"},
      {"not found without a default", "", 400, R"({"error": "channel_not_found", "message": "none"})",
       {"", "", "channel_not_found", "none", false}, "prod"},
      {"not found in plain text", "production", 400, "channel_not_found: no channel for this app",
       {"production", "default", "", "", false}, "prod"},
      {"plain text without a default", "", 400, "channel_not_found", {"", "", "decode_error", "", false}, "prod"},
      {"other plain text", "production", 400, "bad request", {"", "", "decode_error", "", false}, "prod"},
      {"not found with another status", "production", 404, R"({"error": "channel_not_found"})",
       {"", "", "channel_not_found", "", false}, "prod"},
      {"server error", "production", 503, R"({})", {"", "", "response_error", "Server error: 503", false}, "prod"},
      {"server error with an empty error", "production", 500, R"({"error": ""})",
       {"", "", "response_error", "Server error: 500", false}, "prod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFixture f;
    f.setDefaultChannel(c.current);
    f.defaults.setString(kKey, "prod");
    f.http.respond(kUrl, c.status, c.body);
    GetChannel r = f.client.getChannel(kKey);
    EXPECT_EQ(r.channel, c.want.channel);
    EXPECT_EQ(r.status, c.want.status);
    EXPECT_EQ(r.error, c.want.error);
    EXPECT_EQ(r.message, c.want.message);
    EXPECT_EQ(r.allowSet, c.want.allowSet);
    EXPECT_EQ(f.defaults.string(kKey), c.stored);
    EXPECT_EQ(f.http.requestsTo(kUrl).at(0).method, "PUT");
  }
}

TEST(ListChannelsCall, KeepsTheUrlsQueryFirstAndConvertsTheChannels) {
  ChannelFixture f;
  f.url = "http://service.test/channel_self?tenant=a%20b&x=1";
  f.fields.customId = "a&b=c";
  f.http.respond("*", 200,
                 R"({"channels": [{"id": 1, "name": "production", "public": true, "allow_self_set": false},
                                  {"id": 2}]})");
  ListChannels r = f.client.listChannels();
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.channels.size(), 2u);
  EXPECT_EQ(r.channels[0], Json::parse(R"({"id": 1, "name": "production", "public": true, "allow_self_set": false})"));
  EXPECT_EQ(r.channels[1], Json::parse(R"({"id": 2, "name": "", "public": false, "allow_self_set": false})"));
  auto sent = f.http.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_EQ(sent[0].url.rfind("http://service.test/channel_self?tenant=a%20b&x=1&platform=linux&", 0), 0u) << sent[0].url;
  // A value cannot add an item of its own.
  EXPECT_NE(sent[0].url.find("custom_id=a%26b%3Dc"), std::string::npos) << sent[0].url;
  EXPECT_NE(sent[0].url.find("defaultChannel=production"), std::string::npos);
}

// An answer without channels is an empty list and no error, but a single entry without an id fails
// the whole answer. For a 500 the caller gets response_error without the status number.
TEST(ListChannelsCall, ErrorsAndStatusesOfTheAnswer) {
  struct Case {
    int status;
    const char* body;
    std::string error;
    size_t channels;
  } cases[] = {
      {200, R"({"error": "app_not_found"})", "app_not_found", 0},
      {500, R"({})", "response_error", 0},
      {500, R"({"error": ""})", "response_error", 0},
      {200, R"({})", "", 0},
      {200, R"({"channels": [{"name": "no id"}]})", "decode_error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ChannelFixture f;
    f.http.respond("*", c.status, c.body);
    ListChannels r = f.client.listChannels();
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.channels.size(), c.channels);
  }
}

}  // namespace
}  // namespace lumorel
