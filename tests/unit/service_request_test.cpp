// Building requests and the blocking wait with its deadline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service_fixture.h"

namespace lumorel {
namespace {

using test::ServiceFixture;

// Pins when makeRequest adds headers: Accept comes with a true last argument or with a body,
// Content-Type with a body.
TEST(MakeRequest, SetsMethodTimeoutAndHeaders) {
  ServiceFixture f;
  // The field is in seconds and may hold a fraction: 7.5 must become Millis(7500), while a
  // conversion that cut to whole seconds first would give 7000.
  f.fields.timeout = 7.5;
  auto plain = f.session.makeRequest("http://service.test/channel_self", "GET", std::nullopt, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->method, "GET");
  EXPECT_EQ(plain->timeout, Millis(7500));
  EXPECT_EQ(plain->headers.count("Accept"), 0u);
  EXPECT_EQ(plain->headers.count("Content-Type"), 0u);
  EXPECT_TRUE(plain->body.empty());

  auto accepting = f.session.makeRequest("http://service.test/channel_self", "GET", std::nullopt, true);
  ASSERT_TRUE(accepting);
  EXPECT_EQ(accepting->headers["Accept"], "application/json");

  // The last argument is false here, yet both headers are expected, since a body brings them by
  // itself.
  auto withBody = f.session.makeRequest("http://service.test/updates", "POST", Json{{"a", 1}}, false);
  ASSERT_TRUE(withBody);
  EXPECT_EQ(withBody->headers["Accept"], "application/json");
  EXPECT_EQ(withBody->headers["Content-Type"], "application/json");
  EXPECT_EQ(withBody->body, R"({"a":1})");
}

// An array is valid JSON, so the refusal comes from a rule on the body's type: makeRequest gives
// an empty result and logs the method and URL.
TEST(MakeRequest, RefusesABodyThatIsNotAnObject) {
  ServiceFixture f;
  EXPECT_FALSE(f.session.makeRequest("http://service.test/stats", "POST", Json::array({1, 2}), false));
  EXPECT_TRUE(f.logged(LogLevel::error, "Invalid JSON body for POST http://service.test/stats"));
}

TEST(MakeRequest, RefusesABodyThatCannotBeEncoded) {
  ServiceFixture f;
  // The byte 0xFF cannot occur in UTF-8, so the Json value can be built but fails when it is
  // turned into text; makeRequest has to turn that failure into an empty result.
  EXPECT_FALSE(f.session.makeRequest("http://service.test/updates", "PUT", Json{{"custom_id", "bad\xFF"}}, false));
  EXPECT_TRUE(f.logged(LogLevel::error, "Error encoding request body for PUT http://service.test/updates"));
  auto debug = f.linesAt(LogLevel::debug);
  ASSERT_EQ(debug.size(), 1u);
  // Searching with rfind at position 0 matches at the start alone, so this checks the prefix and
  // leaves the wording of the encoding error open.
  EXPECT_EQ(debug[0].rfind("Error: ", 0), 0u);
}

TEST(PerformRequest, GivesTheAnswerAndWaitsAtMostTheDeadline) {
  ServiceFixture f;
  f.http.respond("http://service.test/updates", 200, R"({"version":"1.0.0"})");
  auto request = f.session.makeRequest("http://service.test/updates", "POST", Json::object(), false);
  auto result = f.session.performRequest(*request, "getLatest");
  EXPECT_FALSE(result.timedOut);
  EXPECT_FALSE(result.error);
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->status, 200);
  EXPECT_EQ(result.data, R"({"version":"1.0.0"})");
  // The transfer may take max(timeout + 5, 10) seconds in all.
  EXPECT_EQ(f.http.requests().at(0).timeout, Millis(25000));
}

TEST(PerformRequest, ReportsTheDeadlineAsATimeOut) {
  struct Case {
    double timeout;
    const char* line;
    Millis deadline;
  };
  // The deadline is max(timeout + 5, 10): 20 gives 25, 2 gives 7 and is raised to 10, 30.6 gives
  // 35.6. The log line cuts to whole seconds (35) while the deadline keeps its 35600 ms.
  const Case cases[] = {
      {20.0, "getLatest timed out after 25s", Millis(25000)},
      {2.0, "getLatest timed out after 10s", Millis(10000)},
      {30.6, "getLatest timed out after 35s", Millis(35600)},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row keeps requests().at(0) and the log lines those of this row.
    ServiceFixture f;
    f.fields.timeout = c.timeout;
    f.http.fail("http://service.test/updates", http_error_code::kTimedOut, "The request timed out.");
    auto request = f.session.makeRequest("http://service.test/updates", "POST", Json::object(), false);
    auto result = f.session.performRequest(*request, "getLatest");
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.response);
    EXPECT_FALSE(result.data);
    EXPECT_TRUE(f.logged(LogLevel::error, c.line)) << c.line;
    EXPECT_EQ(f.http.requests().at(0).timeout, c.deadline);
  }
}

TEST(PerformRequest, KeepsTransportErrorsApartFromTheDeadline) {
  struct Case {
    int code;
    const char* description;
    int reported;
  };
  // A request silent for `timeout` seconds fails as a transport error with the time-out code; only
  // the wait's deadline is a time-out.
  for (const Case& c : {Case{http_error_code::kCannotConnect, "Could not connect to the server.",
                             http_error_code::kCannotConnect},
                        Case{http_error_code::kStalled, "Fewer than 1 bytes moved", http_error_code::kTimedOut}}) {
    SCOPED_TRACE(c.description);
    ServiceFixture f;
    f.http.fail("http://service.test/updates", c.code, c.description);
    auto request = f.session.makeRequest("http://service.test/updates", "POST", Json::object(), false);
    auto result = f.session.performRequest(*request, "getLatest");
    EXPECT_FALSE(result.timedOut);
    ASSERT_TRUE(result.error);
    // In the second case kStalled goes in and kTimedOut comes out, so the error code alone does
    // not tell a silent connection from a passed deadline; timedOut does.
    EXPECT_EQ(result.error->code, c.reported);
    // Unlike a passed deadline, a transport error leaves no log line here, so the caller has to
    // report it from the result.
    EXPECT_TRUE(f.lines.empty());
    const HttpRequest sent = f.http.requests().at(0);
    // The stall limit is the plain timeout (20 s), shorter than the 25 s deadline, so a transfer
    // that is silent from the start fails as stalled first.
    EXPECT_EQ(sent.stallTimeout, Millis(20000));
    EXPECT_EQ(sent.minBytesPerSecond, 0);
    EXPECT_EQ(sent.timeout, Millis(25000));
  }
}

TEST(PerformRequest, AnAnswerLargerThanTheLimitIsRefused) {
  ServiceFixture f;
  // One byte over the limit is the smallest answer that must be refused; status 200 does not help
  // it, and data stays empty.
  f.http.respond("http://service.test/updates", 200, std::string(ServiceSession::kMaxAnswerBytes + 1, ' '));
  auto request = f.session.makeRequest("http://service.test/updates", "POST", Json::object(), false);
  auto result = f.session.performRequest(*request, "getLatest");
  EXPECT_FALSE(result.data);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, http_error_code::kTooLarge);
  EXPECT_TRUE(f.logged(LogLevel::error, "getLatest answer is larger than 4194304 bytes, refused"));
}

TEST(PerformDownload, WritesAFreshFileInTheTemporaryFolder) {
  ServiceFixture f;
  f.http.respond("http://cdn.test/bundle.zip", 200, "zip bytes");
  auto request = f.session.makeRequest("http://cdn.test/bundle.zip", "GET", std::nullopt, false);
  auto first = f.session.performDownload(*request, "download 1.0.0");
  // The same request and label are used again: the second download must get a name of its own and
  // leave the first file intact, which is read back below.
  auto second = f.session.performDownload(*request, "download 1.0.0");
  ASSERT_TRUE(first.fileURL && second.fileURL);
  EXPECT_NE(*first.fileURL, *second.fileURL);
  EXPECT_EQ(first.fileURL->parent_path(), f.tmp.path());
  EXPECT_EQ(first.fileURL->filename().string().size(), 36u);  // a UUID text
  std::ifstream in(*first.fileURL);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "zip bytes");
  EXPECT_EQ(first.response->status, 200);
  EXPECT_FALSE(first.timedOut);
}

TEST(PerformDownload, ATimedOutTransferIsATimeOut) {
  ServiceFixture f;
  f.http.fail("http://cdn.test/bundle.zip", http_error_code::kTimedOut, "The request timed out.");
  auto request = f.session.makeRequest("http://cdn.test/bundle.zip", "GET", std::nullopt, false);
  auto result = f.session.performDownload(*request, "download 1.0.0");
  // A timed-out download sets both timedOut and error, so a caller that treats the deadline
  // differently has to look at timedOut as well.
  EXPECT_TRUE(result.timedOut);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, http_error_code::kTimedOut);
  EXPECT_TRUE(f.logged(LogLevel::error, "download 1.0.0 timed out after 25s"));
}

}  // namespace
}  // namespace lumorel
