// 429 answers over real HTTP: the Retry-After forms a service sends, the block they leave, and the
// one statistic they cause.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "LumorelPlugin/service/update_check.h"
#include "platform/linux/system_clock.h"
#include "support/test_server_local.h"
#include "support/test_server_session.h"
#include "support/sample_engine_fields.h"

namespace lumorel {
namespace {

// A local HTTP server answers update requests with 429, and a device session sends real requests
// to it. ask() performs one request and hands the answer to the session's rate-limit handling; the
// tests then look at the returned result, the block it left, the log and the requests the server
// saw. Each scenario pairs its own server with its own device, so no block carries over. Blocks
// run on the real clock, so some checks wait or leave a margin.
EngineFields deviceFields() {
  EngineFields f = test::sampleEngineFields("5d9f3c1e-0000-4000-8000-000000000002");
  f.versionBuild.clear();
  f.versionCode.clear();
  f.currentVersionName = "1.2.0";
  return f;
}

// Serves /updates with the given 429 answers in turn, and accepts statistics on /stats.
struct RateLimitedService {
  struct Answer {
    std::string retryAfter;  // "" sends no header
    std::string body;
  };
  explicit RateLimitedService(std::vector<Answer> answers) : answers_(std::move(answers)) {
    local.server().Post("/updates", [this](const httplib::Request&, httplib::Response& res) {
      // Answers go out in order and the last one repeats: with two, the requests get index 0, 1, 1
      // and so on. The list must hold at least one.
      const Answer& a = answers_[std::min(next_++, answers_.size() - 1)];
      if (!a.retryAfter.empty()) res.set_header("Retry-After", a.retryAfter);
      res.status = 429;
      res.set_content(a.body, "application/json");
    });
    local.server().Post("/stats", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"ok"})", "application/json");
    });
    local.start();
  }
  std::string url(const char* path) const { return local.baseUrl() + path; }

  test::LocalTestServer local;

 private:
  std::vector<Answer> answers_;
  size_t next_ = 0;
};

// Sends one update check the way callers do and passes the answer through the 429 handling.
RateLimitResult ask(test::ServerSessionHarness& device, const std::string& url) {
  auto request = device.session.makeRequest(url, "POST", Json::object(), false);
  RequestResult answer = device.session.performRequest(*request, "getLatest");
  return device.session.handleRateLimit(answer.response ? answer.response->status : 0, !answer.response, answer.data,
                                        answer.response);
}

TEST(RateLimitOverHttp, RetryAfterFormsAndBodyHints) {
  struct Case {
    const char* name;
    RateLimitedService::Answer answer;
    int64_t seconds;
  };
  const int64_t resetAt = SystemClock().wallMs() + 90'000;
  // 172800 seconds is cut to one day, 86400. In the last case -1 is no usable wait, so the reset
  // time 90 seconds ahead decides, and the outer 30 is not used. A seconds value of 0 means that
  // no block is expected.
  const Case cases[] = {
      {"seconds", {"120", R"({"error":"too_many_requests","message":"Too many requests"})"}, 120},
      {"more than a day", {"172800", "{}"}, 86400},
      {"HTTP date", {"Wed, 21 Oct 2026 07:28:00 GMT", "{}"}, 0},
      {"no hint", {"", ""}, 0},
      {"moreInfo wins, then the reset time",
       {"", R"({"moreInfo":{"retryAfterSeconds":-1,"rateLimitResetAt":)" + std::to_string(resetAt) +
                R"(},"retryAfterSeconds":30})"},
       90},
  };
  for (const auto& c : cases) {
    RateLimitedService service({c.answer});
    test::ServerSessionHarness device(deviceFields());
    RateLimitResult result = ask(device, service.url("/updates"));
    EXPECT_TRUE(result.rateLimited) << c.name;
    // Only the first case states an error and a message, so for the others these two checks cover
    // the defaults, even with an empty body.
    EXPECT_EQ(result.error, "too_many_requests") << c.name;
    EXPECT_EQ(result.message, "Too many requests") << c.name;
    EXPECT_EQ(device.session.isRemoteBlocked(), c.seconds > 0) << c.name;
    // The reset time is absolute: a second may pass between choosing it and the answer.
    bool warned = device.logged(LogLevel::warn, "Received 429 (too_many_requests). Honouring Retry-After: " +
                                                    std::to_string(c.seconds) + "s.") ||
                  device.logged(LogLevel::warn, "Received 429 (too_many_requests). Honouring Retry-After: " +
                                                    std::to_string(c.seconds - 1) + "s.");
    EXPECT_TRUE(warned) << c.name;
  }
}

TEST(RateLimitOverHttp, ABlockHoldsChecksBackAndAShorterOneDoesNotEndIt) {
  RateLimitedService service({{"120", R"({"error":"too_many_requests","message":"Slow down"})"},
                              {"5", R"({"error":"too_many_requests","message":"Later"})"}});
  test::ServerSessionHarness device(deviceFields());
  ask(device, service.url("/updates"));
  // A second engine of another test process would share nothing; this one asks again directly.
  ask(device, service.url("/updates"));
  EXPECT_EQ(device.block.snapshot().message, "Slow down");
  // The 120 s block must still have over 100 s to run, which leaves 20 s for a slow test, while a
  // 5 s block would fail.
  EXPECT_GT(device.block.snapshot().untilMs, static_cast<double>(SystemClock().monotonicMs() + 100'000));

  // getLatest is expected to stop at the block: it returns the block's message with status 0, and
  // the server still counts only the two earlier requests.
  AppVersion skipped = UpdateCheck(device.session).getLatest(service.url("/updates"), std::nullopt, std::nullopt);
  EXPECT_EQ(skipped.message, "Slow down");
  EXPECT_EQ(skipped.statusCode, 0);
  EXPECT_EQ(service.local.seenAt("/updates").size(), 2u);
}

TEST(RateLimitOverHttp, TheStatisticIsSentOnceAndOnlyForTooManyRequests) {
  RateLimitedService service(std::vector<RateLimitedService::Answer>{{"1", R"({"error":"too_many_requests"})"}});
  test::ServerSessionHarness device(deviceFields());
  device.fields.statsUrl = service.url("/stats");
  ask(device, service.url("/updates"));
  // The statistic may go out after ask() has returned, so this polls for about 2 seconds at most
  // (200 times 10 ms).
  for (int i = 0; i < 200 && !device.logged(LogLevel::info, "Rate limit statistic sent"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the 1 s block is over
  // A second 429 after the block has ended must not send another statistic; the pause after it
  // gives an unwanted one time to arrive.
  ask(device, service.url("/updates"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto stats = service.local.seenAt("/stats");
  ASSERT_EQ(stats.size(), 1u);
  Json event = Json::parse(stats[0].body);
  EXPECT_EQ(event["action"], "rate_limit_reached");
  EXPECT_EQ(event["version_name"], "1.2.0");
  EXPECT_EQ(stats[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(stats[0].headers.find("User-Agent")->second, "Lumorel/8.51.14 (com.example.app) linux/6.1.0");

  // A new server and device, so that the statistic already sent above cannot be why none is sent
  // here. The error code is what differs, and the block is still logged.
  RateLimitedService quota(std::vector<RateLimitedService::Answer>{{"1", R"({"error":"quota_exceeded"})"}});
  test::ServerSessionHarness other(deviceFields());
  other.fields.statsUrl = quota.url("/stats");
  ask(other, quota.url("/updates"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(quota.local.seenAt("/stats").empty());
  EXPECT_TRUE(other.logged(LogLevel::warn, "Received 429 (quota_exceeded). Honouring Retry-After: 1s."));
}

}  // namespace
}  // namespace lumorel
