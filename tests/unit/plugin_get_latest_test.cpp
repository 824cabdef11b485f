// The JavaScript getLatest: the service's answer settles the call with the service's own texts,
// breaking updates are announced before the call settles, and the call is kept until it is answered.
#include <gtest/gtest.h>

#include "support/plugin_fixture.h"

namespace lumorel::testing {
namespace {

const char* kUpdateUrl = "https://updates.example.test/updates";

class GetLatestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.load({{"updateUrl", kUpdateUrl}});
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    f.host.clearEvents();
  }
  std::shared_ptr<FakePluginCall> getLatest(const std::string& answer, Json options = Json::object()) {
    f.http.clear();  // a scripted answer repeats until replaced
    f.http.respond(kUpdateUrl, 200, answer, {{"content-type", "application/json"}});
    auto call = f.call("getLatest", std::move(options));
    f.dispatcher.runUntilIdle();
    return call;
  }
  std::vector<std::string> eventNames() {
    std::vector<std::string> names;
    for (const auto& e : f.host.events()) names.push_back(e.name);
    return names;
  }
  PluginFixture f;
};

TEST_F(GetLatestTest, SettlesWithTheServicesOwnTexts) {
  struct Case {
    const char* answer;
    std::optional<std::string> version;  // resolved with this version
    std::optional<std::string> reject;   // or rejected with this message
  } cases[] = {
      {R"({"version": "1.3.0", "url": "https://cdn.example.test/b.zip", "checksum": "ab"})", "1.3.0", std::nullopt},
      // Up to date without a version: the current bundle's version name is filled in.
      {R"({"error": "no_new_version_available", "kind": "up_to_date"})", "1.2.3", std::nullopt},
      {R"({"kind": "blocked", "message": "device blocked"})", "1.2.3", std::nullopt},
      // An error with an unknown kind counts as failed.
      {R"({"error": "semver_error", "kind": "weird"})", std::nullopt, "semver_error"},
      {R"({"kind": "failed"})", std::nullopt, "server did not provide a message"},
      {R"({"message": "try later"})", std::nullopt, "try later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto call = getLatest(c.answer);
    if (c.version) {
      ASSERT_TRUE(call->result().has_value());
      EXPECT_EQ(call->result()->value("version", ""), *c.version);
    } else {
      EXPECT_EQ(call->rejectMessage(), c.reject);
    }
  }
  EXPECT_TRUE(f.host.savedCalls().empty());  // every kept call was released once answered
}

TEST_F(GetLatestTest, BreakingUpdateIsAnnouncedThenTheCallRejects) {
  auto call = getLatest(R"({"error": "disable_auto_update_to_major", "version": "2.0.0"})");
  EXPECT_EQ(call->rejectMessage(), "disable_auto_update_to_major");
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"breakingAvailable", "majorAvailable"}));
  EXPECT_EQ(f.host.events()[0].data, (Json{{"version", "2.0.0"}}));
}

TEST_F(GetLatestTest, AppIdOverrideNeedsPreviewToBeAllowed) {
  auto call = f.call("getLatest", {{"appId", "  com.other.app \n"}});
  EXPECT_EQ(call->rejectMessage(),
            "getLatest preview override not allowed. Set allowPreview to true in your config to enable it.");
  EXPECT_TRUE(f.logged(LogLevel::error, "getLatest preview override called without allowPreview"));
  // "null" and blanks count as no override at all.
  auto plain = getLatest(R"({"version": "1.3.0"})", {{"appId", " NULL "}});
  EXPECT_TRUE(plain->result().has_value());
}

}  // namespace
}  // namespace lumorel::testing
