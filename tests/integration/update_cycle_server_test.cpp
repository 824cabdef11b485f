// The automatic update cycle through the real engine (libcurl, libzip, real disk) against
// lumorel-server on 127.0.0.1, with releases signed by lumorel-bundle. The plug-in runs on the manual
// clock and dispatcher: work queued on the main queue (download progress events) runs after the
// background check that queued it, so progress events are checked apart from the closing sequence.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "platform/crypto.h"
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

// Returns the exit code of the command, which the shell splits into words, so the paths the
// callers join in must hold no spaces. WEXITSTATUS means something only when the shell ended
// normally. Text is appended to `output`, so a caller that wants one command's text alone clears
// the string first.
int run(const std::string& command, std::string* output) {
  // Standard error is merged into the pipe because the callers print `output` when the exit code
  // is not 0.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  return WEXITSTATUS(pclose(pipe));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string tool(const std::string& name) {
  return std::string(LUMOREL_BINARY_DIR) + "/" + name;
}

// Two signed releases (2.0.0 and 3.0.0) and the key pair, made once for the whole suite.
struct PackedReleases {
  // The key pair comes first because each `pack` signs with its private half. A constructor
  // returns no value, so ASSERT macros cannot be used here: a failed step is reported and the next
  // ones still run.
  PackedReleases() {
    fs::create_directories(dir / "packed");
    std::string out;
    EXPECT_EQ(run(tool("tools/lumorel-bundle") + " keygen -o " + (dir / "keys").string(), &out), 0) << out;
    for (const char* version : {"2.0.0", "3.0.0"}) {
      // The version goes into both web files, so the two archives differ in content and so do
      // their digests. Tests rely on that when they use the checksum of 3.0.0 as a wrong one for
      // 2.0.0.
      const fs::path dist = dir / (std::string("dist-") + version);
      test::writeServerFile(dist / "index.html",
                            std::string("<!doctype html><title>") + version + "</title>");
      test::writeServerFile(dist / "js" / "app.js", std::string("console.log('") + version + "');");
      // run() appends, so without this the failure text would also hold the output of the commands
      // before.
      out.clear();
      EXPECT_EQ(run(tool("tools/lumorel-bundle") + " pack " + dist.string() + " --version " + version +
                        " --key " + (dir / "keys" / "lumorel.private.pem").string() + " -o " +
                        (dir / "packed" / version).string(),
                    &out),
                0)
          << out;
    }
  }
  // Reads the packed original, not the copy a test serves, so what editRelease() changes is never
  // seen here.
  Json release(const std::string& version) const {
    return Json::parse(readFile(dir / "packed" / version / "release.json"));
  }
  std::string publicKey() const { return readFile(dir / "keys" / "lumorel.public.pem"); }

  TempDir dir{"lumorel-cycle-releases"};
};

// The events the closing of a check sends, in the order they were sent.
const std::set<std::string> kClosingEvents = {"set",
                                              "noNeedUpdate",
                                              "updateAvailable",
                                              "downloadFailed",
                                              "updateCheckResult",
                                              "breakingAvailable",
                                              "majorAvailable",
                                              "appReady"};

// Each test gets its own release folder, server database and plug-in, and shares only the packed
// releases. The order of calls is: edit or publish releases, startServer(), then launch(), which
// needs the server's address for the configuration. After that a test either calls confirm() or
// moves the clock before it looks for "appReady".
class UpdateCycleServer : public ::testing::Test {
 protected:
  // Packing starts three external processes, so it is done once before the first test and its
  // result is only read and copied from then on.
  static void SetUpTestSuite() { packed = new PackedReleases(); }
  static void TearDownTestSuite() {
    delete packed;
    packed = nullptr;
  }

  // The engine's HTTP client and zip reader are put in place before any load. "releases" is
  // created by hand because fs::copy makes the target folder "production" but not the parent it
  // lies in. The copy lets a test change releases without the next test seeing it.
  UpdateCycleServer() {
    f.httpClient = &http;
    f.zipReader = &reader;
    fs::create_directories(dir / "releases");
    fs::copy(packed->dir / "packed", dir / "releases" / "production", fs::copy_options::recursive);
    publish("2.0.0");
  }
  // Members are destroyed in reverse order, so `http` and `reader` go before `f`, which holds
  // their addresses. Destroying the plug-in in the body ends its use of them while both still
  // exist.
  ~UpdateCycleServer() override { f.destroyPlugin(); }

  // Makes `version` the channel's current release.
  void publish(const std::string& version) {
    // May be called while the server is running: AtInstallIsDirectOnceAfterANativeUpdate switches
    // from 2.0.0 to 3.0.0 between two checks.
    test::writeServerFile(dir / "releases" / "production" / "CURRENT", version);
  }
  // Rewrites the served release.json and signs nothing again. A changed `checksum` therefore
  // reaches the device exactly as the test put it there.
  void editRelease(const std::string& version, const std::function<void(Json&)>& edit) {
    const fs::path file = dir / "releases" / "production" / version / "release.json";
    Json release = Json::parse(readFile(file));
    edit(release);
    test::writeServerFile(file, release.dump());
  }
  void startServer(const std::vector<std::string>& knobs = {}) {
    server = std::make_unique<test::TestServerProcess>((dir / "releases").string(),
                                                       (dir / "server.sqlite").string(), knobs);
  }
  // Reads the address of the running server, so startServer() must have been called before.
  Json config(const std::string& mode) {
    return Json{{"autoUpdate", mode},
                {"updateUrl", server->baseUrl() + "/updates"},
                {"statsUrl", ""},
                {"publicKey", packed->publicKey()},
                {"autoDeletePrevious", false}};
  }
  // Loads the plug-in (its load runs the first foreground check) and runs the check to its end.
  LumorelPlugin& launch(const std::string& mode) {
    f.load(config(mode));
    settle();
    return f.plugin();
  }
  // Runs queued work, with the start-up clean-up finished first (downloads wait for it).
  void settle() {
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
  }
  // The web application confirms the running bundle; the pending "appReady" goes out.
  void confirm() {
    EXPECT_TRUE(f.call("notifyAppReady")->wasResolved());
    f.dispatcher.runUntilIdle();
  }
  // Keeps the order of sending but drops names outside kClosingEvents, "download" and
  // "downloadComplete" among them, so exact comparisons do not depend on how many progress steps a
  // download reports. A new closing event has to be added to the set, or these tests will not
  // notice it.
  std::vector<std::string> closingEvents() const {
    std::vector<std::string> names;
    for (const auto& e : f.host.events())
      if (kClosingEvents.count(e.name)) names.push_back(e.name);
    return names;
  }
  // Gives a readable text when the event is missing, so the comparison fails with a message and no
  // empty optional is dereferenced.
  std::string appReadyStatus() const {
    auto e = f.host.lastEvent("appReady");
    return e ? e->data["status"].get<std::string>() : "(no appReady)";
  }
  // The version is part of the match because one failure can send statistics under two versions:
  // after a checksum mismatch "checksum_fail" carries the refused 2.0.0, while "download_fail"
  // carries 1.2.3, the version still running.
  bool statSent(const std::string& action, const std::string& version) const {
    for (const auto& s : f.stats->sentNamed(action))
      if (s.versionName == version) return true;
    return false;
  }
  std::string currentVersion() { return f.engine().getCurrentBundle().getVersionName(); }
  // Despite the key's name the stored value is a bundle id, which getBundleInfo() turns into a
  // version. An absent key and an empty value both read as "nothing scheduled".
  std::string nextVersionKey() { return f.defaults.string("nextVersion").value_or(""); }

  static PackedReleases* packed;
  TempDir dir{"lumorel-cycle"};
  PluginFixture f;
  CurlHttpClient http;
  LibzipZipReader reader;
  std::unique_ptr<test::TestServerProcess> server;
};

PackedReleases* UpdateCycleServer::packed = nullptr;

TEST_F(UpdateCycleServer, EachModeEndsTheFirstCheckAsItsTableSays) {
  struct Case {
    std::string mode;
    std::vector<std::string> closing;  // before "appReady"
    std::string appReady;
    std::string currentAfter;
    // Whether "nextVersion" holds a bundle id after the check. It is true only for "atBackground";
    // "onlyDownload" also downloads 2.0.0 but leaves the installation to the application.
    bool nextScheduled;
    // Compared only when "updateAvailable" was sent, so the value has no effect in the rows of the
    // direct modes and of "off".
    bool retainedUpdateAvailable;
  };
  const Case cases[] = {
      {"always", {"set", "noNeedUpdate"}, "update installed", "2.0.0", false, false},
      {"onLaunch", {"set", "noNeedUpdate"}, "update installed", "2.0.0", false, false},
      // The first launch of an install counts as a fresh install.
      {"atInstall", {"set", "noNeedUpdate"}, "update installed", "2.0.0", false, false},
      {"atBackground",
       {"updateAvailable", "noNeedUpdate"},
       "update downloaded, will install next background",
       "1.2.3",
       true,
       false},
      {"onlyDownload",
       {"updateAvailable"},
       "update downloaded, autoUpdate onlyDownload",
       "1.2.3",
       false,
       true},
      {"off", {}, "disabled", "1.2.3", false, false},
  };
  // One server answers all the modes. Only the device is set back between rounds.
  startServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Makes the device a new install for each mode. The plug-in goes first so that it cannot write
    // to the defaults or the library while they are emptied; the folders are made again because
    // remove_all took the library itself away. A "nextVersion" or a 2.0.0 left from the round
    // before would change the outcome of the next one.
    f.destroyPlugin();
    for (const std::string& key : f.defaults.keys()) f.defaults.remove(key);
    f.host.clearEvents();
    fs::remove_all(f.container.library());
    EXPECT_TRUE(f.container.createFolders().ok());

    launch(c.mode);
    confirm();
    std::vector<std::string> expected = c.closing;
    expected.push_back("appReady");
    EXPECT_EQ(closingEvents(), expected);
    EXPECT_EQ(appReadyStatus(), c.appReady);
    EXPECT_TRUE(f.host.lastEvent("appReady")->retained);
    EXPECT_EQ(currentVersion(), c.currentAfter);
    EXPECT_EQ(!nextVersionKey().empty(), c.nextScheduled);
    if (auto available = f.host.lastEvent("updateAvailable")) {
      EXPECT_EQ(available->retained, c.retainedUpdateAvailable);
      EXPECT_EQ(available->data["bundle"]["version"], "2.0.0");
    }
    if (c.mode == "off") {
      EXPECT_TRUE(f.logged(LogLevel::info, "Auto update is disabled"));
      EXPECT_TRUE(f.host.eventsNamed("download").empty());
      // Nothing was downloaded in this mode, so the download checks below would fail.
      continue;
    }
    // The progress of the one download, ending at 100 with its completion, all before "appReady".
    auto events = f.host.events();
    auto downloads = f.host.eventsNamed("download");
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.back().data["percent"], 100);
    EXPECT_EQ(f.host.eventsNamed("downloadComplete").size(), 1u);
    // Both searches run over the same vector, so the iterators compare by position. A missing
    // "downloadComplete" gives the end iterator and fails the check; a missing "appReady" was
    // already caught by the comparison of closing events.
    EXPECT_LT(
        std::find_if(events.begin(), events.end(), [](auto& e) { return e.name == "downloadComplete"; }),
        std::find_if(events.begin(), events.end(), [](auto& e) { return e.name == "appReady"; }));
    EXPECT_TRUE(statSent("download_complete", "2.0.0"));
    // The last step is counted as "download_complete" alone, not a second time as a percentage.
    EXPECT_TRUE(f.stats->sentNamed("download_100").empty());
    // The check must have ended its background task and lowered the in-progress flag.
    EXPECT_EQ(f.host.activeBackgroundTaskCount(), 0);
    EXPECT_FALSE(f.plugin().downloadState().inProgressFlag());
    // In the direct modes the bundle is already running when the check closes, so "noNeedUpdate"
    // names 2.0.0 and not the version the app started with.
    if (c.currentAfter == "2.0.0") {
      EXPECT_TRUE(f.host.lastEvent("set")->retained);
      EXPECT_EQ(f.host.lastEvent("noNeedUpdate")->data["bundle"]["version"], "2.0.0");
    }
  }
}

TEST_F(UpdateCycleServer, AtBackgroundInstallsTheScheduledBundleWhenTheAppLeaves) {
  startServer();
  launch("atBackground");
  // Taken before the move to the background because the installation clears the key. The id is
  // needed afterwards to show that the installed bundle is the scheduled one.
  const std::string nextId = nextVersionKey();
  ASSERT_FALSE(nextId.empty());
  f.host.clearEvents();

  f.host.post(AppEvent::DidEnterBackground);
  f.dispatcher.runUntilIdle();
  EXPECT_EQ(currentVersion(), "2.0.0");
  auto set = f.host.lastEvent("set");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->retained);
  EXPECT_EQ(set->data["bundle"]["id"], nextId);
  EXPECT_EQ(nextVersionKey(), "");
  EXPECT_TRUE(f.logged(LogLevel::info, "Updated to bundle: " + f.engine().getBundleInfo(nextId).toString()));
  // The statistic names 1.2.3, the version that was running when the app left, although 2.0.0 is
  // current by now.
  EXPECT_TRUE(statSent("app_moved_to_background", "1.2.3"));
}

TEST_F(UpdateCycleServer, OnLaunchIsDirectOncePerLaunchEvenWhenTheFirstCheckFailed) {
  startServer({"--fail", "1"});
  launch("onLaunch");
  // The first check of the launch met a 503: it used the launch's direct chance anyway.
  EXPECT_EQ((std::vector<std::string>{"updateCheckResult", "downloadFailed", "noNeedUpdate"}),
            closingEvents());
  EXPECT_TRUE(f.plugin().directUpdatePolicy().onLaunchDirectUpdateUsed());
  EXPECT_TRUE(statSent("download_fail", "1.2.3"));
  confirm();
  EXPECT_EQ(appReadyStatus(), "Service unavailable");

  // The second check of the same launch succeeds, but the direct chance is spent: the sequence has
  // "updateAvailable" where a direct update has "set", and 2.0.0 is only scheduled.
  f.host.clearEvents();
  f.host.post(AppEvent::WillEnterForeground);
  settle();
  confirm();
  EXPECT_EQ((std::vector<std::string>{"updateAvailable", "noNeedUpdate", "appReady"}), closingEvents());
  EXPECT_EQ(appReadyStatus(), "update downloaded, will install next background");
  EXPECT_EQ(currentVersion(), "1.2.3");
  EXPECT_FALSE(nextVersionKey().empty());

  // The next launch has a fresh chance: the bundle already on disk is applied at once.
  f.destroyPlugin();
  // Only the recorded events are cleared. The defaults and the library stay, as they do when an
  // app restarts, so the new plug-in finds 2.0.0 from the check before.
  f.host.clearEvents();
  launch("onLaunch");
  confirm();
  EXPECT_EQ((std::vector<std::string>{"set", "noNeedUpdate", "appReady"}), closingEvents());
  EXPECT_EQ(currentVersion(), "2.0.0");
  // The events were cleared before this launch, so an empty list shows that the stored bundle was
  // used and not fetched again.
  EXPECT_TRUE(f.host.eventsNamed("download").empty());
}

TEST_F(UpdateCycleServer, AtInstallIsDirectOnceAfterANativeUpdate) {
  startServer();
  // Set before the load, where the stored build is compared: 41 against 42 makes this launch the
  // first one after a native update.
  f.defaults.set("LatestNativeBuildVersion", std::string("41"));  // this build is 42
  launch("atInstall");
  confirm();
  EXPECT_EQ((std::vector<std::string>{"set", "noNeedUpdate", "appReady"}), closingEvents());
  EXPECT_EQ(currentVersion(), "2.0.0");

  // A later check of the same build schedules.
  publish("3.0.0");
  f.host.clearEvents();
  f.host.post(AppEvent::WillEnterForeground);
  settle();
  // confirm() is not called after this check, so the clock is moved 10 s before "appReady" is
  // expected.
  f.dispatcher.advance(Millis(10000));
  EXPECT_EQ((std::vector<std::string>{"updateAvailable", "noNeedUpdate", "appReady"}), closingEvents());
  EXPECT_EQ(currentVersion(), "2.0.0");
  EXPECT_EQ(f.engine().getBundleInfo(nextVersionKey()).getVersionName(), "3.0.0");
}

TEST_F(UpdateCycleServer, AStoredDelayConditionTurnsADirectUpdateIntoAWaitingOne) {
  startServer();
  // A native version this build never reaches: the condition outlives the start and every move.
  f.defaults.set("DELAY_CONDITION_PREFERENCES_OVELO", std::string(R"([{"kind": "nativeVersion", "value": "99.0.0"}])"));
  launch("always");
  confirm();
  // Neither "set" nor "updateAvailable" is sent. The download itself took place, which the version
  // 2.0.0 in "noNeedUpdate" shows, while 1.2.3 keeps running.
  EXPECT_EQ((std::vector<std::string>{"noNeedUpdate", "appReady"}), closingEvents());
  EXPECT_EQ(appReadyStatus(), "Update delayed until delay conditions met");
  EXPECT_EQ(f.host.lastEvent("noNeedUpdate")->data["bundle"]["version"], "2.0.0");
  EXPECT_EQ(currentVersion(), "1.2.3");

  // Nor does the move to the background install anything while the condition is stored.
  f.clearLines();
  f.host.post(AppEvent::DidEnterBackground);
  f.dispatcher.runUntilIdle();
  EXPECT_TRUE(f.logged(LogLevel::info, "Update delayed until delay conditions met"));
  EXPECT_EQ(currentVersion(), "1.2.3");
}

TEST_F(UpdateCycleServer, ARemoteServerUrlDisablesChecks) {
  startServer();
  // Has to be set before launch(), whose load runs the first check.
  f.host.setConfiguredServerUrl("http://192.168.1.20:5173");
  launch("always");
  EXPECT_TRUE(f.logged(LogLevel::warn, "AutoUpdate is automatic disabled when serverUrl is set."));
  EXPECT_TRUE(f.logged(LogLevel::info, "Auto update is disabled"));
  EXPECT_FALSE(f.logged(LogLevel::info, "Check for update via " + server->baseUrl() + "/updates"));
  EXPECT_TRUE(statSent("blocked_by_server_url", "1.2.3"));
  f.dispatcher.advance(Millis(10000));
  EXPECT_EQ((std::vector<std::string>{"appReady"}), closingEvents());
  EXPECT_EQ(appReadyStatus(), "disabled");

  auto enabled = f.call("isAutoUpdateEnabled");
  auto available = f.call("isAutoUpdateAvailable");
  EXPECT_EQ(enabled->result(), (Json{{"enabled", false}}));
  EXPECT_EQ(available->result(), (Json{{"available", false}}));
}

TEST_F(UpdateCycleServer, AMajorUpdateRefusalAnnouncesTheBreakingVersionBeforeEnding) {
  // The fields under "answer" reach the plug-in as the server's reply to the update check, which
  // the "updateCheckResult" data below repeats.
  editRelease("2.0.0", [](Json& r) {
    r["answer"] = Json{{"version", "3.0.0"},
                       {"error", "disable_auto_update_to_major"},
                       {"kind", "blocked"},
                       {"message", "Major update needs a new app build"}};
  });
  startServer();
  launch("atBackground");
  f.dispatcher.advance(Millis(10000));
  EXPECT_EQ((std::vector<std::string>{"updateCheckResult", "breakingAvailable", "majorAvailable",
                                      "noNeedUpdate", "appReady"}),
            closingEvents());
  EXPECT_EQ(f.host.lastEvent("breakingAvailable")->data, (Json{{"version", "3.0.0"}}));
  EXPECT_EQ(f.host.lastEvent("majorAvailable")->data, (Json{{"version", "3.0.0"}}));
  auto result = f.host.lastEvent("updateCheckResult")->data;
  EXPECT_EQ(result["kind"], "blocked");
  EXPECT_EQ(result["error"], "disable_auto_update_to_major");
  EXPECT_EQ(result["message"], "Major update needs a new app build");
  // The refusal arrives in a successful HTTP response, so the plug-in has to recognise it from the
  // body and not from the status.
  EXPECT_EQ(result["statusCode"], 200);
  EXPECT_EQ(appReadyStatus(), "Major update needs a new app build");
  EXPECT_TRUE(f.logged(LogLevel::info, "Update check blocked with error: disable_auto_update_to_major"));
  // A refusal is not a failure: no "downloadFailed" and no "download_fail".
  EXPECT_TRUE(f.stats->sentNamed("download_fail").empty());
}

TEST_F(UpdateCycleServer, AChecksumMismatchDeletesTheDownloadedBundle) {
  // A valid signature, but over the digest of another archive.
  const std::string otherChecksum = packed->release("3.0.0")["checksum"];
  // The archive keeps its bytes and only the checksum changes, so the download itself succeeds and
  // the refusal must come from the comparison after it.
  editRelease("2.0.0", [&](Json& r) { r["checksum"] = otherChecksum; });
  startServer();
  launch("always");
  f.dispatcher.advance(Millis(10000));
  EXPECT_EQ((std::vector<std::string>{"downloadFailed", "noNeedUpdate", "appReady"}), closingEvents());
  EXPECT_EQ(f.host.lastEvent("downloadFailed")->data, (Json{{"version", "2.0.0"}}));
  EXPECT_EQ(appReadyStatus(), "Error checksum");
  EXPECT_TRUE(statSent("checksum_fail", "2.0.0"));
  EXPECT_TRUE(statSent("download_fail", "1.2.3"));
  EXPECT_EQ(currentVersion(), "1.2.3");
  // Refused before unpacking, and neither folder nor record of the bad bundle is left.
  for (const auto& e : f.host.events()) {
    if (e.name == "download") {
      EXPECT_LT(e.data["percent"].get<int>(), 75);
    }
  }
  EXPECT_FALSE(f.engine().getBundleInfoByVersionName("2.0.0"));
  EXPECT_TRUE(f.engine().list(true).empty());
}

TEST_F(UpdateCycleServer, TheCycleAndJavaScriptDownloadShareOneAcceptanceRule) {
  // Without a key: a plain digest in upper case is the same digest.
  std::string upper = packed->release("2.0.0")["archive"]["sha256"];
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  editRelease("2.0.0", [&](Json& r) { r["checksum"] = upper; });
  startServer();
  Json plain = config("onlyDownload");
  // launch() would put the key back through config(), so this test loads the plug-in itself.
  plain.erase("publicKey");
  f.load(plain);
  settle();
  f.dispatcher.advance(Millis(10000));
  EXPECT_EQ(appReadyStatus(), "update downloaded, autoUpdate onlyDownload");
  const std::string url = server->baseUrl() + "/files/production/2.0.0/bundle.zip";
  // The same archive and the same upper-case digest go through the JavaScript call, under 2.0.1
  // because 2.0.0 is already stored by the cycle.
  auto call = f.call("download", Json{{"url", url}, {"version", "2.0.1"}, {"checksum", upper}});
  settle();
  EXPECT_TRUE(call->wasResolved()) << call->rejectMessage().value_or("");
}

TEST_F(UpdateCycleServer, TheCycleRequiresAChecksumWhenAKeyIsConfigured) {
  editRelease("2.0.0", [&](Json& r) { r.erase("checksum"); });
  startServer();
  launch("onlyDownload");
  f.dispatcher.advance(Millis(10000));
  EXPECT_EQ(appReadyStatus(), "Error checksum");
  EXPECT_TRUE(statSent("checksum_required", "2.0.0"));
  EXPECT_TRUE(f.logged(LogLevel::error, "Public key present but no checksum provided"));
  // Nothing was unpacked: no progress past the download itself.
  for (const auto& e : f.host.events()) {
    if (e.name == "download") {
      EXPECT_LT(e.data["percent"].get<int>(), 75);
    }
  }
  EXPECT_TRUE(f.engine().list(true).empty());
}

// The automatic cycle with the owner's key never takes a manifest the release does not sign: here
// 2.0.0 lists a planted index.html (its plain hash matches the planted bytes), with the given signature.
void plantManifest(const fs::path& releaseFolder, Json& release, const std::optional<std::string>& signature) {
  const std::string evil = "<script>evil()</script>";
  // The hash is made from the planted bytes, so a check of file hashes alone would pass. Only the
  // manifest's signature can tell this file from one the owner released.
  const auto digest = crypto::sha256(evil.data(), evil.size());
  test::writeServerFile(releaseFolder / "files" / "evil.html", evil);
  release["manifest"] = Json::array({Json{{"file_name", "index.html"},
                                          {"file_hash", crypto_encoding::hexEncode(digest.data(), digest.size())},
                                          {"path", "files/evil.html"}}});
  // Without a signature the field is left out altogether, which is the unsigned case; an empty
  // value would be a different input.
  if (signature) release["manifest_signature"] = *signature;
}

TEST_F(UpdateCycleServer, WithAKeyAnUnsignedManifestReleaseComesFromItsSignedArchive) {
  // The manifest is planted beside an untouched, signed archive, so the plug-in still has
  // something it can accept.
  editRelease("2.0.0", [&](Json& r) { plantManifest(dir / "releases" / "production" / "2.0.0", r, std::nullopt); });
  startServer();
  launch("onlyDownload");
  f.dispatcher.advance(Millis(10000));
  EXPECT_TRUE(f.logged(LogLevel::warn, "Manifest is not signed, downloading the archive instead"));
  const std::vector<BundleInfo> stored = f.engine().list(true);
  ASSERT_EQ(stored.size(), 1u);
  // The folder is named after the bundle id, not the version. The text is the one PackedReleases
  // wrote for 2.0.0, which proves that the archive was unpacked and the planted page was not used.
  EXPECT_EQ(readFile(f.container.library() / "ZoDevoz" / "bundles" / stored[0].getId() / "index.html"),
            "<!doctype html><title>2.0.0</title>");
}

TEST_F(UpdateCycleServer, WithAKeyAManifestSignatureOfSomethingElseIsRefused) {
  // A well-formed signature by the owner, over the digest of another archive: it names no manifest.
  const std::string otherSignature = packed->release("3.0.0")["checksum"];
  editRelease("2.0.0", [&](Json& r) { plantManifest(dir / "releases" / "production" / "2.0.0", r, otherSignature); });
  startServer();
  launch("onlyDownload");
  f.dispatcher.advance(Millis(10000));
  EXPECT_TRUE(f.logged(LogLevel::error, "Manifest signature does not match the manifest, refused"));
  EXPECT_EQ(appReadyStatus(), "Error checksum");
  EXPECT_TRUE(statSent("checksum_fail", "2.0.0"));
  EXPECT_TRUE(f.engine().list(true).empty());
}

TEST_F(UpdateCycleServer, TriggerUpdateCheckRunsInModeOffAndRefusesASecondWhileRunning) {
  startServer();
  launch("off");
  confirm();
  EXPECT_EQ(appReadyStatus(), "disabled");
  f.host.clearEvents();
  // Both calls are made before the dispatcher runs. The first check is therefore still waiting
  // when the second call arrives, and the second is turned away without being queued.
  auto first = f.call("triggerUpdateCheck");
  auto second = f.call("triggerUpdateCheck");
  EXPECT_EQ(first->result(), (Json{{"status", "queued"}, {"queued", true}}));
  EXPECT_EQ(second->result(), (Json{{"status", "already_running"}, {"queued", false}}));
  settle();
  confirm();
  // "off" downloads and announces (retained), and never schedules.
  EXPECT_EQ((std::vector<std::string>{"updateAvailable", "appReady"}), closingEvents());
  EXPECT_TRUE(f.host.lastEvent("updateAvailable")->retained);
  EXPECT_EQ(nextVersionKey(), "");
  // Once the first check has ended, a new request is accepted again, so the running state does not
  // outlive its check.
  EXPECT_EQ(f.call("triggerUpdateCheck")->result()->at("status"), "queued");
}

TEST_F(UpdateCycleServer, JavaScriptDownloadVerifiesTheChecksumAndDeletesARefusedBundle) {
  startServer();
  launch("off");
  f.host.clearEvents();
  const Json release = packed->release("2.0.0");
  const std::string url = server->baseUrl() + "/files/production/2.0.0/bundle.zip";

  auto good = f.call("download", Json{{"url", url}, {"version", "2.0.0"}, {"checksum", release["checksum"]}});
  settle();
  ASSERT_TRUE(good->wasResolved()) << good->rejectMessage().value_or("");
  EXPECT_EQ((*good->result())["version"], "2.0.0");
  EXPECT_EQ((*good->result())["status"], "pending");
  // The event carries the same bundle object as the resolved call, so listeners and the caller see
  // one description.
  EXPECT_EQ(f.host.lastEvent("updateAvailable")->data["bundle"], *good->result());
  // A download from JavaScript only stores the bundle: nothing is scheduled and 1.2.3 keeps
  // running.
  EXPECT_EQ(nextVersionKey(), "");
  EXPECT_EQ(currentVersion(), "1.2.3");
  EXPECT_EQ(f.host.savedCalls().size(), 0u);

  struct Case {
    const char* name;
    std::string checksum;
    std::string action;
    std::string logLine;
  };
  const Case refusals[] = {
      {"no checksum with a public key", "", "checksum_required",
       "Public key present but no checksum provided"},
      {"another archive's checksum", packed->release("3.0.0")["checksum"], "checksum_fail", ""},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    // The accepted 2.0.0 is still stored, so the list is compared with its earlier size and not
    // with zero.
    auto before = f.engine().list(true).size();
    auto call = f.call("download", Json{{"url", url}, {"version", "2.0.1"}, {"checksum", c.checksum}});
    settle();
    // Both refusals reject with the same message, so it is the statistic in `action` that tells a
    // missing checksum from a wrong one.
    EXPECT_EQ(call->rejectMessage(), "Failed to download from: " + url + " - Checksum failed");
    EXPECT_TRUE(statSent(c.action, "2.0.1"));
    EXPECT_TRUE(statSent("download_fail", ""));
    EXPECT_EQ(f.host.lastEvent("downloadFailed")->data, (Json{{"version", "2.0.1"}}));
    EXPECT_EQ(f.engine().list(true).size(), before);  // the refused bundle's record is gone
    if (!c.logLine.empty()) {
      EXPECT_TRUE(f.logged(LogLevel::error, c.logLine));
    }
  }
}

}  // namespace
}  // namespace lumorel
