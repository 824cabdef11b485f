// Store update information: the version comparison, the lookup's query and answers, every rejection
// text, the store page handed to the desktop, and the in-app-update methods that always refuse.
#include <gtest/gtest.h>

#include "LumorelPlugin/service/url_text.h"
#include "LumorelPlugin/store/store_lookup.h"
#include "support/plugin_fixture.h"

namespace lumorel {
namespace {

using plugin::updateAvailability;

TEST(StoreVersionOrder, SemanticOrderWhenBothParseElseTextEquality) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, int>> cases = {
      {"2.0.9", "2.1.0", 2},     {"2.0.9", "2.0.9", 1},  {"2.0.9", "2.0.10", 2},  // 10 > 9, not text order
      {"2.1.0", "2.0.9", 1},     {"1.0.0", "build-7", 2}, {"build-7", "build-7", 1},
      {"1.0.0-beta", "1.0.0", 2}, {"1.0.0", std::nullopt, 1},
      // A store version that is no semantic version is compared by its leading numbers when it has them:
      // an older one is no update.
      {"2.0.0", "1.9", 1},       {"2.0.0", "v1.5", 1},    {"2.0.0", "1.9.9.9", 1}, {"2.0.0", "2.0", 1},
      {"2.0.0", "2.1", 2},       {"2.0.0", "2.0.0.1", 2}, {"2.0.0", "3 (build 12)", 2},
      {"1.9", "2.0", 2},         {"2.0", "1.9", 1},
  };
  for (const auto& [current, store, expected] : cases) {
    EXPECT_EQ(updateAvailability(current, store), expected) << current << " vs " << store.value_or("(none)");
  }
}

TEST(StoreUrls, QueryValuesAndPathSegmentsAreEncoded) {
  EXPECT_EQ(plugin::percentEncoded("com.example-app_1~"), "com.example-app_1~");
  EXPECT_EQ(plugin::percentEncoded("a b&c=d/e?#é"), "a%20b%26c%3Dd%2Fe%3F%23%C3%A9");
  EXPECT_TRUE(plugin::isWebUrl("https://store.test/app/id1"));
  for (const std::string bad : {"javascript:alert(1)", "file:///etc/passwd", "http://", "https:///x", "http://a b",
                                "HTTP://upper.test", "ftp://x.test"}) {
    EXPECT_FALSE(plugin::isWebUrl(bad)) << bad;
  }
}

// Any request to a lookup endpoint (the plug-in's own start-up requests aside).
bool askedTheStore(const testing::PluginFixture& fixture) {
  for (const auto& request : fixture.http.requests()) {
    if (request.url.find("/lookup") != std::string::npos || request.url.starts_with("file:")) return true;
  }
  return false;
}

constexpr const char* kLookup = "http://store.test/lookup?bundleId=com.example.hello&country=US";
constexpr const char* kPlainLookup = "http://store.test/lookup?bundleId=com.example.hello";

struct StoreCallsTest : ::testing::Test {
  testing::PluginFixture fixture;
  void SetUp() override {
    fixture.load({{"storeLookupUrl", "http://store.test"}, {"storePageUrl", "http://store.test/page/"}});
    fixture.finishCleanup();
    fixture.dispatcher.runUntilIdle();
  }
  std::shared_ptr<FakePluginCall> run(const std::string& method, Json options = Json::object()) {
    auto call = fixture.call(method, std::move(options));
    fixture.dispatcher.runUntilIdle();
    EXPECT_TRUE(call->isFinished()) << method;
    return call;
  }
};

TEST_F(StoreCallsTest, AFoundAppReportsTheStoreVersion) {
  fixture.http.respond(kLookup, 200,
                       R"({"resultCount": 1, "results": [{"version": "1.10.0", "trackId": 987,
                           "currentVersionReleaseDate": "2026-11-02T08:00:00Z", "minimumOsVersion": 12}]})");
  auto call = run("getAppUpdateInfo");
  ASSERT_TRUE(call->wasResolved()) << call->rejectMessage().value_or("");
  EXPECT_EQ(*call->result(), Json::parse(R"({"currentVersionName": "1.2.3", "currentVersionCode": "42",
      "updateAvailability": 2, "availableVersionName": "1.10.0", "availableVersionCode": "1.10.0",
      "availableVersionReleaseDate": "2026-11-02T08:00:00Z", "immediateUpdateAllowed": false,
      "flexibleUpdateAllowed": false})"));
  EXPECT_TRUE(fixture.logged(LogLevel::info, "Getting App Store update info for com.example.hello in country US"));
  const auto requests = fixture.http.requestsTo(kLookup);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].maxBodyBytes, plugin::kMaxStoreAnswerBytes);
  EXPECT_EQ(requests[0].timeout, plugin::kStoreLookupTimeout);
}

TEST_F(StoreCallsTest, TheCountryGoesIntoTheQueryEncoded) {
  fixture.http.respond("http://store.test/lookup?bundleId=com.example.hello&country=de%26bundleId%3Devil", 200,
                       R"({"resultCount": 0, "results": []})");
  auto call = run("getAppUpdateInfo", {{"country", "de&bundleId=evil"}});
  ASSERT_TRUE(call->wasResolved()) << call->rejectMessage().value_or("");
  EXPECT_EQ(*call->result(),
            (Json{{"currentVersionName", "1.2.3"}, {"currentVersionCode", "42"}, {"updateAvailability", 1}}));
  EXPECT_TRUE(fixture.logged(LogLevel::info, "App not found in App Store for bundleId: com.example.hello"));
}

TEST_F(StoreCallsTest, AnUnknownAppIsNoFailure) {
  for (const std::string body : {R"({"resultCount": 0})", R"({"resultCount": 1, "results": []})",
                                 R"({"resultCount": 1, "results": [5]})", R"({"resultCount": 1, "results": {}})"}) {
    fixture.http.clear();
    fixture.http.respond(kLookup, 200, body);
    auto call = run("getAppUpdateInfo");
    ASSERT_TRUE(call->wasResolved()) << body;
    EXPECT_EQ(call->result()->at("updateAvailability"), 1) << body;
    EXPECT_FALSE(call->result()->contains("immediateUpdateAllowed")) << body;
  }
}

TEST_F(StoreCallsTest, BadAnswersRejectWithTheirTexts) {
  const std::string huge = R"({"resultCount": 0, "pad": ")" + std::string(plugin::kMaxStoreAnswerBytes, 'x') + "\"}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "No data received from App Store"},
      {"[1, 2]", "Invalid response from App Store"},
      {R"({"results": []})", "Invalid response from App Store"},
      {R"({"resultCount": "1"})", "Invalid response from App Store"},
      {R"({"resultCount": 1.5})", "Invalid response from App Store"},
      {"<html>busy</html>",
       "Failed to parse App Store response: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {huge, "App Store lookup failed: The answer is larger than allowed"},
  };
  for (const auto& [body, message] : cases) {
    fixture.http.clear();
    fixture.http.respond(kLookup, 200, body);
    auto call = run("getAppUpdateInfo");
    EXPECT_EQ(call->rejectMessage(), message) << body.substr(0, 40);
    EXPECT_EQ(call->rejectCode(), "STORE_FAILED");
  }
  fixture.http.clear();
  fixture.http.fail(kLookup, http_error_code::kTimedOut, "Timeout was reached");
  EXPECT_EQ(run("getAppUpdateInfo")->rejectMessage(), "App Store lookup failed: Timeout was reached");
  EXPECT_TRUE(fixture.logged(LogLevel::error, "App Store lookup failed: Timeout was reached"));
}

TEST(StoreCallsConfig, AnEndpointThatIsNoHttpUrlIsRefusedBeforeAnyRequest) {
  testing::PluginFixture fixture;
  fixture.load({{"storeLookupUrl", "file:///etc"}});
  fixture.finishCleanup();
  fixture.dispatcher.runUntilIdle();
  auto call = fixture.call("getAppUpdateInfo");
  fixture.dispatcher.runUntilIdle();
  EXPECT_EQ(call->rejectMessage(), "Invalid URL for App Store lookup");
  EXPECT_FALSE(askedTheStore(fixture));
}

TEST_F(StoreCallsTest, OpenAppStoreWithAnIdNeverAsksTheLookup) {
  auto call = run("openAppStore", {{"appId", "123456"}});
  EXPECT_TRUE(call->wasResolved());
  EXPECT_EQ(fixture.host.recordingUi().openedUrls(), std::vector<std::string>{"http://store.test/page/app/id123456"});
  // A page's text cannot leave the path segment.
  run("openAppStore", {{"appId", "1/../../evil?x"}});
  EXPECT_EQ(fixture.host.recordingUi().openedUrls().back(), "http://store.test/page/app/id1%2F..%2F..%2Fevil%3Fx");
  EXPECT_FALSE(askedTheStore(fixture));
}

TEST_F(StoreCallsTest, OpenAppStoreUsesTheStoreIdOrFallsBackToTheAppId) {
  fixture.http.respond(kPlainLookup, 200, R"({"resultCount": 1, "results": [{"trackId": 987}]})");
  EXPECT_TRUE(run("openAppStore")->wasResolved());
  fixture.http.clear();
  fixture.http.respond(kPlainLookup, 200, R"({"resultCount": 1, "results": [{"trackId": "987"}]})");
  EXPECT_TRUE(run("openAppStore")->wasResolved());
  fixture.http.clear();
  fixture.http.fail(kPlainLookup, http_error_code::kCannotConnect, "Could not connect to server");
  EXPECT_TRUE(run("openAppStore")->wasResolved());
  EXPECT_EQ(fixture.host.recordingUi().openedUrls(),
            (std::vector<std::string>{"http://store.test/page/app/id987", "http://store.test/page/app/com.example.hello",
                                      "http://store.test/page/app/com.example.hello"}));
  EXPECT_TRUE(fixture.logged(LogLevel::error, "App Store lookup failed: Could not connect to server"));
}

TEST_F(StoreCallsTest, APageTheDesktopCannotOpenRejects) {
  fixture.host.recordingUi().setOpenExternalResult(false);
  EXPECT_EQ(run("openAppStore", {{"appId", "1"}})->rejectMessage(), "Failed to open App Store");
}

TEST(StoreCallsConfig, OnlyHttpPagesAreHandedToTheDesktop) {
  testing::PluginFixture fixture;
  fixture.load({{"storePageUrl", "file:///home/user/"}});
  fixture.finishCleanup();
  fixture.dispatcher.runUntilIdle();
  auto call = fixture.call("openAppStore", {{"appId", "1"}});
  fixture.dispatcher.runUntilIdle();
  EXPECT_EQ(call->rejectMessage(), "Invalid App Store URL");
  EXPECT_TRUE(fixture.host.recordingUi().openedUrls().empty());
}

TEST_F(StoreCallsTest, InAppUpdatesAreNotSupported) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"performImmediateUpdate",
       "In-app updates are not supported on iOS. Use openAppStore() to direct users to the App Store.",
       "performImmediateUpdate is not supported on iOS. Use openAppStore() instead."},
      {"startFlexibleUpdate",
       "Flexible updates are not supported on iOS. Use openAppStore() to direct users to the App Store.",
       "startFlexibleUpdate is not supported on iOS. Use openAppStore() instead."},
      {"completeFlexibleUpdate", "Flexible updates are not supported on iOS.",
       "completeFlexibleUpdate is not supported on iOS."},
  };
  for (const auto& [method, message, logLine] : cases) {
    auto call = run(method);
    EXPECT_EQ(call->rejectMessage(), message);
    EXPECT_EQ(call->rejectCode(), "NOT_SUPPORTED");
    EXPECT_TRUE(fixture.logged(LogLevel::warn, logLine)) << logLine;
  }
}

}  // namespace
}  // namespace lumorel
