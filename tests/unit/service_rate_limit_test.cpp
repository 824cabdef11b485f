// The 429 answer: the remote block it records, the warning, and the one-time statistic.
#include <gtest/gtest.h>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/service/rate_limit_hint.h"
#include "service_fixture.h"
#include "support/engine_fixture.h"
#include "support/scripted_http_client.h"

namespace lumorel {
namespace {

using test::ServiceFixture;

// Without headers the answer carries no Retry-After, so the length of the block can come only from
// the body passed beside it.
HttpResponse answer429(std::map<std::string, std::string> headers = {}) {
  HttpResponse response;
  response.status = 429;
  response.headers = std::move(headers);
  return response;
}

TEST(RateLimit, ReadsTheBlockFromHeaderOrBody) {
  struct Case {
    const char* name;
    std::optional<std::string> retryAfter;
    std::optional<std::string> body;
    int64_t seconds;  // expected length of the block; 0: none
  };
  // The reset time is wall-clock time in milliseconds: 45,000 ms after the fixture's starting time
  // has to come out as a 45 second block.
  const int64_t resetIn45s = ManualClock::kDefaultWallMs + 45'000;
  // The rows fix the order of the sources: header, moreInfo.retryAfterSeconds, top-level
  // retryAfterSeconds, then rateLimitResetAt. Fractions round up (1.2 gives 2) and a day is the
  // cap (200000 gives 86400). A moreInfo value hides the top-level one even when it is negative
  // and unusable, but the reset time is still tried after it, which gives 45 instead of 0.
  const Case cases[] = {
      {"seconds header", "120", std::nullopt, 120},
      {"header with white space", " 120 \r\n", std::nullopt, 120},
      {"fractional header", "1.2", std::nullopt, 2},
      {"more than a day", "200000", std::nullopt, 86400},
      {"HTTP date is not understood", "Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt, 0},
      {"negative header falls to the body", "-5", R"({"retryAfterSeconds": 30})", 30},
      {"no hint", std::nullopt, std::nullopt, 0},
      {"top-level seconds", std::nullopt, R"({"retryAfterSeconds": 30})", 30},
      {"moreInfo wins", std::nullopt, R"({"moreInfo": {"retryAfterSeconds": 10}, "retryAfterSeconds": 30})", 10},
      {"negative moreInfo hides top level", std::nullopt,
       R"({"moreInfo": {"retryAfterSeconds": -1}, "retryAfterSeconds": 30})", 0},
      {"then the reset time", std::nullopt,
       R"({"moreInfo": {"retryAfterSeconds": -1}, "retryAfterSeconds": 30, "rateLimitResetAt": )" +
           std::to_string(resetIn45s) + "}",
       45},
      {"reset time in the past", std::nullopt, R"({"rateLimitResetAt": 1000})", 0},
      {"header beats body", "5", R"({"retryAfterSeconds": 30})", 5},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, because a block left by an earlier row could outlast the one
    // under test.
    ServiceFixture f;
    std::map<std::string, std::string> headers;
    if (c.retryAfter) headers["retry-after"] = *c.retryAfter;
    auto result = f.session.handleRateLimit(429, false, c.body, answer429(headers));
    EXPECT_TRUE(result.rateLimited) << c.name;
    EXPECT_EQ(result.error, "too_many_requests") << c.name;
    EXPECT_EQ(result.message, "Too many requests") << c.name;
    EXPECT_TRUE(f.logged(LogLevel::warn, "Received 429 (too_many_requests). Honouring Retry-After: " +
                                             std::to_string(c.seconds) + "s."))
        << c.name;
    // A 429 without a usable hint is still reported as rate limited and logged with 0s, but it
    // must not block.
    if (c.seconds == 0) {
      EXPECT_FALSE(f.session.isRemoteBlocked()) << c.name;
      continue;
    }
    // Checks both sides of the end. For 120 s the clock first moves 118,999 ms, still blocked,
    // then 1,001 ms more to exactly 120,000 ms, where the block is already over. The shortest row,
    // 2 s, still leaves a positive first step of 999 ms.
    f.clock.advance(Millis(c.seconds * 1000 - 1001));
    EXPECT_TRUE(f.session.isRemoteBlocked()) << c.name;
    f.clock.advance(Millis(1001));
    EXPECT_FALSE(f.session.isRemoteBlocked()) << c.name;
  }
}

TEST(RateLimit, ADayIsTheLongestBlock) {
  ServiceFixture f;
  f.session.handleRateLimit(429, false, std::nullopt, answer429({{"retry-after", "1e12"}}));
  // 1e12 seconds is cut to 86,400 s, or 86,400,000 ms. untilMs is a point in time, not a length,
  // so the equality also relies on the manual monotonic clock starting at 0.
  EXPECT_EQ(f.block.snapshot().untilMs, 86'400'000.0) << "a day on the monotonic clock";
}

TEST(RateLimit, TheBlockRunsOnTheMonotonicClockWhateverTheWallClockDoes) {
  ServiceFixture f;
  f.session.handleRateLimit(429, false, std::nullopt, answer429({{"retry-after", "60"}}));
  f.clock.setWallMs(ManualClock::kDefaultWallMs - 3'600'000);  // the user sets the date an hour back
  f.clock.advance(Millis(59'000));
  EXPECT_TRUE(f.session.isRemoteBlocked());
  f.clock.advance(Millis(1'000));
  EXPECT_FALSE(f.session.isRemoteBlocked()) << "the block ends a minute later, not an hour and a minute";
  // A date in the answer is read against the wall clock once, then counted down monotonically.
  const int64_t wall = f.clock.wallMs();
  // The first block is over by now, so this one is not measured against a longer one. The wall
  // time is read again because it was moved above; 30,000 ms past it gives 30 seconds.
  f.session.handleRateLimit(429, false, R"({"rateLimitResetAt": )" + std::to_string(wall + 30'000) + "}", answer429());
  f.clock.setWallMs(wall + 3'600'000);
  EXPECT_TRUE(f.session.isRemoteBlocked()) << "a wall clock set forward does not end it";
  f.clock.advance(Millis(30'000));
  EXPECT_FALSE(f.session.isRemoteBlocked());
}

TEST(RateLimit, OnlyA429Counts) {
  ServiceFixture f;
  HttpResponse ok;
  ok.status = 503;
  // A valid Retry-After on a 503 must be ignored: the status decides before any hint is looked at.
  ok.headers["retry-after"] = "120";
  auto result = f.session.handleRateLimit(503, false, std::nullopt, ok);
  EXPECT_FALSE(result.rateLimited);
  EXPECT_EQ(result.error, "");
  EXPECT_FALSE(f.session.handleRateLimit(429, true, std::nullopt, std::nullopt).rateLimited);
  // A status of 429 is not enough without a response: nothing is reported, blocked or logged.
  EXPECT_FALSE(f.session.handleRateLimit(429, false, std::nullopt, std::nullopt).rateLimited);
  EXPECT_FALSE(f.session.isRemoteBlocked());
  EXPECT_TRUE(f.lines.empty());
}

TEST(RateLimit, TheServiceNamesItsOwnTexts) {
  ServiceFixture f;
  auto result = f.session.handleRateLimit(429, false, R"({"error": "quota_exceeded", "message": "Slow down"})",
                                          answer429({{"retry-after", "60"}}));
  EXPECT_EQ(result.error, "quota_exceeded");
  EXPECT_EQ(result.message, "Slow down");
  // The error and message of the answer are kept with the block, so that a request held back later
  // can report the same texts.
  EXPECT_EQ(f.session.currentBlock(), std::make_pair(std::string("quota_exceeded"), std::string("Slow down")));
  EXPECT_TRUE(f.logged(LogLevel::warn, "Received 429 (quota_exceeded). Honouring Retry-After: 60s."));
  // Empty texts fall back to the defaults.
  auto empty = f.session.handleRateLimit(429, false, R"({"error": "", "message": ""})", answer429());
  // This answer has no hint and arrives during the 60 second block, so only the returned texts are
  // checked here; the recorded ones belong to the block still running.
  EXPECT_EQ(empty.error, "too_many_requests");
  EXPECT_EQ(empty.message, "Too many requests");
}

TEST(RateLimit, AShorterSecondBlockDoesNotShortenTheFirst) {
  ServiceFixture f;
  f.session.handleRateLimit(429, false, R"({"error": "first"})", answer429({{"retry-after", "120"}}));
  f.clock.advance(Millis(10'000));
  f.session.handleRateLimit(429, false, R"({"error": "second"})", answer429({{"retry-after", "30"}}));
  // Now at 110 s. The first block ends at 120 s, while the second would have ended at 10 + 30 = 40
  // s, so being blocked here proves that the later end was kept, along with its texts.
  f.clock.advance(Millis(100'000));
  EXPECT_TRUE(f.session.isRemoteBlocked());
  EXPECT_EQ(f.session.currentBlock().first, "first");
  // A longer one extends it, with its texts.
  f.session.handleRateLimit(429, false, R"({"error": "third"})", answer429({{"retry-after", "300"}}));
  // The third block was set at 110 s for 300 s and ends at 410 s. At 310 s the first would be long
  // over, so only the extension can hold.
  f.clock.advance(Millis(200'000));
  EXPECT_TRUE(f.session.isRemoteBlocked());
  EXPECT_EQ(f.session.currentBlock().first, "third");
}

TEST(RateLimit, AHintlessAnswerDuringABlockLeavesItAlone) {
  ServiceFixture f;
  f.session.handleRateLimit(429, false, R"({"error": "first"})", answer429({{"retry-after", "120"}}));
  // An answer without a hint counts as a block of no length: it neither ends nor renames the one
  // running until 120 s.
  f.session.handleRateLimit(429, false, R"({"error": "second"})", answer429());
  EXPECT_EQ(f.session.currentBlock().first, "first");
  // Once the block is over, a hintless 429 records its texts without blocking.
  f.clock.advance(Millis(121'000));
  EXPECT_FALSE(f.session.isRemoteBlocked());
  EXPECT_EQ(f.session.currentBlock().first, "first");  // texts outlive the block
  f.session.handleRateLimit(429, false, R"({"error": "third"})", answer429());
  EXPECT_FALSE(f.session.isRemoteBlocked());
  EXPECT_EQ(f.session.currentBlock().first, "third");
}

TEST(RateLimitStatistic, IsSentOnceForTheFirstTooManyRequests) {
  ServiceFixture f;
  // Set after the session was built; the version name in the body shows that the statistic uses
  // the current fields.
  f.fields.currentVersionName = "1.4.0";
  f.http.respond("http://stats.test/stats", 200, R"({"status":"ok"})");
  // One second is short enough for this block to be over before the second 429 further down.
  f.session.handleRateLimit(429, false, std::nullopt, answer429({{"retry-after", "1"}}));
  EXPECT_EQ(f.http.requestCount(), 0u);  // sent from a utility queue, not the caller's thread
  // Handling the 429 only queues the work. Nothing is posted until the test runs the dispatcher.
  EXPECT_EQ(f.dispatcher.readyQueueLabels(), std::vector<std::string>{"global.utility"});
  f.dispatcher.runUntilIdle();
  auto sent = f.http.requestsTo("http://stats.test/stats");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].headers["Content-Type"], "application/json");
  Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["action"], "rate_limit_reached");
  EXPECT_EQ(body["version_name"], "1.4.0");
  EXPECT_EQ(body["old_version_name"], "");
  EXPECT_EQ(body["device_id"], f.fields.deviceID);
  EXPECT_TRUE(f.logged(LogLevel::info, "Rate limit statistic sent"));

  // Moves past the one second block, so it is the mark that the statistic was sent, and not a
  // running block, that keeps the second 429 from posting again.
  f.clock.advance(Millis(5'000));
  f.session.handleRateLimit(429, false, std::nullopt, answer429({{"retry-after", "1"}}));
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(f.http.requestsTo("http://stats.test/stats").size(), 1u);
}

TEST(RateLimitStatistic, IsNotSentForOtherErrorsInPreviewOrWithoutStatisticsUrl) {
  struct Case {
    const char* name;
    const char* body;
    bool preview;
    std::string statsUrl;
  };
  // An empty JSON object yields the default too_many_requests, which would be reported. The last
  // two rows are therefore stopped only by the preview flag and the empty URL.
  const Case cases[] = {
      {"other error", R"({"error": "quota_exceeded"})", false, "http://stats.test/stats"},
      {"preview session", "{}", true, "http://stats.test/stats"},
      {"no statistics URL", "{}", false, ""},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    f.fields.previewSession = c.preview;
    f.fields.statsUrl = c.statsUrl;
    f.session.handleRateLimit(429, false, std::string(c.body), answer429());
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(f.http.requestCount(), 0u) << c.name;
    // The mark must stay clear when nothing was queued, or a later 429 that qualifies would never
    // be reported.
    EXPECT_FALSE(f.block.snapshot().statisticSent) << c.name;
  }
}

TEST(RateLimitStatistic, ReportsFailuresAndRetriesWhenTheUrlVanishedMeanwhile) {
  ServiceFixture f;
  // A refused statistic leaves two lines: a general one at error level and the status code at
  // debug level.
  f.http.respond("http://stats.test/stats", 500, "");
  f.session.handleRateLimit(429, false, std::nullopt, answer429());
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::error, "Error sending rate limit statistic"));
  EXPECT_TRUE(f.logged(LogLevel::debug, "Response code: 500"));

  // A new fixture brings its own block, so the mark set by the first failure cannot suppress this
  // statistic.
  ServiceFixture g;
  g.http.fail("http://stats.test/stats", http_error_code::kCannotConnect, "Could not connect to the server.");
  g.session.handleRateLimit(429, false, std::nullopt, answer429());
  g.dispatcher.runUntilIdle();
  EXPECT_TRUE(g.logged(LogLevel::error, "Error sending rate limit statistic"));
  EXPECT_TRUE(g.logged(LogLevel::debug, "Error: Could not connect to the server."));

  // The statistics URL was cleared before the queued statistic ran: the mark is cleared again, so
  // the next 429 tries anew.
  ServiceFixture h;
  h.session.handleRateLimit(429, false, std::nullopt, answer429());
  // Changed after the statistic was queued but before it runs, which is the gap this part tests.
  h.fields.statsUrl = "";
  h.dispatcher.runUntilIdle();
  EXPECT_EQ(h.http.requestCount(), 0u);
  EXPECT_FALSE(h.block.snapshot().statisticSent);
  h.fields.statsUrl = "http://stats.test/stats";
  h.http.respond("http://stats.test/stats", 204, "");
  // No block is in the way, since the first 429 had no hint. The one request counted below can
  // only come from this second attempt.
  h.session.handleRateLimit(429, false, std::nullopt, answer429());
  h.dispatcher.runUntilIdle();
  EXPECT_EQ(h.http.requestsTo("http://stats.test/stats").size(), 1u);
}

// The program hands its one block to every engine it makes: a 429 answered to one engine stops the
// others' service traffic; an engine given no block keeps its own.
TEST(RemoteBlock, EnginesHandedTheSameBlockShareIt) {
  EngineFixture f;
  const auto processBlock = std::make_shared<RemoteBlock>();
  // Declared before the engines, so it is destroyed after them; the platform they are built from
  // holds only its address.
  test::ScriptedHttpClient http;
  const std::string url = "http://service.test/updates";
  http.respond(url, 429, R"({"error":"too_many_requests","message":"Too many requests"})", {{"Retry-After", "120"}});
  Platform platform = f.platform();
  platform.http = &http;
  OveloUpdater first(platform, processBlock);
  OveloUpdater second(platform, processBlock);
  OveloUpdater own(platform);
  // With an empty statistics URL the 429 answers below do not queue a statistic for the scripted
  // client.
  for (OveloUpdater* engine : {&first, &second, &own}) engine->setStatsUrl("");

  EXPECT_EQ(first.getLatest(url).statusCode, 429);
  // The block is asked directly, with the fixture's clock, to show that the first engine wrote
  // into the object it was handed.
  EXPECT_TRUE(processBlock->isBlocked(f.clock.monotonicMs()));
  // Answered from the shared block: the recorded error comes back and the request count stays at
  // one.
  const AppVersion skipped = second.getLatest(url);
  EXPECT_EQ(skipped.error, "too_many_requests");
  EXPECT_EQ(http.requestsTo(url).size(), 1u) << "the second engine sent nothing while the block lasts";
  EXPECT_EQ(own.getLatest(url).statusCode, 429) << "an engine with a block of its own still asks";
  EXPECT_EQ(http.requestsTo(url).size(), 2u);
  // Runs whatever is still queued while the engines and the client exist.
  f.dispatcher.runUntilIdle();
}

}  // namespace
}  // namespace lumorel
