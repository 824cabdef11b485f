// Going back under required release statements, as a publisher meets it: releases published,
// promoted and rolled back with lumorel-bundle against the real lumorel-server's administration API,
// and the real engine (libcurl, libzip, real disk) deciding what it takes. The server holds no key:
// when it sends devices back (a revoke, a halt that revokes) it can only pass on the return statement
// the tool signed at publish.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "LumorelPlugin/crypto/release_statement_gate.h"
#include "LumorelPlugin/service/device_id_helper.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "support/plugin_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"

namespace lumorel {
namespace {

using testing::PluginFixture;
namespace fs = std::filesystem;

constexpr const char* kAppId = "org.lumorel.returns";
constexpr const char* kToken = "ops-token-8d41c0a7e2b95f36";
constexpr const char* kDevice = "5b0c9a3e-1f2d-4c6b-8a7e-0d9f1e2c3b4a";

int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  return WEXITSTATUS(pclose(pipe));
}

class ReturnStatements : public ::testing::Test {
 protected:
  ReturnStatements() {
    f.httpClient = &http;
    f.zipReader = &reader;
    f.clock.setWallMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count());
    f.keychain.set({DeviceIdHelper::kKeychainService, DeviceIdHelper::kKeychainAccount}, kDevice,
                   KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, false);
    fs::create_directories(dir / "releases" / "production");
    test::writeServerFile(dir / "tokens", std::string("ops:") + kToken + "\n");
    ::chmod((dir / "tokens").c_str(), 0600);
    test::writeServerFile(dir / "token", kToken);
    std::string log;
    EXPECT_EQ(run(tool() + " keygen -o " + (dir / "keys").string() + " --name owner", &log), 0) << log;
    server = std::make_unique<test::TestServerProcess>((dir / "releases").string(), (dir / "server.sqlite").string(),
                                                       std::vector<std::string>{"--admin-tokens", (dir / "tokens").string()});
  }
  ~ReturnStatements() override { f.destroyPlugin(); }

  static std::string tool() { return std::string(LUMOREL_BINARY_DIR) + "/tools/lumorel-bundle"; }
  std::string key() const { return (dir / "keys" / "owner.private.pem").string(); }
  fs::path releaseFolder(const std::string& channel, const std::string& version) const {
    return dir / "releases" / channel / version;
  }

  std::string cli(const std::string& arguments) {
    std::string out;
    EXPECT_EQ(run(tool() + " " + arguments + " --server " + server->baseUrl() + " --token-file " + (dir / "token").string(), &out), 0)
        << arguments << "\n" << out;
    return out;
  }
  // Publishes `version` with a statement signed for the channel (unless `signedStatement` is false).
  std::string publish(const std::string& version, const std::string& more = "", bool signedStatement = true,
                      const std::string& channel = "production") {
    test::writeServerFile(dir / "dist" / "index.html", "<!doctype html><title>" + version + "</title>");
    return cli("publish " + (dir / "dist").string() + " --channel " + channel + " --version " + version +
               (signedStatement ? " --key " + key() + " --app-id " + kAppId : std::string()) + " " + more);
  }

  // One start of the app under "required": it checks for an update and takes what it may.
  void launch() {
    f.destroyPlugin();
    f.clearLines();
    f.host.clearEvents();
    f.load(Json{{"autoUpdate", "always"},
                {"updateUrl", server->baseUrl() + "/updates"},
                {"statsUrl", ""},
                {"appId", kAppId},
                {"defaultChannel", "production"},
                {"publicKey", readFile(dir / "keys" / "owner.public.pem")},
                {"releaseStatements", "required"},
                {"autoDeletePrevious", false}});
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
  }
  std::string running() { return f.engine().getCurrentBundle().getVersionName(); }
  // One more start, after which the device runs `version` and holds `highest` for the channel.
  void launchExpecting(const std::string& version, int64_t highest) {
    launch();
    EXPECT_EQ(running(), version);
    EXPECT_EQ(sequence(), DefaultsValue(highest));
  }
  DefaultsValue sequence() { return f.defaults.get(ReleaseStatementGate::sequenceKey("production")).value_or(int64_t{0}); }
  size_t refusals() const { return f.stats->sentNamed("statement_fail").size(); }
  bool loggedError(const std::string& part) const {
    for (const auto& line : f.lines())
      if (line.level == LogLevel::error && line.line.find(part) != std::string::npos) return true;
    return false;
  }
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A failure report of another device on `version`, which halts a rollout of a channel whose rule
  // is one device and 0 %.
  void reportFailure(const std::string& version) {
    Json events = Json::array();
    for (const char* action : {"set", "update_fail"})
      events.push_back(Json{{"app_id", kAppId}, {"device_id", "another-device"}, {"action", action},
                            {"version_name", version}, {"old_version_name", ""}, {"platform", "linux"}});
    httplib::Client client(server->baseUrl());
    auto res = client.Post("/stats", events.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  TempDir dir{"lumorel-return-statements"};
  PluginFixture f;
  CurlHttpClient http;
  LibzipZipReader reader;
  std::unique_ptr<test::TestServerProcess> server;
};

// What the update service offers a device that runs `version`.
Json offered(const std::string& baseUrl, const std::string& version) {
  httplib::Client client(baseUrl);
  Json body{{"platform", "linux"}, {"device_id", kDevice}, {"app_id", kAppId}, {"version_name", version},
            {"defaultChannel", "production"}};
  auto res = client.Post("/updates", body.dump(), "application/json");
  return res ? Json::parse(res->body, nullptr, false) : Json();
}

enum class SendBack { Revoke, Halt, RevokeWithReturnDropped };
struct SendBackCase {
  std::string name;
  bool v1Signed;  // v1 published with a statement, so that v2's publish signs the return to it
  SendBack how;
  std::string expected;  // what the device runs afterwards
  int64_t sequence;      // the highest sequence it then holds
  std::string refusal;   // the error line of a refusal, "" for none
};

void PrintTo(const SendBackCase& c, std::ostream* out) { *out << c.name; }

class SendingBack : public ReturnStatements, public ::testing::WithParamInterface<SendBackCase> {};

// v1 (sequence 1), then v2 (2, with the return to v1 at 3); the device takes v2. When the server sends
// it back, the return statement is what lets it go; without one it stays on v2.
TEST_P(SendingBack, TheServerSendsDevicesBackOnlyWithTheReturnStatementThePublisherSigned) {
  const SendBackCase& c = GetParam();
  cli("channels change production --halt-min-devices 1 --halt-failure-rate 0 --revoke-on-halt true");
  publish("1.0.0", "", c.v1Signed);
  publish("2.0.0", c.how == SendBack::Halt ? "--rollout 99.99" : "");
  EXPECT_EQ(fs::exists(releaseFolder("production", "2.0.0") / "return_statement.json"), c.v1Signed);
  ASSERT_EQ(offered(server->baseUrl(), "builtin")["version"], "2.0.0") << "the device's bucket is in the rollout";
  launch();
  ASSERT_EQ(running(), "2.0.0");
  ASSERT_EQ(sequence(), DefaultsValue(int64_t{c.v1Signed ? 2 : 1}));
  const size_t before = refusals();

  if (c.how == SendBack::RevokeWithReturnDropped) fs::remove(releaseFolder("production", "2.0.0") / "return_statement.json");
  if (c.how == SendBack::Halt) {
    reportFailure("2.0.0");
    EXPECT_EQ(offered(server->baseUrl(), "builtin")["version"], "1.0.0") << "the halt stops offering v2";
  } else {
    cli("revoke --channel production --version 2.0.0");
  }
  launchExpecting(c.expected, c.sequence);
  EXPECT_EQ(refusals(), before + (c.refusal.empty() ? 0 : 1));
  if (!c.refusal.empty()) {
    EXPECT_TRUE(loggedError(c.refusal)) << c.refusal;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendingBack,
    ::testing::Values(SendBackCase{"Revoke", true, SendBack::Revoke, "1.0.0", 3, ""},
                      SendBackCase{"HaltThatRevokes", true, SendBack::Halt, "1.0.0", 3, ""},
                      // Nothing signed sends v2's devices back: the halt only stops offering it.
                      SendBackCase{"HaltWithoutReturnStatement", false, SendBack::Halt, "2.0.0", 1, ""},
                      // The v1 statement alone, as a mirror that dropped the return would replay it.
                      SendBackCase{"ReplayOfTheOlderStatement", true, SendBack::RevokeWithReturnDropped, "2.0.0", 2,
                                   "Release statement sequence 1 is older than 2"}),
    [](const ::testing::TestParamInfo<SendBackCase>& info) { return info.param.name; });

// A promote and a rollback made with the tool sign what devices that require statements need: the
// promoted release for its new channel (with the return to the one it replaces), and the release a
// rollback makes current above everything the channel signed; a later publish ranks above that.
TEST_F(ReturnStatements, PromoteAndRollbackWithTheKeySignWhatDevicesRequire) {
  cli("channels create beta");
  publish("1.0.0");  // production: sequence 1
  launch();
  ASSERT_EQ(running(), "1.0.0");
  publish("2.0.0", "", true, "beta");
  cli("promote --from beta --to production --version 2.0.0 --key " + key());  // 2, the return to 1.0.0 at 3
  EXPECT_TRUE(fs::exists(releaseFolder("production", "2.0.0") / "return_statement.json"));
  launchExpecting("2.0.0", 2);

  EXPECT_NE(cli("rollback --channel production --key " + key()).find("signed statement 4 for 1.0.0 on production"),
            std::string::npos);
  launchExpecting("1.0.0", 4);

  publish("3.0.0");  // 5, the return to 1.0.0 at 6
  launchExpecting("3.0.0", 5);

  // A refresh signs the return again above the release, so a later revoke still sends devices back.
  EXPECT_NE(cli("refresh --channel production --key " + key()).find("signed statement 7 for 3.0.0 on production and its return to 1.0.0"),
            std::string::npos);
  cli("revoke --channel production --version 3.0.0");
  launchExpecting("1.0.0", 8);
  EXPECT_EQ(refusals(), 0u);
}

// Devices a halt sent back hold the return's sequence, above the halted release's own: a resume made
// with the key signs the release again above it, so they take it again.
TEST_F(ReturnStatements, AResumeWithTheKeyLetsDevicesThatWereSentBackTakeTheReleaseAgain) {
  cli("channels change production --halt-min-devices 1 --halt-failure-rate 0 --revoke-on-halt true");
  publish("1.0.0");
  publish("2.0.0", "--rollout 99.99");
  ASSERT_EQ(offered(server->baseUrl(), "builtin")["version"], "2.0.0") << "the device's bucket is in the rollout";
  launch();
  ASSERT_EQ(running(), "2.0.0");
  reportFailure("2.0.0");
  launch();
  ASSERT_EQ(running(), "1.0.0");
  ASSERT_EQ(sequence(), DefaultsValue(int64_t{3}));

  EXPECT_NE(cli("rollout --channel production --resume --key " + key()).find("signed statement 4 for 2.0.0 on production and its return to 1.0.0"),
            std::string::npos);
  launchExpecting("2.0.0", 4);
}

// After a key rotation the tool signs again only what a key it trusts signed: the new key alone
// refuses the old statements, the old public key given once lets it sign them with the new one.
TEST_F(ReturnStatements, AfterARotationTheOldPublicKeyLetsTheNewKeySignTheChannelAgain) {
  publish("1.0.0");
  publish("2.0.0");
  std::string out;
  ASSERT_EQ(run(tool() + " keygen -o " + (dir / "keys").string() + " --name rotated", &out), 0) << out;
  const std::string rotated = (dir / "keys" / "rotated.private.pem").string();
  const std::string refresh = tool() + " refresh --channel production --key " + rotated + " --server " + server->baseUrl() +
                              " --token-file " + (dir / "token").string();
  out.clear();
  EXPECT_EQ(run(refresh, &out), 1);
  EXPECT_NE(out.find("is not signed with this key"), std::string::npos) << out;
  EXPECT_NE(cli("refresh --channel production --key " + rotated + " --trusted-key " +
                (dir / "keys" / "owner.public.pem").string())
                .find("signed statement 4 for 2.0.0 on production and its return to 1.0.0"),
            std::string::npos);
  for (const char* name : {"statement", "return_statement"}) {
    out.clear();
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + (dir / "keys" / "rotated.public.pem").string() + " -signature " +
                      (releaseFolder("production", "2.0.0") / (std::string(name) + ".sig")).string() + " " +
                      (releaseFolder("production", "2.0.0") / (std::string(name) + ".json")).string(),
                  &out),
              0)
        << name << ": " << out;
  }
}

// A channel whose releases were copied in as folders before the API: the first publish ranks above
// their statements, and its return to the folder's release sends devices back to it.
TEST_F(ReturnStatements, AFirstPublishRanksAboveTheStatementsOfReleaseFoldersAndReturnsToThem) {
  test::writeServerFile(dir / "dist" / "index.html", "<!doctype html><title>0.9.0</title>");
  std::string log;
  ASSERT_EQ(run(tool() + " pack " + (dir / "dist").string() + " --version 0.9.0 --key " + key() + " --app-id " + kAppId +
                    " --channel production -o " + releaseFolder("production", "0.9.0").string(),
                &log),
            0)
      << log;
  ASSERT_EQ(run(tool() + " statement " + releaseFolder("production", "0.9.0").string() + " --key " + key() +
                    " --app-id " + kAppId + " --channel production --sequence 5",
                &log),
            0)
      << log;
  test::writeServerFile(dir / "releases" / "production" / "CURRENT", "0.9.0\n");
  launch();
  ASSERT_EQ(running(), "0.9.0");
  ASSERT_EQ(sequence(), DefaultsValue(int64_t{5}));

  publish("1.0.0");  // 6, the return to 0.9.0 at 7
  launchExpecting("1.0.0", 6);
  cli("revoke --channel production --version 1.0.0");
  launchExpecting("0.9.0", 7);
  EXPECT_EQ(refusals(), 0u);
}

// The server stores a statement only for the release and channel it names, and a return only for
// another release; a refused one changes nothing.
TEST_F(ReturnStatements, TheServerStoresOnlyStatementsForTheReleaseTheyName) {
  publish("1.0.0", "", false);
  publish("2.0.0");
  httplib::Client client(server->baseUrl());
  const httplib::Headers auth{{"Authorization", std::string("Bearer ") + kToken}};
  auto get = [&](const std::string& path) {
    auto res = client.Get(path, auth);
    return std::pair{res ? res->status : 0, res ? Json::parse(res->body, nullptr, false) : Json()};
  };
  const auto [status, own] = get("/admin/channels/production/releases/2.0.0/statement");
  ASSERT_EQ(status, 200) << own;
  EXPECT_EQ(get("/admin/channels/production/releases/1.0.0/statement").second["error"], "statement_not_found");
  const Json good{{"statement", own["statement"]}, {"statement_signature", own["statement_signature"]}};
  // The server checks no signature (devices do), so texts changed after signing show what it checks.
  auto withVersion = [](std::string text, const std::string& version) {
    return text.replace(text.find("\"version\":\"2.0.0\""), 17, "\"version\":\"" + version + "\"");
  };
  auto withSequence = [](std::string text, int sequence) {
    const size_t at = text.find("\"sequence\":");
    return text.replace(at, text.find(',', at) - at, "\"sequence\":" + std::to_string(sequence));
  };
  struct Case {
    std::string name, version;
    Json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"another version's statement", "1.0.0", good, 400, "invalid_statement"},
      {"a return to the release itself", "2.0.0",
       Json{{"statement", own["statement"]}, {"statement_signature", own["statement_signature"]},
            {"return_statement", own["statement"]}, {"return_statement_signature", own["statement_signature"]}},
       400, "invalid_statement"},
      {"a signature that is not base64", "2.0.0", Json{{"statement", own["statement"]}, {"statement_signature", "not base64!"}},
       400, "invalid_statement"},
      {"a return without a statement", "2.0.0",
       Json{{"return_statement", own["statement"]}, {"return_statement_signature", own["statement_signature"]}}, 400,
       "invalid_statement"},
      {"a statement the channel's highest outranks (its return is at 3)", "2.0.0", good, 409, "statement_outranked"},
      {"a return that does not rank above its release's statement", "2.0.0",
       Json{{"statement", withSequence(own["statement"], 10)}, {"statement_signature", own["statement_signature"]},
            {"return_statement", withSequence(withVersion(own["statement"], "1.0.0"), 9)},
            {"return_statement_signature", own["statement_signature"]}},
       400, "invalid_statement"},
      {"a release the channel does not have", "7.0.0",
       Json{{"statement", withSequence(withVersion(own["statement"], "7.0.0"), 10)}, {"statement_signature", own["statement_signature"]}},
       404, "release_not_found"},
  };
  const std::string before = readFile(releaseFolder("production", "2.0.0") / "statement.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Put("/admin/channels/production/releases/" + c.version + "/statement", auth, c.body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(Json::parse(res->body, nullptr, false)["error"], c.error);
  }
  auto toBeta = client.Put("/admin/channels/beta/releases/2.0.0/statement", auth, good.dump(), "application/json");
  ASSERT_TRUE(toBeta);
  EXPECT_EQ(Json::parse(toBeta->body, nullptr, false)["error"], "invalid_statement") << "a statement of another channel";
  EXPECT_EQ(readFile(releaseFolder("production", "2.0.0") / "statement.json"), before);
  EXPECT_TRUE(fs::exists(releaseFolder("production", "2.0.0") / "statement.sig"));

  cli("revoke --channel production --version 2.0.0");
  auto revoked = client.Put("/admin/channels/production/releases/2.0.0/statement", auth, good.dump(), "application/json");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 409);
}

}  // namespace
}  // namespace lumorel
