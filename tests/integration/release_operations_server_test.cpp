// Release operations against a real lumorel-server: the administration API and its tokens, publish
// from the release tool, staged rollouts by device bucket, the automatic halt on failures, revoke,
// promote, rollback, the audit log, hostile requests, and kills of the server during a publish.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "platform/crypto.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;
using test::TestServerProcess;
using test::writeServerFile;

constexpr const char* kToken = "ci-token-5f2a9c1e7b3d4a60";

std::string tool() { return std::string(LUMOREL_BINARY_DIR) + "/tools/lumorel-bundle"; }

int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  return WEXITSTATUS(pclose(pipe));
}

std::string sha256Hex(const std::string& bytes) {
  const auto digest = crypto::sha256(bytes.data(), bytes.size());
  return crypto_encoding::hexEncode(digest.data(), digest.size());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A ustar archive of (path, bytes) entries, in the order given, as a client other than ours might
// send it.
std::string tarOf(const std::vector<std::pair<std::string, std::string>>& entries, char type = '0') {
  std::string out;
  for (const auto& [name, bytes] : entries) {
    std::string header(512, '\0');
    std::copy(name.begin(), name.end(), header.begin());
    std::snprintf(header.data() + 100, 8, "%07o", 0644);
    std::snprintf(header.data() + 108, 8, "%07o", 0);
    std::snprintf(header.data() + 116, 8, "%07o", 0);
    std::snprintf(header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(bytes.size()));
    std::snprintf(header.data() + 136, 12, "%011o", 0);
    header[156] = type;
    std::copy_n("ustar\00000", 8, header.begin() + 257);
    std::fill(header.begin() + 148, header.begin() + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    out += header + bytes;
    out.append((512 - bytes.size() % 512) % 512, '\0');
  }
  return out.append(1024, '\0');
}

// Sends `request` as raw bytes and returns what the server answered before closing (or after the
// peer stopped sending); `closeEarly` shuts the sending side at once after the bytes.
std::string rawExchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return {};
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  timeval wait{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  return answer;
}

struct ReleaseOps : ::testing::Test {
  TempDir dir{"lumorel-release-ops"};
  fs::path releases = dir / "releases";
  fs::path tokens = dir / "admin-tokens";
  fs::path tokenFile = dir / "token";
  std::string database = (dir / "server.sqlite").string();
  std::unique_ptr<TestServerProcess> server;
  std::unique_ptr<httplib::Client> client;

  void SetUp() override {
    // A channel written by hand, as before the API: its current release stays the previous one.
    writeServerFile(releases / "production" / "0.9.0" / "release.json",
                    R"({"format": 1, "version": "0.9.0", "checksum": "c090", "archive": {"path": "bundle.zip"}})");
    writeServerFile(releases / "production" / "0.9.0" / "bundle.zip", "zip-0.9.0");
    writeServerFile(releases / "production" / "CURRENT", "0.9.0\n");
    writeServerFile(tokens, std::string("# operators\nci:") + kToken + "\nother:other-token-0000000000001\n");
    ::chmod(tokens.c_str(), 0600);
    writeServerFile(tokenFile, std::string(kToken) + "\n");
    writeServerFile(dir / "app" / "package.json", R"({"name": "app", "version": "1.0.0"})");
    writeServerFile(dir / "app" / "dist" / "index.html", "<!doctype html><title>app</title>");
  }

  void start(std::vector<std::string> extra = {}, const std::string& logPath = "") {
    extra.insert(extra.begin(), {"--admin-tokens", tokens.string()});
    server = std::make_unique<TestServerProcess>(releases.string(), database, extra, logPath);
    client = std::make_unique<httplib::Client>(server->baseUrl());
    client->set_read_timeout(60);
  }

  int port() const { return std::stoi(server->baseUrl().substr(server->baseUrl().rfind(':') + 1)); }

  std::string cli(const std::string& arguments, int expected = 0) {
    std::string out;
    const int status = run(tool() + " " + arguments + " --server " + server->baseUrl() + " --token-file " + tokenFile.string(), &out);
    EXPECT_EQ(status, expected) << arguments << "\n" << out;
    return out;
  }

  void publish(const std::string& version, const std::string& channel, const std::string& more = "") {
    writeServerFile(dir / "app" / "dist" / "index.html", "<!doctype html><title>" + version + "</title>");
    cli("publish " + (dir / "app" / "dist").string() + " --channel " + channel + " --version " + version + " " + more);
  }

  std::pair<int, Json> admin(const std::string& method, const std::string& path, const Json& body = Json(),
                             const std::string& token = kToken) {
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    const std::string text = body.is_null() ? "" : body.dump();
    httplib::Result res = method == "GET"    ? client->Get(path, headers)
                          : method == "PUT"  ? client->Put(path, headers, text, "application/json")
                          : method == "DELETE" ? client->Delete(path, headers)
                                               : client->Post(path, headers, text, "application/json");
    if (!res) return {0, Json()};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  Json check(const std::string& device, const std::string& running = "builtin", const std::string& channel = "") {
    Json body{{"platform", "linux"}, {"device_id", device}, {"app_id", "com.example.app"},
              {"version_name", running}, {"defaultChannel", channel}};
    auto res = client->Post("/updates", body.dump(), "application/json");
    if (!res) return Json();
    return Json::parse(res->body, nullptr, false);
  }

  Json stats(const Json& events) {
    auto res = client->Post("/stats", events.dump(), "application/json");
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }

  static Json event(const std::string& device, const std::string& action, const std::string& version,
                    const std::string& old = "") {
    return Json{{"app_id", "com.example.app"}, {"device_id", device}, {"action", action},
                {"version_name", version}, {"old_version_name", old}, {"platform", "linux"}};
  }

  Json channelEntry(const std::string& name) {
    auto [status, body] = admin("GET", "/admin/channels");
      for (const auto& channel : body["channels"])
      if (channel["name"] == name) return channel;
    return Json();
  }
};

std::string deviceId(int i) { return "device-" + std::to_string(i); }

TEST_F(ReleaseOps, ARolloutReachesItsShareAndRaisingItOnlyAddsDevices) {
  start();
  publish("1.0.0", "production");
  publish("1.1.0", "production", "--rollout 20");
  constexpr int kDevices = 2000;
  std::set<int> first;
  for (int i = 0; i < kDevices; ++i) {
    const Json answer = check(deviceId(i));
    ASSERT_TRUE(answer["version"] == "1.1.0" || answer["version"] == "1.0.0") << answer;
    if (answer["version"] == "1.1.0") first.insert(i);
  }
  // 20 ± 3 % of the devices.
  EXPECT_GE(first.size(), kDevices * 17 / 100);
  EXPECT_LE(first.size(), kDevices * 23 / 100);

  EXPECT_NE(cli("rollout --channel production --percent 50").find("active at 50 %"), std::string::npos);
  std::set<int> second;
  for (int i = 0; i < kDevices; ++i)
    if (check(deviceId(i))["version"] == "1.1.0") second.insert(i);
  EXPECT_GE(second.size(), kDevices * 47 / 100);
  EXPECT_LE(second.size(), kDevices * 53 / 100);
  for (int i : first) EXPECT_TRUE(second.count(i)) << deviceId(i) << " left the rollout when it was raised";

  // Lowered, it keeps devices that run it and keeps others away; outside devices on the previous
  // release are told they are up to date.
  cli("rollout --channel production --percent 10");
  int kept = 0, stillOffered = 0;
  for (int i : second) {
    const Json running = check(deviceId(i), "1.1.0");
    if (running["kind"] == "up_to_date" && running["version"] == "1.1.0") ++kept;
    if (check(deviceId(i))["version"] == "1.1.0") ++stillOffered;
  }
  EXPECT_EQ(kept, static_cast<int>(second.size()));
  EXPECT_LT(stillOffered, static_cast<int>(second.size()) * 30 / 100);
  const int outside = *std::find_if(second.begin(), second.end(), [&](int i) { return check(deviceId(i))["version"] == "1.0.0"; });
  EXPECT_EQ(check(deviceId(outside), "1.0.0")["kind"], "up_to_date");

  cli("rollout --channel production --complete");
  for (int i = 0; i < 200; ++i) EXPECT_EQ(check(deviceId(i))["version"], "1.1.0");
  const std::string listed = cli("releases --channel production");
  EXPECT_NE(listed.find("1.1.0                 complete"), std::string::npos) << listed;

  // Each change of the rollout is in the audit log, with its share before and after.
  std::vector<std::string> changes;
  const Json audit = admin("GET", "/admin/audit").second;
  for (const auto& entry : audit["entries"])
    if (entry["action"] == "rollout")
      changes.push_back(entry["target"].get<std::string>() + " " + entry["before"]["rollout"].dump() + " -> " +
                        entry["after"]["rollout"].dump() + " " + entry["after"]["state"].get<std::string>());
  EXPECT_EQ(changes, (std::vector<std::string>{"production/1.1.0 20.0 -> 50.0 active", "production/1.1.0 50.0 -> 10.0 active",
                                               "production/1.1.0 10.0 -> 100.0 complete"}));
}

TEST_F(ReleaseOps, FailuresPastTheThresholdHaltTheRolloutWithinTheBatchThatCrossesIt) {
  start();
  publish("1.0.0", "production");
  cli("channels change production --halt-failure-rate 20 --halt-min-devices 10");
  publish("1.1.0", "production", "--rollout 50");
  std::vector<std::string> in, out;
  for (int i = 0; in.size() < 30 || out.size() < 5; ++i)
    (check(deviceId(i))["version"] == "1.1.0" ? in : out).push_back(deviceId(i));

  // 20 devices install it; 2 of them fail (10 %): under the threshold, nothing happens.
  Json batch = Json::array();
  for (int i = 0; i < 20; ++i) batch.push_back(event(in[static_cast<size_t>(i)], "set", "1.1.0", "1.0.0"));
  batch.push_back(event(in[0], "update_fail", "1.1.0"));
  batch.push_back(event(in[0], "reset", "1.0.0", "1.1.0"));  // one device counts once
  batch.push_back(event(in[1], "app_crash", "1.1.0"));
  ASSERT_EQ(stats(batch)["status"], "ok");
  EXPECT_EQ(channelEntry("production")["rollout_state"], "active");

  // Three more roll back (5 of 20 = 25 %): the batch that says so halts the rollout before its answer.
  Json failing = Json::array();
  for (int i = 2; i < 5; ++i) failing.push_back(event(in[static_cast<size_t>(i)], "reset", "1.0.0", "1.1.0"));
  ASSERT_EQ(stats(failing)["status"], "ok");
  const Json halted = channelEntry("production");
  EXPECT_EQ(halted["rollout_state"], "halted");
  EXPECT_EQ(halted["halt"]["installed"], 20);
  EXPECT_EQ(halted["halt"]["failed"], 5);
  EXPECT_DOUBLE_EQ(halted["halt"]["failure_rate"].get<double>(), 25.0);

  // No new device is offered it, even one whose bucket is in; one that runs it keeps it.
  for (size_t i = 20; i < in.size(); ++i) EXPECT_EQ(check(in[i])["version"], "1.0.0") << in[i];
  EXPECT_EQ(check(in[5], "1.1.0")["kind"], "up_to_date");
  const std::string listed = cli("releases --channel production");
  EXPECT_NE(listed.find("halted: 5 of 20 devices failed (25 %, threshold 20 % over 10 devices)"), std::string::npos) << listed;
  EXPECT_NE(cli("rollout --channel production --percent 80", 1).find("rollout_halted"), std::string::npos);

  // A channel that revokes on a halt sends the devices on it back.
  cli("channels change production --revoke-on-halt true");
  EXPECT_EQ(check(in[5], "1.1.0")["version"], "1.0.0");

  // Only a command resumes it, counting failures afresh.
  cli("channels change production --revoke-on-halt false");
  EXPECT_NE(cli("rollout --channel production --resume").find("active at 50 %"), std::string::npos);
  EXPECT_EQ(check(in[25])["version"], "1.1.0");
  bool sawHalt = false;
  const Json audit = admin("GET", "/admin/audit").second;
  for (const auto& entry : audit["entries"])
    if (entry["action"] == "halt" && entry["token"] == "(automatic halt)") sawHalt = true;
  EXPECT_TRUE(sawHalt);
}

TEST_F(ReleaseOps, RevokePromoteAndRollbackMoveDevicesAndEveryChangeIsAudited) {
  start();
  EXPECT_EQ(check("d1")["version"], "0.9.0");  // the hand-written channel as it was
  publish("1.0.0", "production");
  EXPECT_EQ(check("d1")["version"], "1.0.0");

  // Revoked, 1.0.0 is never offered again; devices on it go back to the file's release before it.
  EXPECT_NE(cli("revoke --channel production --version 1.0.0").find("production offers 0.9.0"), std::string::npos);
  EXPECT_EQ(check("d1", "1.0.0")["version"], "0.9.0");
  EXPECT_EQ(check("d2")["version"], "0.9.0");
  cli("promote --from production --to production --version 1.0.0", 1);

  // A channel made through the API, a release promoted from it without repacking.
  cli("channels create beta --public false --allow-self-set true");
  writeServerFile(dir / "app" / "package.json", R"({"version": "1.1.0"})");
  writeServerFile(dir / "app" / "dist" / "index.html", "<title>1.1.0</title>");
  cli("publish " + (dir / "app" / "dist").string() + " --channel beta");  // the version from package.json
  EXPECT_EQ(check("b1", "builtin", "beta")["version"], "1.1.0");
  cli("promote --from beta --to production --version 1.1.0");
  const Json promoted = check("d3");
  EXPECT_EQ(promoted["version"], "1.1.0");
  EXPECT_EQ(readFile(releases / "production" / "1.1.0" / "bundle.zip"), readFile(releases / "beta" / "1.1.0" / "bundle.zip"));

  // Rolling back skips the revoked release.
  EXPECT_NE(cli("rollback --channel production").find("production is back on 0.9.0"), std::string::npos);
  EXPECT_EQ(check("d3", "1.1.0")["version"], "0.9.0");
  EXPECT_NE(cli("rollback --channel production", 1).find("no_previous_release"), std::string::npos);

  // With nothing to go back to, devices on a revoked release return to the builtin bundle.
  cli("revoke --channel beta --version 1.1.0");
  EXPECT_EQ(check("b1", "1.1.0", "beta"), Json({{"version", "builtin"}}));

  // Channel settings through the API win over the files; deleting hides the channel from devices.
  cli("channels change beta --public true");
  EXPECT_TRUE(channelEntry("beta")["public"].get<bool>());
  cli("channels delete beta");
  EXPECT_EQ(check("b1", "builtin", "beta")["error"], "channel_not_found");
  EXPECT_NE(cli("channels delete production", 1).find("channel_is_default"), std::string::npos);

  std::vector<std::string> actions;
  const Json entries = admin("GET", "/admin/audit").second["entries"];
  for (const auto& entry : entries) {
    actions.push_back(entry["action"].get<std::string>() + " " + entry["target"].get<std::string>());
    EXPECT_EQ(entry["token"], actions.size() == 1 ? "(import)" : "ci");
    EXPECT_GT(entry["at"].get<int64_t>(), 0);
  }
  // The hand-written channel was imported when the server started.
  EXPECT_EQ(actions, (std::vector<std::string>{"import production", "publish production/1.0.0", "revoke production/1.0.0",
                                               "channel_create beta", "publish beta/1.1.0", "promote production/1.1.0",
                                               "rollback production", "revoke beta/1.1.0", "channel_change beta",
                                               "channel_delete beta"}));
  EXPECT_EQ(entries[6]["before"]["version"], "1.1.0");
  EXPECT_EQ(entries[6]["after"]["version"], "0.9.0");
}

// Two instances on one database: a publish, a halt decided by a statistics batch and a resume, each
// through one instance, are in the very next answer of the other, and both answer devices alike.
TEST_F(ReleaseOps, AChangeThroughOneInstanceIsSeenByTheNextRequestToAnother) {
  start();
  TestServerProcess second(releases.string(), database, {"--admin-tokens", tokens.string()});
  httplib::Client other(second.baseUrl());
  const auto checkOther = [&](const std::string& device, const std::string& running = "builtin") {
    Json body{{"platform", "linux"}, {"device_id", device}, {"app_id", "com.example.app"},
              {"version_name", running}, {"defaultChannel", ""}};
    auto res = other.Post("/updates", body.dump(), "application/json");
    return res ? Json::parse(res->body, nullptr, false) : Json();
  };
  EXPECT_EQ(checkOther("d0")["version"], "0.9.0");
  publish("1.0.0", "production");
  EXPECT_EQ(checkOther("d0")["version"], "1.0.0");
  cli("channels change production --halt-failure-rate 20 --halt-min-devices 10");
  publish("1.1.0", "production", "--rollout 50");
  std::vector<std::string> in;
  for (int i = 0; i < 200; ++i) {
    Json answer = checkOther(deviceId(i)), first = check(deviceId(i));
    // Each names itself in its URLs (a fleet gives them one --base-url).
    answer.erase("url");
    first.erase("url");
    EXPECT_EQ(answer, first) << deviceId(i);
    if (answer["version"] == "1.1.0") in.push_back(deviceId(i));
  }
  ASSERT_GE(in.size(), 20u);

  Json batch = Json::array();
  for (int i = 0; i < 10; ++i) batch.push_back(event(in[static_cast<size_t>(i)], "set", "1.1.0", "1.0.0"));
  for (int i = 0; i < 3; ++i) batch.push_back(event(in[static_cast<size_t>(i)], "update_fail", "1.1.0"));
  ASSERT_EQ(stats(batch)["status"], "ok");
  EXPECT_EQ(checkOther(in[15])["version"], "1.0.0") << "halted through the first instance";
  EXPECT_EQ(checkOther(in[0], "1.1.0")["kind"], "up_to_date");
  cli("rollout --channel production --resume");
  EXPECT_EQ(checkOther(in[15])["version"], "1.1.0");
}

// Release folders written by hand are recorded in the database when the server starts and when
// asked (the API or the command, beside a running server); the files keep deciding their channels
// until the API decides, and what it decided then wins.
TEST_F(ReleaseOps, HandWrittenReleaseFoldersAreImportedAtStartAndWhenAsked) {
  start();
  const auto listed = [&](const std::string& channel) {
    std::vector<std::string> out;
    const Json releasesOf = admin("GET", "/admin/channels/" + channel + "/releases").second["releases"];
    for (const auto& release : releasesOf)
      out.push_back(release["version"].get<std::string>() + " " + release["state"].get<std::string>() +
                    (release["current"].get<bool>() ? " current" : ""));
    return out;
  };
  EXPECT_EQ(listed("production"), (std::vector<std::string>{"0.9.0 live current"}));

  writeServerFile(releases / "production" / "0.9.5" / "release.json",
                  R"({"format": 1, "version": "0.9.5", "checksum": "c095", "archive": {"path": "bundle.zip"}})");
  writeServerFile(releases / "production" / "CURRENT", "0.9.5\n");
  EXPECT_EQ(check("d1")["version"], "0.9.5") << "the files decide their channel at once";
  EXPECT_EQ(admin("POST", "/admin/import"), std::make_pair(200, Json{{"releases", 1}, {"current", 1}}));
  EXPECT_EQ(admin("POST", "/admin/import"), std::make_pair(200, Json{{"releases", 0}, {"current", 0}}));
  EXPECT_EQ(listed("production"), (std::vector<std::string>{"0.9.0 live", "0.9.5 live current"}));

  writeServerFile(releases / "beta" / "2.0.0" / "release.json",
                  R"({"format": 1, "version": "2.0.0", "checksum": "c200", "archive": {"path": "bundle.zip"}})");
  std::string out;
  EXPECT_EQ(run(std::string(LUMOREL_BINARY_DIR) + "/tools/lumorel-server import --db " + database + " " +
                    releases.string(), &out),
            0);
  EXPECT_EQ(out, "imported 1 releases and 1 current releases\n");
  EXPECT_EQ(listed("beta"), (std::vector<std::string>{"2.0.0 live current"}));

  // Once the API decides a channel, a current release written by hand afterwards is recorded but not served.
  publish("1.0.0", "production");
  writeServerFile(releases / "production" / "1.5.0" / "release.json",
                  R"({"format": 1, "version": "1.5.0", "checksum": "c150", "archive": {"path": "bundle.zip"}})");
  writeServerFile(releases / "production" / "CURRENT", "1.5.0\n");
  EXPECT_EQ(admin("POST", "/admin/import").second, Json({{"releases", 1}, {"current", 0}}));
  EXPECT_EQ(check("d1")["version"], "1.0.0");
  EXPECT_NE(cli("rollback --channel production").find("production is back on 0.9.5"), std::string::npos);
  EXPECT_EQ(check("d1", "1.0.0")["version"], "0.9.5");
}

TEST_F(ReleaseOps, HostileRequestsAreRefusedWithExactAnswersAndChangeNothing) {
  const fs::path serverLog = dir / "server.log";
  start({}, serverLog.string());
  const std::string version = "2.0.0";
  const std::string zip = "PK-not-really-a-zip-but-bytes";
  auto releaseJson = [&](const std::string& v, const std::string& digest) {
    return Json{{"format", 1}, {"version", v}, {"checksum", digest},
                {"archive", {{"path", "bundle.zip"}, {"size", zip.size()}, {"sha256", digest}}}}.dump();
  };
  auto upload = [&](const std::string& tar, const std::string& channel = "production", std::string digest = "") {
    if (digest.empty()) digest = sha256Hex(tar);
    httplib::Headers headers{{"Authorization", std::string("Bearer ") + kToken}, {"X-Lumorel-Upload-Sha256", digest}};
    auto res = client->Post("/admin/channels/" + channel + "/releases", headers, tar, "application/x-tar");
    return std::make_pair(res ? res->status : 0, res ? Json::parse(res->body, nullptr, false) : Json());
  };
  const std::string good = tarOf({{"release.json", releaseJson(version, sha256Hex(zip))}, {"bundle.zip", zip}});

  struct TokenCase {
    const char* name;
    std::optional<std::string> authorization;
    const char* message;
  };
  const std::string full = std::string("Bearer ") + kToken;
  for (const TokenCase& c : std::vector<TokenCase>{
           {"missing", std::nullopt, "An administration token is required"},
           {"wrong", "Bearer ci-token-0000000000000000", "The administration token is not valid"},
           {"truncated", full.substr(0, full.size() - 1), "The administration token is not valid"},
           {"longer", full + "0", "The administration token is not valid"},
           {"empty bearer", "Bearer ", "The administration token is not valid"},
           {"other scheme", std::string("Basic ") + kToken, "The administration token is not valid"},
           {"lower-case scheme", std::string("bearer ") + kToken, "The administration token is not valid"}}) {
    httplib::Headers headers{{"X-Lumorel-Upload-Sha256", sha256Hex(good)}};
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    auto res = client->Post("/admin/channels/production/releases", headers, good, "application/x-tar");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 401) << c.name;
    EXPECT_EQ(Json::parse(res->body, nullptr, false), Json({{"error", "unauthorized"}, {"message", c.message}})) << c.name;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }

  struct UploadCase {
    const char* name;
    std::string tar, channel, digest;
    int status;
    const char* error;
  };
  std::string tampered = good;
  tampered[tampered.find("PK-not")] = 'Q';
  for (const UploadCase& c : std::vector<UploadCase>{
           {"dot-dot channel", good, "..", "", 400, "invalid_channel"},
           {"encoded dot-dot channel", good, "%2e%2e", "", 400, "invalid_channel"},
           {"hidden channel", good, ".staging", "", 400, "invalid_channel"},
           {"backslash channel", good, "a%5Cb", "", 400, "invalid_channel"},
           {"unknown channel", good, "nightly", "", 404, "channel_not_found"},
           {"version with a slash", tarOf({{"release.json", releaseJson("../../etc", sha256Hex(zip))}, {"bundle.zip", zip}}),
            "production", "", 400, "invalid_version"},
           {"path leaving the folder", tarOf({{"release.json", releaseJson(version, sha256Hex(zip))}, {"../bundle.zip", zip}}),
            "production", "", 400, "invalid_archive"},
           {"hidden file", tarOf({{"release.json", releaseJson(version, sha256Hex(zip))}, {".bundle.zip", zip}}), "production",
            "", 400, "invalid_archive"},
           {"link entry", tarOf({{"bundle.zip", ""}}, '2'), "production", "", 400, "invalid_archive"},
           {"cut archive", good.substr(0, 700), "production", "", 400, "invalid_archive"},
           {"upload digest wrong", good, "production", sha256Hex("other"), 400, "digest_mismatch"},
           {"archive digest wrong", tampered, "production", "", 400, "digest_mismatch"},
           {"no release.json", tarOf({{"bundle.zip", zip}}), "production", "", 400, "invalid_release"}}) {
    auto [status, body] = upload(c.tar, c.channel, c.digest);
    EXPECT_EQ(status, c.status) << c.name << " " << body;
    EXPECT_EQ(body["error"], c.error) << c.name << " " << body;
  }
  EXPECT_FALSE(fs::exists(releases / "etc"));
  EXPECT_FALSE(fs::exists(releases / "bundle.zip"));
  EXPECT_EQ(check("d1")["version"], "0.9.0");

  // Names with path characters in channel bodies and paths.
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", ".hidden", "", std::string(129, 'a'), "a b"})
    EXPECT_EQ(admin("POST", "/admin/channels", Json{{"name", name}}).second["error"], "invalid_channel") << name;
  EXPECT_EQ(admin("POST", "/admin/channels", Json{{"name", "ok"}, {"public", "yes"}}).second["message"],
            "Channel setting public has the wrong type");
  EXPECT_EQ(admin("POST", "/admin/channels/production/releases/..%5Cx/revoke").second["error"], "invalid_version");
  EXPECT_EQ(admin("POST", "/admin/channels/production/releases/.hidden/revoke").second["error"], "invalid_version");
  // A slash, even encoded, makes it a path no route takes.
  EXPECT_EQ(admin("POST", "/admin/channels/production/releases/..%2f..%2fx/revoke").second["error"], "not_found");

  // Oversized: refused on its stated length, before the body is read.
  const std::string oversized = rawExchange(port(), "POST /admin/channels/production/releases HTTP/1.1\r\nHost: x\r\n"
                                                    "Authorization: Bearer " + std::string(kToken) +
                                                    "\r\nContent-Length: 999999999\r\n\r\n");
  EXPECT_NE(oversized.find("413"), std::string::npos) << oversized;
  // Cut half-way: the peer goes away with half of the stated body; nothing of it is kept.
  const std::string cut = rawExchange(port(), "POST /admin/channels/production/releases HTTP/1.1\r\nHost: x\r\n"
                                              "Authorization: Bearer " + std::string(kToken) +
                                              "\r\nX-Lumorel-Upload-Sha256: " + sha256Hex(good) +
                                              "\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n" +
                                              good.substr(0, good.size() / 2));
  EXPECT_EQ(cut.find("201"), std::string::npos) << cut;
  EXPECT_FALSE(fs::exists(releases / "production" / version));
  // Only the hand-written release the server imported when it started.
  const Json recorded = admin("GET", "/admin/channels/production/releases").second["releases"];
  ASSERT_EQ(recorded.size(), 1u) << recorded;
  EXPECT_EQ(recorded[0]["version"], "0.9.0");

  // A channel with a public key takes only releases whose checksum its private key signed.
  std::string out;
  ASSERT_EQ(run(tool() + " keygen -o " + (dir / "keys").string(), &out), 0) << out;
  cli("channels change production --public-key " + (dir / "keys" / "lumorel.public.pem").string());
  EXPECT_EQ(upload(good).second["error"], "signature_mismatch");
  // Signed statements for the channel count up from what the server holds.
  const std::string key = " --key " + (dir / "keys" / "lumorel.private.pem").string() + " --app-id com.example.app";
  publish("2.0.1", "production", key);
  publish("2.0.2", "production", key);
  const Json signedAnswer = check("d1");
  EXPECT_EQ(signedAnswer["version"], "2.0.2");
  ASSERT_TRUE(signedAnswer.contains("statement")) << signedAnswer;
  const Json statement = Json::parse(signedAnswer["statement"].get<std::string>());
  EXPECT_EQ(statement["sequence"], 2);
  EXPECT_EQ(statement["channel"], "production");

  // The token never reaches a log, and the API answers no page's origin.
  httplib::Headers fromPage{{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "app://localhost"}};
  auto listed = client->Get("/admin/channels", fromPage);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_FALSE(listed->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(upload(good).first, 400);  // still refused, and the server still answers
  // The environment is the other way to give it.
  std::string fromEnvironment;
  EXPECT_EQ(run("LUMOREL_ADMIN_TOKEN=" + std::string(kToken) + " LUMOREL_SERVER=" + server->baseUrl() + " " + tool() +
                    " releases --channel production --json",
                &fromEnvironment),
            0)
      << fromEnvironment;
  EXPECT_NE(fromEnvironment.find("\"channel\": \"production\""), std::string::npos) << fromEnvironment;
  const std::string refusedOnItsLine = cli("releases --channel production --token " + std::string(kToken), 2);
  EXPECT_NE(refusedOnItsLine.find("process list"), std::string::npos);
  EXPECT_EQ(refusedOnItsLine.find(kToken), std::string::npos);
  // The requests are in the server's log; no token, right or nearly right, is.
  server->stop();
  const std::string logged = readFile(serverLog);
  EXPECT_NE(logged.find("POST /admin/channels/production/releases"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(full.substr(7, full.size() - 8)), std::string::npos)
      << "the token, or the truncated one, was logged";
  EXPECT_EQ(logged.find("ci-token-0000000000000000"), std::string::npos) << "a wrong token was logged";
}

TEST_F(ReleaseOps, WithoutTokensTheApiIsOffAndAnUnsafeTokenFileStopsTheServer) {
  server = std::make_unique<TestServerProcess>(releases.string(), database);
  client = std::make_unique<httplib::Client>(server->baseUrl());
  for (const char* path : {"/admin/channels", "/admin/audit", "/admin"}) {
    auto res = client->Get(path, httplib::Headers{{"Authorization", std::string("Bearer ") + kToken}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(Json::parse(res->body, nullptr, false), Json({{"error", "not_found"}, {"message", "No such endpoint"}}));
  }
  server.reset();
  ::chmod(tokens.c_str(), 0644);
  EXPECT_THROW(start(), std::runtime_error);
  ::chmod(tokens.c_str(), 0600);
  writeServerFile(tokens, "ci:short\n");
  ::chmod(tokens.c_str(), 0600);
  EXPECT_THROW(start(), std::runtime_error);
}

// The folder a kill between the rename and the commit leaves behind is taken over by the same
// release sent again; a folder holding anything else is never overwritten.
TEST_F(ReleaseOps, AnUnrecordedReleaseFolderIsTakenOverOnlyByTheSameRelease) {
  // Staging folders of killed uploads go at the next start once they are old; a fresh one may be
  // another instance's upload in progress.
  writeServerFile(releases / ".staging" / "upload-old" / "bundle.zip", "half");
  writeServerFile(releases / ".staging" / "upload-new" / "bundle.zip", "half");
  fs::last_write_time(releases / ".staging" / "upload-old", fs::file_time_type::clock::now() - std::chrono::hours(2));
  start();
  EXPECT_FALSE(fs::exists(releases / ".staging" / "upload-old"));
  EXPECT_TRUE(fs::exists(releases / ".staging" / "upload-new"));
  std::string out;
  ASSERT_EQ(run(tool() + " pack " + (dir / "app" / "dist").string() + " --version 3.0.0 -o " +
                    (releases / "production" / "3.0.0").string(), &out), 0) << out;
  cli("publish " + (dir / "app" / "dist").string() + " --channel production --version 3.0.0");
  EXPECT_EQ(check("d1")["version"], "3.0.0");

  writeServerFile(releases / "production" / "3.1.0" / "release.json",
                  R"({"format": 1, "version": "3.1.0", "archive": {"path": "bundle.zip", "sha256": "00"}})");
  EXPECT_NE(cli("publish " + (dir / "app" / "dist").string() + " --channel production --version 3.1.0", 1).find("release_exists"),
            std::string::npos);
  EXPECT_EQ(check("d1")["version"], "3.0.0");
  EXPECT_EQ(Json::parse(readFile(releases / "production" / "3.1.0" / "release.json"))["archive"]["sha256"], "00");
}

// A publish that the server's death interrupts at any moment leaves it serving the old current
// release or the new one, each whole: never a release whose files are not all there.
TEST_F(ReleaseOps, AKilledServerServesTheOldOrTheNewReleaseNeverAHalfWrittenOne) {
  const char* setting = std::getenv("LUMOREL_PUBLISH_KILLS");
  const int kills = setting ? std::max(1, std::atoi(setting)) : 50;
  // Large enough that the upload and its writes take a while, small enough for 50 rounds.
  std::string filler;
  for (long long i = 0; i < 300000; ++i) filler += std::to_string(i * 7919 % 100003);
  writeServerFile(dir / "app" / "dist" / "data.txt", filler);
  start();
  publish("0.9.9", "production");
  // How long a whole publish (packing, upload, the server's writes) takes here, so that the kills
  // are spread across all of it and a little past it.
  const auto began = std::chrono::steady_clock::now();
  publish("1.0.0", "production");
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began) * 5 / 4;
  std::string current = "1.0.0";
  int becameNew = 0, stayedOld = 0, whileStaging = 0, beforeCommit = 0;
  for (int round = 0; round < kills; ++round) {
    const std::string next = "1.0." + std::to_string(round + 1);
    writeServerFile(dir / "app" / "dist" / "index.html", "<title>" + next + "</title>");
    const std::string publishNext = "publish " + (dir / "app" / "dist").string() + " --channel production --version " + next;
    const std::string command = tool() + " " + publishNext + " --server " + server->baseUrl() + " --token-file " +
                                tokenFile.string() + " >/dev/null 2>&1";
    std::thread publisher([command] { (void)std::system(command.c_str()); });
    std::this_thread::sleep_for(span * (round + 1) / (kills + 1));
    server->kill();
    publisher.join();
    std::error_code ec;
    if (!fs::is_empty(releases / ".staging", ec) && !ec) ++whileStaging;
    start();
    const Json answer = check("device-crash");
    if (answer["version"] != next && fs::exists(releases / "production" / next)) ++beforeCommit;
    fs::remove_all(releases / ".staging", ec);
    ASSERT_TRUE(answer["version"] == current || answer["version"] == next) << "round " << round << ": " << answer;
    // Whatever is offered is whole: its archive is served with the digest its release.json gives.
    const std::string offered = answer["version"];
    const Json release = Json::parse(readFile(releases / "production" / offered / "release.json"));
    auto archive = client->Get(answer["url"].get<std::string>().substr(server->baseUrl().size()));
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->status, 200) << "round " << round;
    EXPECT_EQ(sha256Hex(archive->body), release["archive"]["sha256"]) << "round " << round;
    (offered == next ? becameNew : stayedOld) += 1;
    // Published again, an interrupted release goes live, whatever the kill left behind.
    if (offered != next) {
      cli(publishNext);
      ASSERT_EQ(check("device-crash")["version"], next) << "round " << round;
    }
    current = next;
  }
  std::cout << "publish kills: " << kills << ", new release served after " << becameNew << ", old after " << stayedOld
            << " (of which " << whileStaging << " while the server wrote the staged files, " << beforeCommit
            << " between the rename and the commit)\n";
  EXPECT_EQ(becameNew + stayedOld, kills);
}

// An operator halts a rollout by hand (the dashboard's button calls the same endpoint): only an active
// one, audited under the token, and only a resume starts it again.
TEST_F(ReleaseOps, AnOperatorHaltsAnActiveRolloutByHand) {
  start();
  publish("1.0.0", "production", "--rollout 30");
  EXPECT_NE(cli("rollout --channel production --halt --percent 5", 2).find("--halt"), std::string::npos);
  cli("rollout --channel production --halt");
  EXPECT_EQ(channelEntry("production")["rollout_state"], "halted");
  EXPECT_EQ(channelEntry("production")["rollout"], 30.0);
  EXPECT_NE(cli("rollout --channel production --halt", 1).find("rollout_not_active"), std::string::npos);
  const auto [status, audit] = admin("GET", "/admin/audit");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(audit["entries"].back()["token"], "ci");
  EXPECT_EQ(audit["entries"].back()["after"]["state"], "halted");
  cli("rollout --channel production --resume");
  EXPECT_EQ(channelEntry("production")["rollout_state"], "active");
  cli("rollout --channel production --complete");
  EXPECT_NE(cli("rollout --channel production --halt", 1).find("rollout_not_active"), std::string::npos);
}

}  // namespace
}  // namespace lumorel
