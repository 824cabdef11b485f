// Download progress as events and statistics, and the JavaScript download's refusals before any
// transfer. Transfers and checksum verification run against lumorel-server in the integration suite.
#include <gtest/gtest.h>

#include <algorithm>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/crypto/manifest_binding.h"
#include "crypto_test_fixtures.h"
#include "platform/linux/libzip_zip_reader.h"
#include "support/plugin_fixture.h"
#include "support/fixtures/zips/zip_fixtures.h"

namespace lumorel::testing {
namespace {

// Exercises downloads from two sides: progress handed over by the engine, which has to become host
// events and statistics, and JavaScript calls, which are refused, answered from a stored bundle,
// built from a manifest or sent on to the archive. SetUp loads the plug-in with automatic updates
// off, ends the start-up clean-up, drains the dispatcher and only then clears the events, so a
// test sees just its own. A call's queued work waits for runUntilIdle: checks of a call in flight
// stand before it, checks of the outcome after it.
class PluginDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.load({{"autoUpdate", false}, {"statsUrl", ""}});
    f.finishCleanup();
    f.dispatcher.runUntilIdle();
    f.host.clearEvents();
  }
  PluginFixture f;
};

TEST_F(PluginDownloadTest, ProgressReportsBecomeEventsAndTenthPercentStatistics) {
  // notifyDownload gets only the id, so the bundle must be on record first: the event carries its
  // full JSON and the statistic its version name.
  const BundleInfo bundle = f.installBundle("Prog000001", "2.0.0");
  struct Case {
    int percent;
    // Left false, a percentage between the tens sends no statistic: 40 gives download_40 but 45
    // gives none. Set true, 45 gives download_45. The flag makes no difference at 100, which gives
    // download_complete either way.
    bool ignoreMultipleOfTen;
    std::vector<std::string> events;
    std::vector<std::string> stats;
  };
  const Case cases[] = {
      {40, false, {"download"}, {"download_40"}},
      {45, false, {"download"}, {}},
      {45, true, {"download"}, {"download_45"}},
      {0, false, {"download"}, {"download_0"}},
      {100, false, {"download", "downloadComplete"}, {"download_complete"}},
      {100, true, {"download", "downloadComplete"}, {"download_complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + (c.ignoreMultipleOfTen ? " every percent" : ""));
    f.host.clearEvents();
    // The recorded statistics pile up over the cases, so this size marks where the current case's
    // begin. The slice from here on must be empty for 45 without the flag.
    const size_t statsBefore = f.stats->sent().size();
    // The engine hands progress over through its hook, on the main queue.
    f.engine().notifyDownload("Prog000001", c.percent, c.ignoreMultipleOfTen);
    f.dispatcher.runUntilIdle();
    std::vector<std::string> names;
    for (const auto& e : f.host.events()) names.push_back(e.name);
    EXPECT_EQ(names, c.events);
    auto sent = f.stats->sent();
    std::vector<std::string> actions;
    for (size_t i = statsBefore; i < sent.size(); ++i) {
      actions.push_back(sent[i].action);
      EXPECT_EQ(sent[i].versionName, "2.0.0");
    }
    EXPECT_EQ(actions, c.stats);
    auto download = f.host.lastEvent("download");
    ASSERT_TRUE(download);
    // At 100 the plain progress event still goes out, ahead of downloadComplete, so this check
    // holds for every case.
    EXPECT_EQ(download->data, (Json{{"percent", c.percent}, {"bundle", bundle.toJSON()}}));
    EXPECT_FALSE(download->retained);
  }
}

TEST_F(PluginDownloadTest, JavaScriptDownloadRefusesMissingOptionsAndManifests) {
  struct Case {
    Json options;
    std::string message;
  };
  // The two manifest cases fail for different reasons, an array whose element is no entry and a
  // value that is no array, yet share one text. An empty array is not such a failure: a later test
  // passes one and gets an answer.
  const Case cases[] = {
      {Json{{"version", "2.0.0"}}, "Download called without url"},
      {Json{{"url", "https://cdn.example.test/b.zip"}}, "Download called without version"},
      {Json{{"url", "https://cdn.example.test/b.zip"}, {"version", "2.0.0"}, {"manifest", Json::array({1})}},
       "Download called with a manifest that is not a list of entries"},
      {Json{{"url", "https://cdn.example.test/b.zip"}, {"version", "2.0.0"}, {"manifest", "index.html"}},
       "Download called with a manifest that is not a list of entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto call = f.call("download", c.options);
    // Checked without draining the dispatcher: these refusals settle the call before it returns.
    EXPECT_EQ(call->rejectMessage(), c.message);
    EXPECT_TRUE(f.logged(LogLevel::error, c.message));
  }
  EXPECT_EQ(f.host.saveCount(), 0);
  EXPECT_EQ(f.http.requestCount(), 0u);
}

TEST_F(PluginDownloadTest, JavaScriptDownloadOfAnUnusableUrlFailsOnMainWithItsTexts) {
  auto call = f.call("download", Json{{"url", "not a url"}, {"version", "2.0.0"}});
  // Unlike a missing option, an unusable URL is found only by the queued work, so the call is
  // still open here and the host keeps it until the answer.
  EXPECT_FALSE(call->isFinished());
  EXPECT_EQ(f.host.savedCalls().size(), 1u);
  // The labels have to be read before runUntilIdle, which empties the queues.
  const auto queued = f.dispatcher.readyQueueLabels();
  EXPECT_NE(std::find(queued.begin(), queued.end(), "global.utility"), queued.end());  // the transfer's work
  f.dispatcher.runUntilIdle();
  // The rejection puts " - " between the URL and the reason, while the log line below has just a
  // space, so the two texts are compared separately.
  EXPECT_EQ(call->rejectMessage(), "Failed to download from: not a url - Invalid download URL");
  EXPECT_TRUE(f.logged(LogLevel::error, "Failed to download from: not a url Invalid download URL"));
  EXPECT_EQ(f.host.lastEvent("downloadFailed")->data, (Json{{"version", "2.0.0"}}));
  // Fatal on purpose, because the next line indexes the first element.
  ASSERT_EQ(f.stats->sentNamed("download_fail").size(), 1u);
  EXPECT_EQ(f.stats->sentNamed("download_fail")[0].versionName, "");
  EXPECT_TRUE(f.host.savedCalls().empty());
  EXPECT_EQ(f.http.requestCount(), 0u);
}

TEST_F(PluginDownloadTest, JavaScriptDownloadWithAManifestBuildsTheBundleFromItsFiles) {
  const std::string page = "<h1>manifest</h1>";
  // Puts the manifest's only file into the builtin bundle, so its content is already on the device
  // and need not be fetched.
  lumorel::test::writeText(f.package.builtinBundleFolder() / "index.html", page);
  // The digest covers exactly the bytes written above. If page and file differed, the entry would
  // no longer match and the download would need a request.
  const auto digest = crypto::sha256(page.data(), page.size());
  const Json manifest = Json::array({Json{{"file_name", "index.html"},
                                          {"file_hash", crypto_encoding::hexEncode(digest.data(), digest.size())},
                                          {"download_url", "https://cdn.example.test/r/index.html"}}});

  // Confirms the premise of the download below: the one entry counts as reusable.
  auto missing = f.call("getMissingBundleFiles", Json{{"manifest", manifest}});
  f.dispatcher.runUntilIdle();
  ASSERT_TRUE(missing->result());
  EXPECT_EQ((*missing->result())["reusableCount"], 1);

  // A checksum is for an archive: a manifest's files are verified one by one instead.
  auto call = f.call("download", Json{{"url", "https://cdn.example.test/r/bundle.zip"}, {"version", "2.0.0"},
                                      {"checksum", "ab"}, {"manifest", manifest}});
  f.dispatcher.runUntilIdle();
  ASSERT_TRUE(call->result()) << call->rejectMessage().value_or("");
  EXPECT_EQ((*call->result())["version"], "2.0.0");
  EXPECT_EQ((*call->result())["status"], "pending");
  EXPECT_TRUE(f.host.lastEvent("updateAvailable"));
  EXPECT_EQ(f.http.requestCount(), 0u);
}

// With the owner's key configured a JavaScript manifest download needs the release's signature of it;
// without one the release's archive is taken, and a signature of another manifest is refused.
TEST_F(PluginDownloadTest, WithAPublicKeyAManifestDownloadNeedsItsSignature) {
  const test::TestRsaKey& key = test::sharedKey();
  LibzipZipReader reader;  // an archive download gets as far as its request (unanswered here)
  f.destroyPlugin();
  // The fixture keeps a pointer to this local while f itself outlives the test body, so
  // destroyPlugin at the end must be reached. Use EXPECT_ checks here: a failing ASSERT_ would
  // return early and skip it.
  f.zipReader = &reader;
  f.load({{"autoUpdate", false}, {"statsUrl", ""}, {"publicKey", key.publicPkcs1Pem()}});
  f.finishCleanup();
  f.dispatcher.runUntilIdle();
  const std::string page = "<h1>manifest</h1>";
  lumorel::test::writeText(f.package.builtinBundleFolder() / "index.html", page);
  const auto digest = crypto::sha256(page.data(), page.size());
  const std::vector<ManifestEntry> entries = {ManifestEntry{
      "index.html", crypto_encoding::hexEncode(digest.data(), digest.size()), "https://cdn.example.test/r/index.html"}};
  // The binding digest comes back as hex text. It is decoded to bytes, signed, and the signature
  // is hex-encoded again for the option. Both optionals are dereferenced unchecked, so pass only
  // entries that yield a digest.
  auto signatureOf = [&](const std::vector<ManifestEntry>& signedEntries) {
    return crypto_encoding::hexEncode(key.sign(*crypto_encoding::hexDecode(*manifestBindingDigest(signedEntries))));
  };
  // Same first entry plus one more file: its signature is well formed and made with the right key,
  // but covers a different digest.
  std::vector<ManifestEntry> other = entries;
  other.push_back(ManifestEntry{"evil.js", std::string(64, '0'), std::nullopt});
  const std::string archive = "https://cdn.example.test/r/bundle.zip";
  struct Case {
    // The first letter also ends the version (2.0.s, 2.0.u, 2.0.a). Keep the letters distinct, or
    // a case could be answered with the bundle an earlier one stored.
    const char* name;
    std::optional<std::string> signature;
    bool installed;
    bool archiveFetched;
    const char* logLine;
  };
  for (const Case& c : {Case{"signed", signatureOf(entries), true, false, "Manifest signature verified"},
                        Case{"unsigned", std::nullopt, false, true, "Manifest is not signed, downloading the archive instead"},
                        Case{"another manifest's", signatureOf(other), false, false,
                             "Manifest signature does not match the manifest, refused"}}) {
    // Requests and log lines are dropped for each case, otherwise the archive request of the
    // unsigned case would count against the one after it.
    f.http.clear();
    f.clearLines();
    // The archive's signed checksum is well formed; no archive is served, so taking it fails after the request.
    Json options = {{"url", archive},
                    {"version", std::string("2.0.") + c.name[0]},
                    {"checksum", signatureOf(other)},
                    {"manifest", manifestToJson(entries)}};
    if (c.signature) options["manifestSignature"] = *c.signature;
    auto call = f.call("download", options);
    f.dispatcher.runUntilIdle();
    EXPECT_EQ(call->result().has_value(), c.installed) << c.name;
    EXPECT_EQ(!f.http.requestsTo(archive).empty(), c.archiveFetched) << c.name << " " << call->rejectMessage().value_or("");
    // Each outcome has its own level: info when installed, warn when the archive is taken instead,
    // error when the manifest is refused.
    EXPECT_TRUE(f.logged(c.installed ? LogLevel::info : c.archiveFetched ? LogLevel::warn : LogLevel::error, c.logLine))
        << c.name;
  }
  f.destroyPlugin();  // before the reader goes
}

TEST_F(PluginDownloadTest, JavaScriptDownloadOfAVersionAlreadyStoredAnswersWithItInsteadOfASecondRecord) {
  const std::string archiveChecksum(64, 'a');
  BundleInfo stored = f.installBundle("Have000001", "2.0.0", BundleStatus::SUCCESS).setChecksum(archiveChecksum);
  // The checksum was set on the local BundleInfo, so it is saved under the id for the checksum
  // cases to have something to compare with.
  ASSERT_TRUE(f.engine().saveBundleInfo("Have000001", stored));
  f.installBundle("Fail000001", "2.1.0", BundleStatus::ERROR);
  const std::string url = "https://cdn.example.test/b.zip";
  const auto records = [&] { return f.engine().list(true).size(); };
  // Taken once, before the loop, so a case that may add a record has to stand after the reused
  // ones.
  const size_t before = records();
  struct Case {
    std::string name;
    Json options;
    bool reused;
  };
  // A stored bundle answers when the version matches and the checksum is absent or equal, ignoring
  // letter case: 64 times "A" matches the stored 64 times "a", 64 times "b" does not. A failed
  // bundle never answers for its version.
  const Case cases[] = {
      {"same version", Json{{"url", url}, {"version", "2.0.0"}}, true},
      {"same version and checksum", Json{{"url", url}, {"version", "2.0.0"}, {"checksum", std::string(64, 'A')}}, true},
      {"same version by manifest", Json{{"url", url}, {"version", "2.0.0"}, {"manifest", Json::array()}}, true},
      {"another build under the same version", Json{{"url", url}, {"version", "2.0.0"}, {"checksum", std::string(64, 'b')}},
       false},
      {"a version that failed", Json{{"url", url}, {"version", "2.1.0"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.host.clearEvents();
    const size_t requests = f.http.requestCount();
    auto call = f.call("download", c.options);
    f.dispatcher.runUntilIdle();
    if (c.reused) {
      EXPECT_EQ(call->result(), stored.toJSON());
      EXPECT_EQ(f.host.lastEvent("updateAvailable")->data, (Json{{"bundle", stored.toJSON()}}));
      EXPECT_EQ(f.http.requestCount(), requests);
      EXPECT_EQ(records(), before);
      EXPECT_TRUE(f.logged(LogLevel::info, "Bundle 2.0.0 is already stored as Have000001, not downloaded again"));
    } else {
      // A fresh download was tried, which this fixture cannot make.
      ASSERT_TRUE(call->rejectMessage());
      EXPECT_TRUE(call->rejectMessage()->starts_with("Failed to download from: " + url + " - ")) << *call->rejectMessage();
    }
  }
}

TEST_F(PluginDownloadTest, ManifestQueriesRefuseCallsWithoutAManifest) {
  for (const char* method : {"getMissingBundleFiles", "getBundleDownloadSize"}) {
    // No manifest, a string, and an array holding a number all get the same text from both
    // methods, whereas download has a separate message for a malformed manifest.
    for (const Json& options : {Json::object(), Json{{"manifest", "x"}}, Json{{"manifest", Json::array({7})}}}) {
      auto call = f.call(method, options);
      EXPECT_EQ(call->rejectMessage(), std::string(method) + " called without manifest");
    }
  }
}

}  // namespace
}  // namespace lumorel::testing
