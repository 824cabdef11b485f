// The update check against the reference server over real HTTP: every outcome and how the JavaScript
// method settles from it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "LumorelPlugin/service/latest_outcome.h"
#include "LumorelPlugin/service/update_check.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"
#include "support/test_server_session.h"
#include "support/sample_engine_fields.h"

namespace lumorel {
namespace {

using test::writeServerFile;

// Runs the update check over real HTTP against a server process started by each test, then checks
// both the answer it returns and how settleLatest turns that answer into a resolved or rejected
// call. A test writes release.json below the fixture's temporary folder, starts the server on that
// folder, builds a device session from these fields and calls getLatest with the server's /updates
// address. The server's database lies in the same folder, so a test can read back which statistics
// arrived. Tests that do not look at statistics pass an empty statsUrl.
EngineFields deviceFields(const std::string& statsUrl) {
  EngineFields f = test::sampleEngineFields("5d9f3c1e-0000-4000-8000-000000000001");
  f.versionBuild = "1.0.0";
  f.versionCode = "1";
  f.statsUrl = statsUrl;
  return f;
}

// The path in database is made from dir, so dir must stay declared first. The server a test starts
// is a local of the test body and is therefore destroyed before the fixture and its folder.
struct GetLatestServer : ::testing::Test {
  TempDir dir{"lumorel-getlatest"};
  std::string database = (dir / "server.sqlite").string();

  // May be called again while the server runs: the refusal table rewrites the file before each
  // request and gets the new answer.
  void release(const std::string& json) { writeServerFile(dir / "releases" / "production" / "release.json", json); }

  std::unique_ptr<test::TestServerProcess> start(const std::vector<std::string>& knobs = {}) {
    return std::make_unique<test::TestServerProcess>((dir / "releases").string(), database, knobs);
  }
};

TEST_F(GetLatestServer, ANewVersionIsResolvedAsTheServiceSentIt) {
  release(R"({"format": 1, "version": "1.4.0", "checksum": "c14", "archive": {"path": "bundle.zip"}})");
  auto server = start();
  test::ServerSessionHarness device(deviceFields(""));
  UpdateCheck check(device.session);
  AppVersion latest = check.getLatest(server->baseUrl() + "/updates", std::nullopt, std::nullopt);
  EXPECT_EQ(latest.statusCode, 200);
  EXPECT_EQ(latest.version, "1.4.0");
  EXPECT_EQ(latest.checksum, "c14");
  // The release names only bundle.zip; the server makes a full address of it under
  // /files/production/, so the expected value is built from the base URL of the running server.
  EXPECT_EQ(latest.url, server->baseUrl() + "/files/production/bundle.zip");
  LatestOutcome outcome = settleLatest(latest, "");
  EXPECT_TRUE(outcome.resolve);
  EXPECT_EQ(outcome.result["version"], "1.4.0");
  EXPECT_FALSE(outcome.result.contains("error"));
}

TEST_F(GetLatestServer, UpToDateIsResolvedWithTheVersionFilledIn) {
  release(R"({"format": 1, "version": "1.4.0", "archive": {"path": "bundle.zip"}})");
  auto server = start();
  test::ServerSessionHarness device(deviceFields(""));
  // Gives the device the same version as the release, 1.4.0, which is what makes the server answer
  // that nothing is new.
  device.fields.currentVersionName = "1.4.0";
  AppVersion latest = UpdateCheck(device.session).getLatest(server->baseUrl() + "/updates", std::nullopt, std::nullopt);
  EXPECT_EQ(latest.error, "no_new_version_available");
  EXPECT_EQ(latest.kind, "up_to_date");
  // The answer carries an error code and the call still resolves, because its kind is up_to_date.
  // The same code without a kind is rejected, as the third row of the table below shows.
  LatestOutcome outcome = settleLatest(latest, "1.4.0");
  EXPECT_TRUE(outcome.resolve);
  EXPECT_EQ(outcome.result["version"], "1.4.0");
}

TEST_F(GetLatestServer, RefusalsAndUnreadableAnswers) {
  struct Case {
    const char* name;
    const char* answer;
    // An empty optional expects the field to be absent from the answer, which is not the same as
    // an empty text.
    std::optional<std::string> message, error, kind;
    int status;
    std::string rejection;
  };
  using S = std::optional<std::string>;
  // A bare status 500 gets its message and error code filled in by the client. A 200 answer with
  // an error and no kind keeps the kind absent and is still rejected. A text in "major" discards
  // the whole answer as decode_error, although its version is readable.
  const Case cases[] = {
      {"400 with texts", R"({"status": 400, "error": "invalid_app", "message": "Unknown app"})", S("Unknown app"),
       S("invalid_app"), S("failed"), 400, "invalid_app"},
      {"500 with an empty object", R"({"status": 500})", S("Server error: 500"), S("response_error"), S("failed"), 500,
       "response_error"},
      {"2xx error without kind", R"({"error": "no_new_version_available"})", S(), S("no_new_version_available"), S(),
       200, "no_new_version_available"},
      {"wrong type", R"({"version": "2.0.0", "major": "yes"})", S("Error getting Latest"), S("decode_error"),
       S("failed"), 200, "decode_error"},
  };
  release(R"({"format": 1, "version": "9.9.9"})");
  auto server = start();
  for (const auto& c : cases) {
    // The server sends the value of "answer" in place of a normal reply; a status inside it, such
    // as 500, becomes the HTTP status, and a row without one arrives as 200.
    release(std::string(R"({"format": 1, "version": "9.9.9", "answer": )") + c.answer + "}");
    test::ServerSessionHarness device(deviceFields(""));
    AppVersion latest =
        UpdateCheck(device.session).getLatest(server->baseUrl() + "/updates", std::nullopt, std::nullopt);
    EXPECT_EQ(latest.message, c.message) << c.name;
    EXPECT_EQ(latest.error, c.error) << c.name;
    EXPECT_EQ(latest.kind, c.kind) << c.name;
    EXPECT_EQ(latest.statusCode, c.status) << c.name;
    LatestOutcome outcome = settleLatest(latest, "");
    EXPECT_FALSE(outcome.resolve) << c.name;
    EXPECT_EQ(outcome.rejectMessage, c.rejection) << c.name;
  }
}

TEST_F(GetLatestServer, NoServiceIsAResponseError) {
  release(R"({"format": 1, "version": "1.4.0"})");
  auto server = start();
  const std::string url = server->baseUrl() + "/updates";
  // The address is read before the stop, so the request goes to a port where the server no longer
  // listens.
  server->stop();
  test::ServerSessionHarness device(deviceFields(""));
  AppVersion latest = UpdateCheck(device.session).getLatest(url, std::nullopt, std::nullopt);
  EXPECT_EQ(latest.error, "response_error");
  EXPECT_EQ(latest.message, "Error getting Latest");
  EXPECT_EQ(latest.kind, "failed");
  // No reply arrived, so there is no HTTP status to report and the field is 0.
  EXPECT_EQ(latest.statusCode, 0);
  EXPECT_TRUE(device.logged(LogLevel::error, "Error getting latest version"));
}

TEST_F(GetLatestServer, ARateLimitBlocksChecksAndReportsItselfOnce) {
  release(R"({"format": 1, "version": "1.4.0"})");
  auto server = start({"--rate-limit", "120", "--rate-limit-count", "1"});
  // This device has a statistics address, since the block has to send one event.
  test::ServerSessionHarness device(deviceFields(server->baseUrl() + "/stats"));
  UpdateCheck check(device.session);
  AppVersion limited = check.getLatest(server->baseUrl() + "/updates", std::nullopt, std::nullopt);
  EXPECT_EQ(limited.error, "too_many_requests");
  EXPECT_EQ(limited.message, "Too many requests");
  EXPECT_EQ(limited.kind, "failed");
  EXPECT_EQ(limited.statusCode, 429);
  EXPECT_TRUE(device.logged(LogLevel::warn, "Received 429 (too_many_requests). Honouring Retry-After: 120s."));

  // The service would answer now, but the block holds every check back.
  AppVersion skipped = check.getLatest(server->baseUrl() + "/updates", std::nullopt, std::nullopt);
  EXPECT_EQ(skipped.error, "too_many_requests");
  // The first check carried the server's 429; this one is refused before a request is made, so the
  // error code is the same but the status is 0.
  EXPECT_EQ(skipped.statusCode, 0);
  EXPECT_TRUE(device.logged(LogLevel::debug, "Skipping getLatest due to remote block (too_many_requests)."));

  // The statistic reaches the service once, from a utility queue.
  for (int i = 0; i < 200 && !device.logged(LogLevel::info, "Rate limit statistic sent"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(device.logged(LogLevel::info, "Rate limit statistic sent"));
  auto events = test::serverStatsEvents(database);
  // An assertion, because events[0] is read next. Two refused checks must leave one event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["action"], "rate_limit_reached");
  EXPECT_EQ(events[0]["old_version_name"], "");
  EXPECT_EQ(events[0]["version_name"], "builtin");
}

TEST_F(GetLatestServer, AServiceSilentPastTheRequestLimitFailsAsATransportError) {
  release(R"({"format": 1, "version": "1.4.0"})");
  // The delay lies beyond both the 1 s request limit and the 10 s deadline, so no reply can arrive
  // first and hide which limit ended the check.
  auto server = start({"--delay", "11500"});
  test::ServerSessionHarness device(deviceFields(""));
  device.fields.timeout = 1;  // the request's own limit; the deadline is max(1 + 5, 10) = 10 s
  auto began = std::chrono::steady_clock::now();
  AppVersion latest = UpdateCheck(device.session).getLatest(server->baseUrl() + "/updates", std::nullopt, std::nullopt);
  auto waited = std::chrono::steady_clock::now() - began;
  // A request that hears nothing for its time-out fails as a transport error, long before the deadline.
  EXPECT_EQ(latest.error, "response_error");
  EXPECT_EQ(latest.kind, "failed");
  EXPECT_FALSE(device.logged(LogLevel::error, "getLatest timed out after 10s"));
  // The lower bound leaves 100 ms of slack under the 1 s limit; the upper one is half the
  // deadline, so a check ended by the 10 s deadline would fail here.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace lumorel
