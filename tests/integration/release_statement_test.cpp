// Signed release statements end to end: releases packed and signed by lumorel-bundle, served by
// lumorel-server from a releases folder the test tampers with as a hostile mirror would, and the real
// engine (libcurl, libzip, real disk) deciding before any download. Also: the statement verifies with
// plain openssl, and with statements off today's releases work unchanged.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "LumorelPlugin/crypto/release_statement_gate.h"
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

// The same id goes into the tool's --app-id and the device's appId, so a statement made here
// passes the app check unless a case signs it for another app. The openssl test also spells it out
// in the line it expects from the tool.
constexpr const char* kAppId = "org.lumorel.statements";

// Runs a shell command and returns its exit code. Standard error is folded into the same pipe, so
// a failing tool's message shows up in the assertion text. Output is appended, not replaced, so a
// caller that compares or searches a reused string has to clear it first.
int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  return WEXITSTATUS(pclose(pipe));
}
// Reads the raw bytes without newline translation, which matters for signatures and signed texts.
// A file that can't be opened gives an empty string, not an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string bundleTool() { return std::string(LUMOREL_BINARY_DIR) + "/tools/lumorel-bundle"; }

// Releases 1.0.0 and 2.0.0 of the production channel, signed with statements (sequences 1 and 2)
// by the configured key; and a second key the device does not know. Made once for the suite.
struct SignedReleases {
  SignedReleases() {
    std::string out;
    // Both key pairs have to exist before the packing below, which signs with the owner's private
    // key. EXPECT is used because the ASSERT macros return from the function and can't be used in
    // a constructor.
    for (const char* name : {"owner", "foreign"})
      EXPECT_EQ(run(bundleTool() + " keygen -o " + (dir / "keys").string() + " --name " + name, &out), 0) << out;
    // The order matters: no sequence is passed to the tool, so 1.0.0 packed first gets 1 and 2.0.0
    // gets 2. The tests rely on those numbers.
    for (const char* version : {"1.0.0", "2.0.0"}) {
      const fs::path dist = dir / (std::string("dist-") + version);
      test::writeServerFile(dist / "index.html", std::string("<!doctype html><title>") + version + "</title>");
      pack(dist, version, "owner", "production", dir / "production" / version);
    }
  }
  void pack(const fs::path& dist, const std::string& version, const std::string& key, const std::string& channel,
            const fs::path& out, const std::string& extra = "") const {
    std::string log;
    EXPECT_EQ(run(bundleTool() + " pack " + dist.string() + " --version " + version + " --key " +
                      privateKey(key) + " --app-id " + kAppId + " --channel " + channel + " " + extra + " -o " +
                      out.string(),
                  &log),
              0)
        << log;
  }
  std::string privateKey(const std::string& name) const { return (dir / "keys" / (name + ".private.pem")).string(); }
  std::string publicKey(const std::string& name) const { return readFile(dir / "keys" / (name + ".public.pem")); }
  TempDir dir{"lumorel-statement-releases"};
};

// Gives each test its own copy of the signed releases, a server reading that copy and an engine
// set up as a device. Tampering touches the copy, so the shared originals stay good for the next
// test. The usual order is to change the folder, call launch(), then look at the running version,
// log lines, events and stored sequence.
class ReleaseStatements : public ::testing::Test {
 protected:
  // Key generation and packing start several tool processes, so they run once here and not before
  // each test.
  static void SetUpTestSuite() { signed_ = new SignedReleases(); }
  static void TearDownTestSuite() {
    delete signed_;
    signed_ = nullptr;
  }
  ReleaseStatements() {
    // Both pointers must be in place before launch() loads the plugin. They refer to members of
    // this fixture, which therefore has to outlive the plugin.
    f.httpClient = &http;
    f.zipReader = &reader;
    // The device's clock is the real one's day, so the tool's expiries mean what they say.
    f.clock.setWallMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count());
    // The recursive copy below creates the production folder itself but not its parent, so the
    // parent is made first.
    fs::create_directories(dir / "releases");
    fs::copy(signed_->dir / "production", channel(), fs::copy_options::recursive);
    publish("2.0.0");
    server = std::make_unique<test::TestServerProcess>((dir / "releases").string(), (dir / "server.sqlite").string());
  }
  // Members are destroyed in reverse order of declaration, so the server, zip reader and HTTP
  // client go before f. The plugin has to be shut down here, while the objects it points to still
  // exist.
  ~ReleaseStatements() override { f.destroyPlugin(); }

  fs::path channel() const { return dir / "releases" / "production"; }
  // CURRENT holds the name of the folder to be offered. Rewriting it while the server runs is
  // enough to change the answer to the next update check.
  void publish(const std::string& folder) { test::writeServerFile(channel() / "CURRENT", folder); }
  // Rewrites release.json alone. The statement and its signature stay as signed, which is how a
  // case makes the announcement disagree with them.
  void editRelease(const std::string& folder, const std::function<void(Json&)>& edit) {
    Json release = Json::parse(readFile(channel() / folder / "release.json"));
    edit(release);
    test::writeServerFile(channel() / folder / "release.json", release.dump());
  }
  // The device's first launch with autoUpdate "always" and the given statement mode.
  void launch(const std::optional<std::string>& mode, Json extra = Json::object()) {
    Json config{{"autoUpdate", "always"},
                {"updateUrl", server->baseUrl() + "/updates"},
                {"statsUrl", ""},
                {"appId", kAppId},
                {"defaultChannel", "production"},
                {"publicKey", signed_->publicKey("owner")},
                {"autoDeletePrevious", false}};
    // Without a mode the key is left out entirely, so the engine's own default is tested and not
    // an explicit "off".
    if (mode) config["releaseStatements"] = *mode;
    // Merged last, so a key in extra replaces the one set above; statementKeys comes in this way.
    config.update(extra);
    f.load(config);
    f.finishCleanup();
    // Runs the queued work to its end, so when launch() returns the update has been taken or
    // refused and can be checked directly.
    f.dispatcher.runUntilIdle();
  }
  std::string currentVersion() { return f.engine().getCurrentBundle().getVersionName(); }
  // A refusal needs all three signs: the error line, no download event and a statement_fail
  // statistic. Events pile up across launches, so clear them before the launch being judged, or an
  // earlier successful download makes this false.
  bool refusedWith(const std::string& line) {
    return f.logged(LogLevel::error, line) && f.host.eventsNamed("download").empty() &&
           !f.stats->sentNamed("statement_fail").empty();
  }

  static SignedReleases* signed_;
  TempDir dir{"lumorel-statements"};
  PluginFixture f;
  CurlHttpClient http;
  LibzipZipReader reader;
  std::unique_ptr<test::TestServerProcess> server;
};
SignedReleases* ReleaseStatements::signed_ = nullptr;

TEST_F(ReleaseStatements, AStatementThatHoldsIsTakenAndItsSequenceKept) {
  launch("required");
  EXPECT_EQ(currentVersion(), "2.0.0");
  EXPECT_EQ(f.defaults.get(ReleaseStatementGate::sequenceKey("production")), DefaultsValue(int64_t{2}));
}

// Each hostile answer is refused before anything is downloaded, with its own log line.
TEST_F(ReleaseStatements, HostileAnswersAreRefusedBeforeDownload) {
  struct Case {
    std::string name;
    std::function<void()> tamper;
    std::string line;
  };
  const Case cases[] = {
      {"an old signed release announced as 9.9.9",
       [&] {
         // The copy brings along the statement signed for 1.0.0. Only release.json is edited to
         // say 9.9.9, so the signature still holds and the version comparison has to catch the
         // mismatch.
         fs::copy(channel() / "1.0.0", channel() / "9.9.9", fs::copy_options::recursive);
         editRelease("9.9.9", [](Json& r) { r["version"] = "9.9.9"; });
         publish("9.9.9");
       },
       "Release statement is for version 1.0.0, not 9.9.9"},
      {"a statement of another app",
       [&] {
         std::string log;
         // Signs the release again in place with the key the device knows. The signature is
         // therefore valid, and the app id alone is wrong.
         EXPECT_EQ(run(bundleTool() + " statement " + (channel() / "2.0.0").string() + " --key " +
                           signed_->privateKey("owner") + " --app-id com.example.other --channel production",
                       &log),
                   0)
             << log;
       },
       std::string("Release statement is for app com.example.other, not ") + kAppId},
      {"a statement of another channel",
       [&] {
         std::string log;
         EXPECT_EQ(run(bundleTool() + " statement " + (channel() / "2.0.0").string() + " --key " +
                           signed_->privateKey("owner") + " --app-id " + kAppId + " --channel beta",
                       &log),
                   0)
             << log;
       },
       "Release statement is for channel beta, not production"},
      {"an expired statement",
       [&] {
         std::string log;
         EXPECT_EQ(run(bundleTool() + " statement " + (channel() / "2.0.0").string() + " --key " +
                           signed_->privateKey("owner") + " --app-id " + kAppId + " --channel production --expires-in 60s",
                       &log),
                   0)
             << log;
         // The statement lives 60 seconds and the device's clock moves on 120, so it is a minute
         // past its expiry without any waiting. The clock isn't put back, so the cases after this
         // one run two minutes ahead.
         f.clock.setWallMs(f.clock.wallMs() + 120'000);
       },
       "Release statement expired at "},
      {"a tampered digest (another release's genuinely signed checksum)",
       [&] {
         // Taken from the other release, so the checksum is properly signed by the same key. Only
         // the comparison with the digest in the statement can tell that it belongs to 1.0.0.
         const std::string checksum = Json::parse(readFile(channel() / "1.0.0" / "release.json"))["checksum"];
         editRelease("2.0.0", [&](Json& r) { r["checksum"] = checksum; });
       },
       "Release statement checksum does not match the announced one"},
      {"a statement signed by a key the device does not hold",
       [&] {
         std::string log;
         EXPECT_EQ(run(bundleTool() + " statement " + (channel() / "2.0.0").string() + " --key " +
                           signed_->privateKey("foreign") + " --app-id " + kAppId + " --channel production",
                       &log),
                   0)
             << log;
       },
       "Release statement key "},
      {"a truncated signature",
       [&] {
         const std::string sig = readFile(channel() / "2.0.0" / "statement.sig");
         test::writeServerFile(channel() / "2.0.0" / "statement.sig", sig.substr(0, sig.size() - 7));
       },
       "Release statement signature does not verify"},
      {"a statement whose bytes were changed after signing",
       [&] {
         std::string text = readFile(channel() / "2.0.0" / "statement.json");
         // The text "sequence":2 with its quotes is 12 characters long, and the replacement has
         // the same length. The JSON stays well formed and claims sequence 7, leaving the
         // signature as the one thing that no longer fits.
         text.replace(text.find("\"sequence\":2"), 12, "\"sequence\":7");
         test::writeServerFile(channel() / "2.0.0" / "statement.json", text);
       },
       "Release statement signature does not verify"},
      {"no statement at all",
       [&] {
         fs::remove(channel() / "2.0.0" / "statement.json");
         fs::remove(channel() / "2.0.0" / "statement.sig");
       },
       "Release statement required but the update answer has none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.destroyPlugin();
    // Forgets what the previous case stored, so a release wrongly taken there can't affect this
    // one. The plugin is shut down first.
    for (const std::string& key : f.defaults.keys()) f.defaults.remove(key);
    f.clearLines();
    f.host.clearEvents();
    // Sent statistics are not cleared between cases, so the check at the end compares against this
    // count.
    const size_t refusalsBefore = f.stats->sentNamed("statement_fail").size();
    // Starts from a fresh copy, otherwise the edits and the extra 9.9.9 folder of earlier cases
    // would add up and a refusal could have the wrong cause.
    fs::remove_all(channel());
    fs::copy(signed_->dir / "production", channel(), fs::copy_options::recursive);
    publish("2.0.0");
    c.tamper();
    launch("required");
    // 1.2.3 is the version the device runs when it has taken no release.
    EXPECT_EQ(currentVersion(), "1.2.3");
    bool seen = false;
    // Matches part of the line because some expected texts are only a beginning, such as the
    // expiry message, which goes on with a varying time.
    for (const auto& line : f.lines()) seen |= line.level == LogLevel::error && line.line.find(c.line) != std::string::npos;
    EXPECT_TRUE(seen) << "no error line with: " << c.line;
    EXPECT_TRUE(f.host.eventsNamed("download").empty());
    EXPECT_EQ(f.stats->sentNamed("statement_fail").size(), refusalsBefore + 1);
  }
}

// An older statement stays refused after the device took a newer one, across restarts; a rollback
// made with the key (a newer statement for the older release) is taken.
TEST_F(ReleaseStatements, AnOlderSequenceIsRefusedUntilANewerStatementSendsTheChannelBack) {
  launch("required");
  ASSERT_EQ(currentVersion(), "2.0.0");
  f.destroyPlugin();
  f.host.clearEvents();
  // Replays the properly signed 1.0.0, whose sequence is 1. The stored values were kept over the
  // restart, so the device still holds 2 and refuses it.
  publish("1.0.0");
  launch("required");
  EXPECT_EQ(currentVersion(), "2.0.0");
  EXPECT_TRUE(refusedWith("Release statement sequence 1 is older than 2"));

  std::string log;
  // Signs 1.0.0 again in place. The new sequence 3 is above the 2 the device holds, so the older
  // version becomes acceptable although its content is unchanged.
  ASSERT_EQ(run(bundleTool() + " statement " + (channel() / "1.0.0").string() + " --key " +
                    signed_->privateKey("owner") + " --app-id " + kAppId + " --channel production",
                &log),
            0)
      << log;
  EXPECT_NE(log.find("\"sequence\":3"), std::string::npos) << log;
  f.destroyPlugin();
  launch("required");
  EXPECT_EQ(currentVersion(), "1.0.0");
  EXPECT_EQ(f.defaults.get(ReleaseStatementGate::sequenceKey("production")), DefaultsValue(int64_t{3}));
}

// Off (the default) and "verify" take releases without statements as before; "verify" still checks
// one that is present. A second configured key (rotation) signs as well as the first.
TEST_F(ReleaseStatements, OffAndVerifyWhenPresentKeepTodaysReleasesWorking) {
  fs::remove(channel() / "2.0.0" / "statement.json");
  fs::remove(channel() / "2.0.0" / "statement.sig");
  for (const std::optional<std::string>& mode : {std::optional<std::string>(), std::optional<std::string>("verify")}) {
    SCOPED_TRACE(mode.value_or("(absent)"));
    f.destroyPlugin();
    // Wiped for each mode, so the second one has to take 2.0.0 itself and can't pass by finding it
    // installed by the first.
    for (const std::string& key : f.defaults.keys()) f.defaults.remove(key);
    launch(mode);
    EXPECT_EQ(currentVersion(), "2.0.0");
  }

  std::string log;
  ASSERT_EQ(run(bundleTool() + " statement " + (channel() / "2.0.0").string() + " --key " +
                    signed_->privateKey("foreign") + " --app-id " + kAppId + " --channel production",
                &log),
            0)
      << log;
  f.destroyPlugin();
  for (const std::string& key : f.defaults.keys()) f.defaults.remove(key);
  launch("verify");
  EXPECT_EQ(currentVersion(), "1.2.3") << "a statement that is present is checked";
  f.destroyPlugin();
  // publicKey remains the owner's and statementKeys adds the foreign one. The launch before
  // refused this same statement, so the added key (with the stricter mode) is what changes between
  // the two.
  launch("required", Json{{"statementKeys", Json::array({signed_->publicKey("foreign")})}});
  EXPECT_EQ(currentVersion(), "2.0.0") << "the rotated key is known";
}

TEST_F(ReleaseStatements, TheToolsStatementVerifiesWithPlainOpenssl) {
  const fs::path release = channel() / "2.0.0";
  std::string out;
  EXPECT_EQ(run("openssl dgst -sha256 -verify " + (signed_->dir / "keys" / "owner.public.pem").string() +
                    " -signature " + (release / "statement.sig").string() + " " + (release / "statement.json").string(),
                &out),
            0)
      << out;
  // The exact comparison also covers standard error, so a warning from openssl would fail it.
  EXPECT_EQ(out, "Verified OK\n");
  out.clear();
  EXPECT_EQ(run(bundleTool() + " verify --public-key " + (signed_->dir / "keys" / "owner.public.pem").string() +
                    " --release " + release.string(),
                &out),
            0)
      << out;
  EXPECT_NE(out.find("statement: app org.lumorel.statements, channel production, version 2.0.0, sequence 2"),
            std::string::npos)
      << out;
  // A flipped byte fails both.
  std::string text = readFile(release / "statement.json");
  // Changes one digit and keeps the length, so the file is still valid JSON and only the signature
  // check can notice.
  text.replace(text.find("2.0.0"), 5, "2.0.1");
  test::writeServerFile(release / "statement.json", text);
  out.clear();
  EXPECT_NE(run("openssl dgst -sha256 -verify " + (signed_->dir / "keys" / "owner.public.pem").string() +
                    " -signature " + (release / "statement.sig").string() + " " + (release / "statement.json").string(),
                &out),
            0);
  out.clear();
  // Expects exactly 1, the tool's own failure code. A shell that couldn't find the program would
  // return 127, which a plain non-zero check would accept.
  EXPECT_EQ(run(bundleTool() + " verify --public-key " + (signed_->dir / "keys" / "owner.public.pem").string() +
                    " --release " + release.string(),
                &out),
            1)
      << out;
}

}  // namespace
}  // namespace lumorel
