// lumorel-server as devices meet it: the update answer per channel, channel choices, statistics in
// its SQLite file, bundle files with ranges, and the test knobs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"

namespace lumorel {
namespace {

using test::TestServerProcess;
using test::writeServerFile;

// Lays out a small releases tree in a temporary folder but leaves the server stopped, so a test
// can rewrite channels.json or a release first and then call start(). The requests go over HTTP to
// a real server process; the tests judge it by its answers, by the rows in its SQLite file, and by
// how it reacts when files under the releases folder change while it runs.
struct ServerFixture : ::testing::Test {
  // Must stay the first member: releases and database are initialised from it in declaration
  // order. Members are destroyed in reverse, so the client and the server go before the folder
  // they work in.
  TempDir dir{"lumorel-server"};
  std::filesystem::path releases = dir / "releases";
  // Shared between the server process, which writes it, and the tests, which read it back through
  // serverStatsEvents and the stats command.
  std::string database = (dir / "server.sqlite").string();
  std::unique_ptr<TestServerProcess> server;
  std::unique_ptr<httplib::Client> client;

  void SetUp() override {
    // One channel per access rule: production is the default and leaves its flags out, which the
    // server reports as public and self-settable; beta is private but devices may choose it;
    // internal is private, refuses that choice and is assigned to device-internal.
    writeServerFile(releases / "channels.json", R"({"default": "production", "channels": [
      {"name": "production"},
      {"name": "beta", "public": false, "allow_self_set": true},
      {"name": "internal", "public": false, "allow_self_set": false, "devices": ["device-internal"]}]})");
    // This release lies directly in the channel folder, so its URLs carry no version part. The
    // app.js.br entry records no size on purpose of the size query: what the server reports for it
    // has to come from the stored file.
    writeServerFile(releases / "production" / "release.json",
                    R"({"format": 1, "version": "1.4.0", "checksum": "c14", "archive": {"path": "bundle.zip"},
                        "manifest": [{"file_name": "index.html", "file_hash": "h1", "path": "files/index.html", "size": 5},
                                     {"file_name": "app.js.br", "file_hash": "h2", "path": "files/app.js.br"}]})");
    // Each digit equals its own offset, so the body of a range answer shows directly which bytes
    // were sent.
    writeServerFile(releases / "production" / "bundle.zip", "0123456789");
    writeServerFile(releases / "production" / "files" / "index.html", "<html");
    writeServerFile(releases / "production" / "files" / "app.js.br", "brotli-bytes");
    // Beta keeps its releases in folders of their own. Only b1 has a session_key and only b2 is
    // breaking, so an answer shows which of the two it was built from.
    writeServerFile(releases / "beta" / "2.0.0-b1" / "release.json",
                    R"({"format": 1, "version": "2.0.0-b1", "checksum": "b1", "session_key": "iv:key",
                        "archive": {"path": "bundle.zip"}, "created_at": "2026-12-01T00:00:00Z"})");
    // Newer than b1 both by name and by created_at, so this is the release beta serves until a
    // CURRENT file says otherwise.
    writeServerFile(releases / "beta" / "2.0.0-b2" / "release.json",
                    R"({"format": 1, "version": "2.0.0-b2", "checksum": "b2", "archive": {"path": "bundle.zip"},
                        "created_at": "2026-12-02T00:00:00Z", "breaking": true})");
    // A release that sends devices back to the bundle built into the app; it needs neither a
    // checksum nor an archive.
    writeServerFile(releases / "internal" / "release.json", R"({"format": 1, "version": "builtin"})");
  }

  // Call this before post() or any use of client, which are null until then. The server comes
  // first because the client needs its base URL. The knobs are extra command line options for the
  // server.
  void start(const std::vector<std::string>& knobs = {}) {
    server = std::make_unique<TestServerProcess>(releases.string(), database, knobs);
    client = std::make_unique<httplib::Client>(server->baseUrl());
  }

  // Any method other than "PUT" is sent as a POST. The pair holds the HTTP status and the parsed
  // body; headers are dropped, so tests that need Retry-After or Content-Range use client
  // directly.
  std::pair<int, Json> post(const std::string& path, const Json& body, const char* method = "POST") {
    httplib::Result res = std::string(method) == "PUT" ? client->Put(path.c_str(), body.dump(), "application/json")
                                                       : client->Post(path.c_str(), body.dump(), "application/json");
    // No answer at all becomes status 0, which matches no expected status, so the test fails on a
    // comparison instead of dereferencing an empty result.
    if (!res) return {0, Json()};
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // status can still be compared.
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  // The body a device sends with its requests. defaultChannel is present even when empty, and that
  // matters: an empty value overrides a stored channel choice, while a missing field lets the
  // choice decide.
  static Json device(const std::string& id, const std::string& versionName = "builtin",
                     const std::string& channel = "") {
    return Json{{"platform", "ios"}, {"device_id", id}, {"app_id", "com.example.app"}, {"custom_id", ""},
                {"version_name", versionName}, {"defaultChannel", channel}};
  }
};

TEST_F(ServerFixture, AnswersTheDefaultChannelsReleaseWithServedUrls) {
  start();
  auto [status, body] = post("/updates", device("device-1"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["version"], "1.4.0");
  EXPECT_EQ(body["checksum"], "c14");
  EXPECT_EQ(body["url"], server->baseUrl() + "/files/production/bundle.zip");
  // A release without a session key leaves the field out of the answer altogether.
  EXPECT_FALSE(body.contains("session_key"));
  // Comparing the whole array also proves what is left out: the release's path is turned into a
  // download_url, and its size is not passed on.
  EXPECT_EQ(body["manifest"], Json::parse(R"([
    {"file_name": "index.html", "file_hash": "h1", "download_url": ")" + server->baseUrl() +
                                          R"(/files/production/files/index.html"},
    {"file_name": "app.js.br", "file_hash": "h2", "download_url": ")" + server->baseUrl() +
                                          R"(/files/production/files/app.js.br"}])"));
  auto file = client->Get("/files/production/files/app.js.br");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "brotli-bytes");
}

TEST_F(ServerFixture, TellsADeviceOnTheCurrentReleaseItIsUpToDate) {
  start();
  // The device reports the version the channel currently serves. The answer is still a 200, with
  // the outcome in error and kind, and the full comparison below shows that it offers no url.
  auto [status, body] = post("/updates", device("device-1", "1.4.0"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, Json::parse(R"({"version": "1.4.0", "error": "no_new_version_available", "kind": "up_to_date",
                                 "message": "No new version available"})"));
}

TEST_F(ServerFixture, PicksTheChannelAndItsCurrentRelease) {
  start();
  // Asked for: the newest release folder of beta.
  auto [status, beta] = post("/updates", device("device-1", "builtin", "beta"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(beta["version"], "2.0.0-b2");
  EXPECT_EQ(beta["breaking"], true);
  EXPECT_EQ(beta["url"], server->baseUrl() + "/files/beta/2.0.0-b2/bundle.zip");
  // A CURRENT file names the release instead.
  writeServerFile(releases / "beta" / "CURRENT", "2.0.0-b1\n");
  auto [status2, pinned] = post("/updates", device("device-1", "builtin", "beta"));
  EXPECT_EQ(pinned["version"], "2.0.0-b1");
  EXPECT_EQ(pinned["session_key"], "iv:key");
  // An unknown channel and a private one the device was not given.
  auto [status3, unknown] = post("/updates", device("device-1", "builtin", "nightly"));
  EXPECT_EQ(status3, 400);
  EXPECT_EQ(unknown["error"], "channel_not_found");
  EXPECT_EQ(unknown["kind"], "failed");
  // The channel exists but device-1 is not in its devices list, so the error differs from the one
  // for an unknown channel.
  auto [status4, refused] = post("/updates", device("device-1", "builtin", "internal"));
  EXPECT_EQ(status4, 400);
  EXPECT_EQ(refused["error"], "cannot_update_via_private_channel");
  // The device the publisher assigned to it gets its release: back to the builtin bundle.
  auto [status5, assigned] = post("/updates", device("device-internal"));
  EXPECT_EQ(status5, 200);
  EXPECT_EQ(assigned, Json::parse(R"({"version": "builtin"})"));
}

TEST_F(ServerFixture, AReleaseCanDictateTheAnswer) {
  // The answer's status becomes the HTTP status and is removed from the body; the remaining fields
  // are sent as they are, without the release's version.
  writeServerFile(releases / "production" / "release.json",
                  R"({"format": 1, "version": "3.0.0", "answer": {"status": 403, "error": "disable_auto_update_to_major",
                      "kind": "blocked", "message": "Needs a new app build"}})");
  start();
  auto [status, body] = post("/updates", device("device-1"));
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body, Json::parse(R"({"error": "disable_auto_update_to_major", "kind": "blocked",
                                 "message": "Needs a new app build"})"));
  // Replaced while the server runs. A format number the server does not know is reported as a
  // server error, 500, rather than as a missing update.
  writeServerFile(releases / "production" / "release.json", R"({"format": 2, "version": "3.0.0"})");
  auto [status2, unknownFormat] = post("/updates", device("device-1"));
  EXPECT_EQ(status2, 500);
  EXPECT_EQ(unknownFormat["error"], "invalid_release");
}

TEST_F(ServerFixture, ChannelChoicesAreSetReadListedAndRefused) {
  start();
  Json choose = device("device-1");
  choose["channel"] = "beta";
  auto [setStatus, set] = post("/channel_self", choose);
  EXPECT_EQ(setStatus, 200);
  EXPECT_EQ(set, Json::parse(R"({"status": "ok"})"));

  // PUT on the same path reads the channel and changes nothing; POST sets it.
  auto [getStatus, got] = post("/channel_self", device("device-1"), "PUT");
  EXPECT_EQ(getStatus, 200);
  EXPECT_EQ(got, Json::parse(R"({"channel": "beta", "status": "override", "allowSet": true})"));
  // The choice now decides the update answer of a device that sends no channel of its own.
  Json silent = device("device-1");
  // Removing the field, not emptying it, is what makes the stored choice count. The next check,
  // with an empty defaultChannel, shows the difference: it gets production's 1.4.0 although the
  // choice is still stored.
  silent.erase("defaultChannel");
  EXPECT_EQ(post("/updates", silent).second["version"], "2.0.0-b2");
  // A device that sends its own (even empty, after it forgot its choice) is answered by that.
  EXPECT_EQ(post("/updates", device("device-1")).second["version"], "1.4.0");
  // Other devices are not affected.
  EXPECT_EQ(post("/channel_self", device("device-2"), "PUT").second,
            Json::parse(R"({"channel": "production", "status": "default", "allowSet": true})"));

  // Choosing the public default removes the choice.
  choose["channel"] = "production";
  // The unset flag tells the device that it is back on the default, and the read that follows
  // reports "default" instead of "override".
  EXPECT_EQ(post("/channel_self", choose).second, Json::parse(R"({"status": "ok", "unset": true})"));
  EXPECT_EQ(post("/channel_self", device("device-1"), "PUT").second["status"], "default");

  // Here the channel exists but has allow_self_set false, so the refusal differs from the one for
  // nightly, which is not configured at all.
  choose["channel"] = "internal";
  auto [refusedStatus, refused] = post("/channel_self", choose);
  EXPECT_EQ(refusedStatus, 400);
  EXPECT_EQ(refused["error"], "channel_self_set_not_allowed");
  choose["channel"] = "nightly";
  EXPECT_EQ(post("/channel_self", choose).second["error"], "channel_not_found");

  auto list = client->Get("/channel_self?device_id=device-1&is_prod=true");
  ASSERT_TRUE(list);
  // The list leaves out internal, which a device may not choose, and includes beta although it is
  // private.
  EXPECT_EQ(Json::parse(list->body), Json::parse(R"({"channels": [
      {"id": 1, "name": "production", "public": true, "allow_self_set": true},
      {"id": 2, "name": "beta", "public": false, "allow_self_set": true}]})"));
}

TEST_F(ServerFixture, OddChannelNamesAreRefusedAsSuchAndNothingIsStored) {
  // 128 characters is the upper bound and 129 is one past it, so the test pins the limit from both
  // sides.
  const std::string longest(128, 'b');
  // This replaces the fixture's channels, so beta is not configured here. The names below must
  // still fail with invalid_channel and not channel_not_found, which shows that the form of a name
  // is checked before it is looked up.
  writeServerFile(releases / "channels.json",
                  R"({"default": "production", "channels": [{"name": "production"}, {"name": ")" + longest + R"("}]})");
  writeServerFile(releases / longest / "release.json", R"({"format": 1, "version": "9.0.0"})");
  start();
  const std::string tooLong(129, 'b');
  for (const std::string& name : {tooLong, std::string("be\nta"), std::string("be\x01ta"), std::string("be\x7fta"),
                                  std::string("../production"), std::string("beta/../beta"), std::string("/beta"),
                                  std::string(".beta"), std::string("be\\ta"), std::string("beta "),
                                  std::string("b\xc3\xa9ta")}) {
    // Dumped as JSON so that the newline and control characters appear escaped in a failure
    // message.
    SCOPED_TRACE(Json(name).dump());
    Json choose = device("device-odd");
    choose["channel"] = name;
    auto [status, refused] = post("/channel_self", choose);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(refused["error"], "invalid_channel");
    EXPECT_EQ(refused["message"], "A channel name is 1 to 128 letters, digits, '.', '_' or '-' and does not start with '.'");
    auto [checkStatus, check] = post("/updates", device("device-odd", "builtin", name));
    EXPECT_EQ(checkStatus, 400);
    EXPECT_EQ(check["error"], "invalid_channel");
    EXPECT_EQ(check["kind"], "failed");
  }
  Json choose = device("device-odd");
  // An empty name has its own error when choosing a channel. In an update check it is valid and
  // means that the device names no channel.
  choose["channel"] = "";
  EXPECT_EQ(post("/channel_self", choose).second["error"], "missing_channel");
  // Nothing was stored: the device still reads the default.
  EXPECT_EQ(post("/channel_self", device("device-odd"), "PUT").second["status"], "default");
  // The longest name allowed is an ordinary channel.
  choose["channel"] = longest;
  EXPECT_EQ(post("/channel_self", choose), (std::pair<int, Json>{200, Json::parse(R"({"status": "ok"})")}));
  EXPECT_EQ(post("/updates", device("device-odd", "builtin", longest)).second["version"], "9.0.0");
}

TEST_F(ServerFixture, StatisticsLandInTheDatabase) {
  start();
  Json first = device("device-1");
  first["action"] = "set";
  Json second = device("device-1", "1.4.0");
  second["action"] = "download_complete";
  // The endpoint takes an array of events or, as further down, a single event object.
  EXPECT_EQ(post("/stats", Json::array({first, second})).first, 200);
  Json single = device("device-1");
  single["action"] = "rate_limit_reached";
  EXPECT_EQ(post("/stats", single).first, 200);
  // The last two bodies begin with an event object, yet the batch is refused as a whole: the count
  // below stays at the three events accepted before.
  for (const char* body : {"not json", "42", R"(["set"])", R"([{"action": "set"}, 7])", R"([{"action": "set"}, null])"}) {
    auto bad = client->Post("/stats", body, "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }

  auto events = test::serverStatsEvents(database);
  // An assertion rather than an expectation, because the lines after it index into the list.
  ASSERT_EQ(events.size(), 3u);
  // The stored event equals the posted one field for field, so nothing is dropped or renamed on
  // the way into the database.
  EXPECT_EQ(events[0], first);
  EXPECT_EQ(events[1]["action"], "download_complete");
  EXPECT_EQ(events[2]["action"], "rate_limit_reached");

  // What a developer reads back: per device, version and action.
  std::string out;
  // Runs the same executable as a second process on the database while the server still has it in
  // use. Stderr is not redirected into the pipe, so out holds just the JSON to parse.
  FILE* pipe = popen((TestServerProcess::executable() + " stats --json --db " + database).c_str(), "r");
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the command to end and returns its wait status, from which WEXITSTATUS takes
  // the exit code.
  ASSERT_EQ(WEXITSTATUS(pclose(pipe)), 0);
  EXPECT_EQ(Json::parse(out), Json::parse(R"([
    {"app_id": "com.example.app", "device_id": "device-1", "version_name": "builtin", "action": "set", "events": 1},
    {"app_id": "com.example.app", "device_id": "device-1", "version_name": "1.4.0", "action": "download_complete", "events": 1},
    {"app_id": "com.example.app", "device_id": "device-1", "version_name": "builtin", "action": "rate_limit_reached", "events": 1}])"));
}

// A batch sent again with the id it was first sent with (its answer lost, or a balancer that tried
// another instance) is answered as a success and stored once.
TEST_F(ServerFixture, ABatchWithAnIdIsStoredOnce) {
  start();
  // Without an id no header is sent. The body is returned as raw text, so a repeated batch can be
  // checked to get exactly the same answer as the first one.
  auto postBatch = [&](const std::string& deviceId, const std::string& action, const std::optional<std::string>& id) {
    Json event = device(deviceId);
    event["action"] = action;
    httplib::Headers headers;
    if (id) headers.emplace("X-Lumorel-Batch-Id", *id);
    auto res = client->Post("/stats", headers, Json::array({event}).dump(), "application/json");
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  const std::pair<int, std::string> ok{200, R"({"status":"ok"})"};
  // 64 characters is the longest id accepted; the list of bad ids starts with one of 65.
  const std::string longest(64, 'z');
  EXPECT_EQ(postBatch("device-1", "set", "batch-A_1"), ok);
  EXPECT_EQ(postBatch("device-1", "set", "batch-A_1"), ok);
  // The id belongs to its device: another device's batch with the same id is its own.
  EXPECT_EQ(postBatch("device-2", "set", "batch-A_1"), ok);
  EXPECT_EQ(postBatch("device-1", "download_complete", longest), ok);
  EXPECT_EQ(postBatch("device-1", "download_complete", longest), ok);
  // Without the header every batch is stored, as a service that knows no ids does.
  EXPECT_EQ(postBatch("device-1", "app_launch_start", std::nullopt), ok);
  EXPECT_EQ(postBatch("device-1", "app_launch_start", std::nullopt), ok);
  // These are refused outright rather than stored without an id; their action, "refused", must not
  // turn up in the rows read back below.
  for (const std::string& bad : std::vector<std::string>{std::string(65, 'a'), "has space", "slash/id", "dot.id", "\xc3\xa9"}) {
    auto [status, body] = postBatch("device-1", "refused", bad);
    EXPECT_EQ(status, 400) << bad;
    EXPECT_EQ(Json::parse(body, nullptr, false).value("error", ""), "invalid_request") << bad;
  }
  std::vector<std::string> stored;
  for (const Json& event : test::serverStatsEvents(database))
    stored.push_back(event["device_id"].get<std::string>() + " " + event["action"].get<std::string>());
  // Seven posts were accepted and five events are stored: the two repeats with an id are dropped,
  // while both app_launch_start batches without one are kept.
  EXPECT_EQ(stored, (std::vector<std::string>{"device-1 set", "device-2 set", "device-1 download_complete",
                                              "device-1 app_launch_start", "device-1 app_launch_start"}));
}

// A device may store only so much per period: past it, batches are refused whole with 429 and a
// Retry-After that ends with the period (the device keeps them and sends them then); a batch
// larger than a whole period's allowance is refused as too large (the device splits it). Other
// devices are not affected.
TEST_F(ServerFixture, EachDeviceStoresStatisticsWithinItsAllowance) {
  // Small limits that a few posts can reach: 5 events or 4000 bytes per device in a period of one
  // hour, which also bounds Retry-After to 3600.
  start({"--stats-device-events", "5", "--stats-device-bytes", "4000", "--stats-period", "3600"});
  // padding adds a message of that many bytes to every event, to reach the byte limit before the
  // event limit.
  auto postEvents = [&](const std::string& deviceId, size_t count, size_t padding = 0) {
    Json batch = Json::array();
    for (size_t i = 0; i < count; ++i) {
      Json event = device(deviceId);
      event["action"] = "set";
      if (padding) event["message"] = std::string(padding, 'p');
      batch.push_back(event);
    }
    return client->Post("/stats", batch.dump(), "application/json");
  };
  auto counts = [&] {
    std::map<std::string, int> perDevice;
    for (const Json& event : test::serverStatsEvents(database)) ++perDevice[event["device_id"].get<std::string>()];
    return perDevice;
  };
  EXPECT_EQ(postEvents("device-1", 3)->status, 200);
  // 3 stored and 3 more would make 6, over the limit of 5. The batch is refused whole: had two of
  // its events been taken, the batch of 2 below would no longer fit.
  auto over = postEvents("device-1", 3);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 429);
  EXPECT_EQ(Json::parse(over->body).value("error", ""), "too_many_requests");
  const int retryAfter = std::stoi(over->get_header_value("Retry-After"));
  EXPECT_GT(retryAfter, 0);
  EXPECT_LE(retryAfter, 3600);
  // What is left of the allowance is still there for batches that fit.
  EXPECT_EQ(postEvents("device-1", 2)->status, 200);
  EXPECT_EQ(postEvents("device-1", 1)->status, 429);
  // Six events exceed the allowance of 5 even for a device that has stored nothing, so waiting
  // would not help and the answer is 413, not 429. It uses up nothing either: a batch of 5 still
  // fits right after.
  EXPECT_EQ(postEvents("device-2", 6)->status, 413);
  EXPECT_EQ(postEvents("device-2", 5)->status, 200);
  // Bytes count as well as events: two events of about 1.5 kB fit the 4000 bytes, a third does not.
  EXPECT_EQ(postEvents("device-3", 2, 1500)->status, 200);
  EXPECT_EQ(postEvents("device-3", 1, 1500)->status, 429);
  EXPECT_EQ(postEvents("device-4", 1, 5000)->status, 413);
  // device-4 is missing because its single event, with 5000 bytes of padding, was refused. The
  // others hold exactly what their accepted batches contained.
  EXPECT_EQ(counts(), (std::map<std::string, int>{{"device-1", 5}, {"device-2", 5}, {"device-3", 2}}));
}

// The server keeps what it read of the releases folder between requests: a release rewritten in
// place (same size, right after a check), a new release folder and a CURRENT file are all seen by
// the very next check.
TEST_F(ServerFixture, ReleasesChangedWhileServingAreSeenByTheNextCheck) {
  start();
  // Falls back to an empty string when the answer has no version, so the comparison fails instead
  // of throwing.
  auto version = [&] { return post("/updates", device("device-1")).second.value("version", ""); };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  EXPECT_EQ(version(), "1.4.0");
  for (const char* next : {"1.4.1", "1.4.2", "1.4.3"}) {
    settle();  // long enough for what was read to be kept
    // Besides showing that the old release is still served, this check makes the server read the
    // folder just before the file is rewritten, the moment at which a stale copy would be easiest
    // to miss.
    EXPECT_NE(version(), next);
    // From 1.4.1 on, each rewrite has the same length as the file it replaces, so its size gives
    // no hint that it changed.
    writeServerFile(releases / "production" / "release.json",
                    std::string(R"({"format": 1, "version": ")") + next + R"(", "checksum": "c14"})");
    EXPECT_EQ(version(), next);
  }
  settle();
  EXPECT_EQ(post("/updates", device("device-2", "builtin", "beta")).second["version"], "2.0.0-b2");
  // Here no existing release.json changes; the server has to notice a new folder inside the
  // channel.
  writeServerFile(releases / "beta" / "2.0.0-b3" / "release.json",
                  R"({"format": 1, "version": "2.0.0-b3", "checksum": "b3", "created_at": "2026-12-03T00:00:00Z"})");
  EXPECT_EQ(post("/updates", device("device-2", "builtin", "beta")).second["version"], "2.0.0-b3");
  settle();
  EXPECT_EQ(post("/updates", device("device-2", "builtin", "beta")).second["version"], "2.0.0-b3");
  // Names the oldest of the three releases, so the answer can change only if the new file is seen
  // and takes precedence over the newest folder.
  writeServerFile(releases / "beta" / "CURRENT", "2.0.0-b1\n");
  EXPECT_EQ(post("/updates", device("device-2", "builtin", "beta")).second["version"], "2.0.0-b1");
}

TEST_F(ServerFixture, ManifestSizeCountsTheFilesItKnows) {
  start();
  Json request = device("device-1");
  request["version"] = "1.4.0";
  request["manifest"] = Json::parse(R"([{"file_name": "index.html", "file_hash": "h1"},
    {"file_name": "app.js.br", "file_hash": "h2"}, {"file_name": "other.js", "file_hash": "zz"}])");
  auto [status, body] = post("/updates/manifest_size", request);
  EXPECT_EQ(status, 200);
  // 17 is 5 + 12: the size release.json records for index.html, and the length of the stored
  // "brotli-bytes" for app.js.br, whose entry has none. The unknown file is returned without a
  // size and adds nothing to the total.
  EXPECT_EQ(body, Json::parse(R"({"totalSize": 17, "knownFiles": 2, "unknownFiles": 1, "files": [
    {"file_name": "index.html", "file_hash": "h1", "size": 5},
    {"file_name": "app.js.br", "file_hash": "h2", "size": 12},
    {"file_name": "other.js", "file_hash": "zz"}]})"));
}

TEST_F(ServerFixture, ServesBundleFilesWithRangesAndNothingOutsideAChannel) {
  // Lies beside the releases folder, exactly where production/../../secret.txt would lead, so the
  // two traversal cases aim at a file that exists and their 404 is not due to a wrong path.
  writeServerFile(dir / "secret.txt", "secret");
  start();
  struct Case {
    std::string path;
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  // The archive is 10 bytes, offsets 0 to 9: "bytes=9-" is the last range that can be served and
  // "bytes=10-" the first that cannot. The traversal is tried both plain and percent-encoded,
  // since the latter turns into dots only after decoding.
  const Case cases[] = {
      {"/files/production/bundle.zip", "", 200, "0123456789", ""},
      {"/files/production/bundle.zip", "bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"/files/production/bundle.zip", "bytes=9-", 206, "9", "bytes 9-9/10"},
      {"/files/production/bundle.zip", "bytes=10-", 416, "", "bytes */10"},
      {"/files/production/../../secret.txt", "", 404, "", ""},
      {"/files/production/%2E%2E/%2E%2E/secret.txt", "", 404, "", ""},
      {"/files/nightly/bundle.zip", "", 404, "", ""},
      {"/files/production/missing.zip", "", 404, "", ""},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = client->Get(c.path.c_str(), headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.range;
    // Error bodies are not compared, as the cases leave them empty.
    if (c.status < 400) {
      EXPECT_EQ(res->body, c.body) << c.path << " " << c.range;
    }
    // Checked for every case: a missing header reads as an empty string, so full answers and 404s
    // must not carry one.
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange) << c.path << " " << c.range;
  }
}

TEST_F(ServerFixture, RateLimitKnobAnswers429WithRetryAfter) {
  // The first request is limited and told to wait 120 seconds; the count of 1 lets the next one
  // through at once, so the test does not have to wait.
  start({"--rate-limit", "120", "--rate-limit-count", "1"});
  auto limited = client->Post("/updates", device("device-1").dump(), "application/json");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->get_header_value("Retry-After"), "120");
  EXPECT_EQ(Json::parse(limited->body), Json::parse(R"({"error": "too_many_requests", "message": "Too many requests"})"));
  EXPECT_EQ(post("/updates", device("device-1")).first, 200);
  // Files are never rate-limited.
  EXPECT_EQ(client->Get("/files/production/bundle.zip")->status, 200);
}

TEST_F(ServerFixture, FailAndCutKnobs) {
  // --fail 2 answers the first two requests with 503, whether update check or file. --cut-after 4
  // ends file transfers after 4 bytes; the update answer in the third request is longer than that
  // and still arrives whole.
  start({"--fail", "2", "--cut-after", "4"});
  EXPECT_EQ(post("/updates", device("device-1")).first, 503);
  EXPECT_EQ(client->Get("/files/production/bundle.zip")->status, 503);
  EXPECT_EQ(post("/updates", device("device-1")).first, 200);
  // A cut transfer: the client sees fewer bytes than announced, then a closed connection.
  std::string received;
  // The receiver always returns true, so the client does not stop the transfer itself; the failed
  // result comes from the connection ending early.
  auto cut = client->Get("/files/production/bundle.zip", [&](const char* data, size_t length) {
    received.append(data, length);
    return true;
  });
  EXPECT_FALSE(cut);
  EXPECT_EQ(received, "0123");
  // Resuming from there moves on by another cut's worth.
  received.clear();
  client->Get("/files/production/bundle.zip", httplib::Headers{{"Range", "bytes=4-"}},
              [&](const char* data, size_t length) {
                received.append(data, length);
                return true;
              });
  // The cut counts from the start of the range and not of the file: of the 6 bytes left from
  // offset 4, the first 4 arrive. A client that keeps resuming therefore gets to the end.
  EXPECT_EQ(received, "4567");
}

// Uses no fixture, since these calls end by themselves without serving anything.
TEST(ServerCommandLine, HelpAndErrors) {
  auto run = [](const std::string& arguments, std::string* output) {
    // Stderr is merged into the output so that error messages can be checked as well as the help
    // text.
    std::string command = TestServerProcess::executable() + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
    return WEXITSTATUS(pclose(pipe));
  };
  std::string help, unknown, missing;
  EXPECT_EQ(run("--help", &help), 0);
  EXPECT_NE(help.find("Usage: lumorel-server [options] <releases folder>"), std::string::npos);
  EXPECT_NE(help.find("--rate-limit RETRY_AFTER"), std::string::npos);
  // Exit code 2 stands for a command line the server cannot start with, be it an unknown option or
  // a releases folder that does not exist.
  EXPECT_EQ(run("--bogus /tmp", &unknown), 2);
  EXPECT_NE(unknown.find("lumorel-server: unknown option --bogus"), std::string::npos);
  EXPECT_EQ(run("/nonexistent/releases", &missing), 2);
  EXPECT_NE(missing.find("lumorel-server: releases folder /nonexistent/releases is not a folder"), std::string::npos);
}

}  // namespace
}  // namespace lumorel
