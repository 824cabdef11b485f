// The full-archive download on the fakes: scripted HTTP answers, a fault-injecting file system with a
// settable free space, the manual clock and dispatcher, and real archives read by libzip.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

#include "LumorelPlugin/bundle/archive_download.h"
#include "LumorelPlugin/bundle/archive_download_error.h"
#include "LumorelPlugin/bundle/checksum_refusal.h"
#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "crypto_test_fixtures.h"
#include "platform/linux/libzip_zip_reader.h"
#include "support/engine_fixture.h"
#include "support/fixtures/zips/zip_fixtures.h"
#include "support/scripted_http_client.h"

namespace lumorel {
namespace {

using test::ScriptedResponse;

// Each engine built with this id gives it to every download it starts, so the working file names
// can be computed here. Loops that download more than once must therefore remove the previous
// round's install folder themselves.
constexpr const char* kId = "Dl0123456a";
constexpr const char* kUrl = "https://cdn.example.com/bundles/2.0.0.zip";

// One call of the download notification, flattened so that a whole run can be compared as a
// vector. The record itself is reduced to whether one was passed.
struct Progress {
  std::string id;
  int percent;
  bool ignoreMultipleOfTen;
  bool withRecord;
  bool operator==(const Progress&) const = default;
};

// Each test scripts an answer in http, calls download on the engine and then drains the fixture's
// dispatcher. Only after that drain does progress hold the notifications, because they are queued
// rather than delivered inside download.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    engine = fixture.makeDownloadingEngine(http, reader, kId);
    engine->setPluginVersion("8.0.0");
    engine->setAppId("com.example.app");
    // The callback captures this and appends to progress, so the engine must not outlive that
    // member; the destructor sees to it.
    engine->setNotifyDownload([this](const std::string& id, int percent, bool ignore,
                                     const std::optional<BundleInfo>& bundle) {
      progress.push_back({id, percent, ignore, bundle.has_value()});
    });
    // 1 << 40 bytes is 1 TiB, which keeps the disk space check out of the way of tests that don't
    // set a smaller figure.
    fixture.files.setFreeSpace(int64_t{1} << 40);
    // All entries sit under one top folder, dist/, which is absent from the installed bundle:
    // dist/index.html ends up as index.html in the bundle's folder. The directory counts as an
    // entry, which makes three for the progress steps.
    test::writeArchiveWithPython(fixture.dir / "bundle.zip", {{"dist/", "", test::ArchiveEntrySpec::Kind::Directory},
                                                              {"dist/index.html", "<h1>v2</h1>"},
                                                              {"dist/js/app.js", std::string(5000, 'a')}});
    archive = test::readText(fixture.dir / "bundle.zip");
  }
  // Queued work runs while the engine and progress still exist, then the engine goes. Left to
  // member destruction, progress would be destroyed before the engine, since it is declared after
  // it.
  ~DownloadTest() override {
    fixture.dispatcher.runUntilIdle();
    engine.reset();
  }

  fs::path documents() const { return fixture.container.documents(); }
  // The bytes received so far. Their length is the offset a resumed request asks for.
  fs::path partial() const { return documents() / (std::string("package_") + kId + ".tmp"); }
  // Holds the version the partial bytes belong to; a different version here makes the next attempt
  // start from nothing.
  fs::path progressFile() const { return documents() / (std::string("update_") + kId + ".dat"); }
  // Holds the URL the partial bytes came from. Version and URL must both match before kept bytes
  // are continued.
  fs::path sourceFile() const { return documents() / (std::string("update_") + kId + ".url.dat"); }
  // A successful run reports 70 last before extraction and 75 as its first extraction step, so a
  // value of 75 or more means unpacking has begun. It reads progress, so drain the dispatcher
  // first.
  bool unpackingStarted() const {
    for (const Progress& p : progress)
      if (p.percent >= 75) return true;
    return false;
  }
  std::string status() const { return engine->getBundleInfo(std::string(kId)).getStatus(); }
  // documents() / kId is a different place from the install folder, folderOf(kId), which must
  // exist after a success. The URL file is not covered here; a test that cares about it checks
  // sourceFile() itself.
  bool workingFilesGone() const {
    return !fs::exists(partial()) && !fs::exists(progressFile()) && !fs::exists(documents() / kId);
  }
  // Hashes through the plugin's own file checksum, so the bytes are first written to a scratch
  // file. Every call overwrites the same sha.bin.
  std::string sha256Hex(const std::string& bytes) const {
    const std::string path = (fixture.dir / "sha.bin").string();
    test::writeText(path, bytes);
    return CryptoCipher().calcChecksum(path);
  }
  // Runs the download, delivers the queued progress, and returns the thrown error (if any).
  template <typename Error = DownloadError>
  std::optional<Error> failure(const std::string& url = kUrl) {
    // Only the requested Error type is caught; another exception leaves the helper and fails the
    // test. The dispatcher is drained on the failing path as well, so callers can look at progress
    // straight away.
    try {
      engine->download(url, "2.0.0", "");
    } catch (const Error& e) {
      fixture.dispatcher.runUntilIdle();
      // The copy keeps just the Error part of what was thrown. With std::runtime_error the message
      // survives, while with std::exception a caller should rely only on the fact that something
      // was thrown.
      return e;
    }
    fixture.dispatcher.runUntilIdle();
    return std::nullopt;
  }

  // Declared before the engine so that the file system, dispatcher and container, like http and
  // reader below, are still there when the engine is destroyed.
  EngineFixture fixture;
  test::ScriptedHttpClient http;
  LibzipZipReader reader;
  std::unique_ptr<OveloUpdater> engine;
  std::vector<Progress> progress;
  std::string archive;
};

TEST_F(DownloadTest, AFreshDownloadIsUnpackedRecordedPendingAndReportedInOrder) {
  http.respond(kUrl, 200, archive);
  BundleInfo bundle = engine->download(kUrl, "2.0.0", "", std::string("https://x/notes"), std::string("fixes"));
  fixture.dispatcher.runUntilIdle();

  EXPECT_EQ(bundle.getId(), kId);
  EXPECT_EQ(bundle.getStatus(), "pending");
  EXPECT_EQ(bundle.getChecksum(), sha256Hex(archive));
  EXPECT_EQ(bundle.getLink(), "https://x/notes");
  EXPECT_EQ(status(), "pending");
  // Found at the folder's root, not under dist/: the archive's single top folder was dropped on
  // installation.
  EXPECT_EQ(test::readText(fixture.folderOf(kId) / "index.html"), "<h1>v2</h1>");
  EXPECT_TRUE(workingFilesGone());
  EXPECT_TRUE(fixture.files.list(fixture.container.tmp())->empty());

  // 3 entries: the extraction sends 75, then 76, 78, 81 as the entries are written.
  const std::vector<Progress> expected = {{kId, 0, true, false},   {kId, 70, true, false},  {kId, 75, false, false},
                                          {kId, 76, false, false}, {kId, 78, false, false}, {kId, 81, false, false},
                                          {kId, 90, false, false}, {kId, 100, false, true}};
  // The comparison fixes order, count and flags at once: 0 and 70 carry the ignore flag, the
  // extraction steps and the final two do not, and only 100 brings the bundle record.
  EXPECT_EQ(progress, expected);
  EXPECT_EQ(fixture.stats->actions(), (std::vector<std::string>{"download_zip_start", "download_zip_complete"}));
  ASSERT_EQ(http.requests().size(), 1u);
  const HttpRequest sent = http.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.headers.count("Range"), 0u);
  // The version and app id are the ones the fixture's constructor set on the engine.
  EXPECT_EQ(sent.headers.at("User-Agent"), "Lumorel/8.0.0 (com.example.app) linux/unknown");
  for (const char* line : {"Download complete", "Downloading: 80% (unzipping)", "Downloading: 90% (wrapping up)",
                           "Downloading: 100% (complete)"}) {
    EXPECT_TRUE(fixture.log.contains(LogLevel::info, line)) << line;
  }
}

// The archive's files reach the file cache in the background. The bundle is written down until its
// population has ended, so one the app quit before, or one a program that installs and exits left
// to the app, is taken up at the next start.
TEST_F(DownloadTest, AnInstalledArchiveFillsTheFileCacheInTheBackgroundEvenAcrossARestart) {
  const fs::path cache = fixture.container.library() / "Caches" / "ovelo_downloads";
  // A cache folder that doesn't exist counts as empty, so the checks hold whether or not the
  // folder has been created yet.
  auto cacheEntries = [&] {
    std::set<std::string> names;
    if (fs::exists(cache))
      for (const auto& e : fs::directory_iterator(cache)) names.insert(e.path().filename().string());
    return names;
  };
  // A cache name is the content's digest, an underscore and the file's base name. The js/ folder
  // does not appear in it: dist/js/app.js becomes its digest followed by _app.js.
  const std::set<std::string> filled = {sha256Hex("<h1>v2</h1>") + "_index.html",
                                        sha256Hex(std::string(5000, 'a')) + "_app.js"};
  const std::set<std::string> waiting = {kId};
  http.respond(kUrl, 200, archive);

  engine->download(kUrl, "2.0.0", "");
  EXPECT_EQ(engine->cachePopulationsWaiting(), waiting);
  EXPECT_TRUE(cacheEntries().empty()) << "the install does not wait for the cache";
  // Destroying the engine before draining the dispatcher plays the app quitting with the
  // population still queued. The queued task then runs without an engine and must leave the cache
  // untouched.
  engine.reset();
  fixture.dispatcher.runUntilIdle();
  EXPECT_TRUE(cacheEntries().empty()) << "the population found its engine gone";

  // The new engine shares only the fixture with the old one, so the waiting id it reports must
  // have been stored, not held in memory.
  engine = fixture.makeDownloadingEngine(http, reader, kId);
  EXPECT_EQ(engine->cachePopulationsWaiting(), waiting);
  engine->resumeCachePopulation();
  fixture.dispatcher.runUntilIdle();
  EXPECT_EQ(cacheEntries(), filled);
  EXPECT_TRUE(engine->cachePopulationsWaiting().empty());
  EXPECT_EQ(test::readText(cache / (sha256Hex("<h1>v2</h1>") + "_index.html")), "<h1>v2</h1>");

  // Deferred, the next installation is only written down; its bundle is gone by the next start, so
  // that population ends at once and strikes it off.
  EXPECT_TRUE(fixture.files.removeAll(cache).ok());
  // A second id keeps this installation apart from the first bundle, which is still installed.
  const std::string other = "Dl0123456b";
  engine = fixture.makeDownloadingEngine(http, reader, other);
  // Must come before the download. Otherwise the drain after it would fill the cache and take the
  // id off the waiting list.
  engine->deferCachePopulation();
  http.respond(kUrl, 200, archive);
  engine->download(kUrl, "2.0.1", "");
  fixture.dispatcher.runUntilIdle();
  EXPECT_EQ(engine->cachePopulationsWaiting(), std::set<std::string>{other});
  EXPECT_TRUE(cacheEntries().empty());
  // Takes the installed bundle away while its id is still waiting, so the resumed population has
  // nothing to read.
  EXPECT_TRUE(fixture.files.removeAll(fixture.folderOf(other)).ok());
  engine = fixture.makeDownloadingEngine(http, reader, other);
  engine->resumeCachePopulation();
  fixture.dispatcher.runUntilIdle();
  EXPECT_TRUE(engine->cachePopulationsWaiting().empty());
  EXPECT_TRUE(cacheEntries().empty());
  EXPECT_TRUE(fixture.log.contains(LogLevel::debug, "Skip delta cache population: bundle dir missing"));
}

TEST_F(DownloadTest, PartialDataForTheSameVersionIsResumedOrReplacedByTheAnswer) {
  struct Case {
    const char* name;
    std::string recordedVersion;
    bool serverHonoursRange;
    // The Range header the engine should send, or nullopt when it must send none.
    std::optional<std::string> rangeSent;
  };
  const size_t have = 100;
  const std::vector<Case> cases = {
      {"206 appends the rest", "2.0.0", true, "bytes=100-"},
      {"200 to a ranged request replaces", "2.0.0", false, "bytes=100-"},
      {"another version's bytes are dropped", "1.9.0", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http.clear();
    progress.clear();
    // Every round installs under the same id, so the bundle of the round before has to go first.
    fs::remove_all(fixture.folderOf(kId));
    // The partial file holds the right first bytes for a resume, and garbage after them that an
    // append in the wrong place or a missing replace would leave in the archive.
    test::writeText(partial(), archive.substr(0, have) + "GARBAGE-GARBAGE");
    // Leaves exactly 100 bytes, the length behind the expected "bytes=100-".
    fs::resize_file(partial(), have);
    test::writeText(progressFile(), c.recordedVersion);
    // The recorded URL matches in all three cases, which leaves the recorded version as the only
    // reason to drop the bytes.
    test::writeText(sourceFile(), kUrl);
    if (!c.serverHonoursRange) {
      // The first 100 bytes are wrong: only a full replacement gives a valid archive.
      test::writeText(partial(), std::string(have, 'x'));
    }
    ScriptedResponse answer;
    answer.body = archive;
    // When true, a ranged request gets just the rest of the body; when false, the whole archive
    // comes back despite the header. In the third case no Range is sent, so the flag makes no
    // difference and the full body arrives.
    answer.honourRange = c.serverHonoursRange;
    http.respond(kUrl, answer);

    BundleInfo bundle = engine->download(kUrl, "2.0.0", "");
    fixture.dispatcher.runUntilIdle();

    // The digest of the complete archive matches only if old and new bytes were joined at the
    // right offset, or the old ones were fully replaced.
    EXPECT_EQ(bundle.getChecksum(), sha256Hex(archive));
    ASSERT_EQ(http.requests().size(), 1u);
    const auto headers = http.requests()[0].headers;
    EXPECT_EQ(headers.count("Range") ? std::optional(headers.at("Range")) : std::nullopt, c.rangeSent);
    // The 0 % step belongs to downloads that start from nothing.
    ASSERT_FALSE(progress.empty());
    // What counts is whether a Range was sent, not how the server answered: the 200 that replaces
    // the bytes still follows a resumed start and reports no 0.
    EXPECT_EQ(progress.front().percent == 0, !c.rangeSent.has_value());
    EXPECT_TRUE(workingFilesGone());
  }
}

TEST_F(DownloadTest, APartialFileThatCannotBeContinuedFailsBeforeAnyRequestAndIsKept) {
  const std::string kept = archive.substr(0, 100);
  test::writeText(partial(), kept);
  test::writeText(progressFile(), "2.0.0");
  test::writeText(sourceFile(), kUrl);
  // Version and URL match, so the engine wants to resume, and this makes opening the partial file
  // for appending fail.
  fixture.files.fail(FaultyFileSystem::Operation::AppendFile, partial());
  // A good answer is ready, so the failure can't come from the transfer; the empty request list
  // then shows the file was tried first.
  http.respond(kUrl, 200, archive);

  auto error = failure<std::runtime_error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()), "Cannot append to the partial download: cannot continue " + partial().string() +
                                            ": " + FaultyFileSystem::kInjectedError);
  EXPECT_TRUE(http.requests().empty());
  EXPECT_EQ(status(), "error");
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Failed to download bundle"));
  EXPECT_EQ(test::readText(partial()), kept);
}

// Each round makes one kind of request fail and checks both what is thrown and what is left on
// disk. The version file and the partial file stay, so a later attempt can continue from whatever
// arrived.
TEST_F(DownloadTest, RequestFailuresStoreAnErrorRecordAndKeepTheWorkingFiles) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string domain;
    int code;
    std::string description;
    std::optional<std::string> partialAfter;  // content kept for a retry
  };
  ScriptedResponse notFound;
  notFound.status = 404;
  // The 404 comes with a body that must not end up in the partial file, where a later attempt
  // would take it for archive bytes. Its expected content is therefore empty.
  notFound.body = "no such bundle";
  ScriptedResponse timedOut;
  // The time-out is the one transport error whose domain and text are rewritten on the way out.
  // The refused connection keeps the client's own domain, code and text.
  timedOut.error = HttpError{"HttpClient", -1001, "Operation timed out"};
  ScriptedResponse refused;
  refused.error = HttpError{"HttpClient", -1004, "Could not connect to server"};
  ScriptedResponse cut;
  cut.body = archive;
  // The connection breaks after 64 bytes, which must all be kept. The case leaves its description
  // empty, and the loop skips the text comparison for it.
  cut.cutAfter = 64;
  const std::vector<Case> cases = {
      {"404", notFound, "DownloadError", 404, "Download request failed with status code 404", ""},
      {"time-out", timedOut, "NSURLErrorDomain", -1001, std::string("Timed out downloading bundle from ") + kUrl, ""},
      {"transport", refused, "HttpClient", -1004, "Could not connect to server", ""},
      {"cut-off", cut, "HttpClient", -1005, "", archive.substr(0, 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http.clear();
    // Without this a round would start from the files of the one before instead of from nothing.
    fs::remove(partial());
    fs::remove(progressFile());
    fixture.log.clear();
    http.respond(kUrl, c.answer);

    auto error = failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), c.domain);
    EXPECT_EQ(error->code(), c.code);
    if (!c.description.empty()) {
      EXPECT_EQ(error->description(), c.description);
    }
    EXPECT_EQ(status(), "error");
    // The body never arrived in full, so the error record has no digest. Compare a failed
    // extraction, where the whole file was received and its digest is recorded.
    EXPECT_EQ(engine->getBundleInfo(std::string(kId)).getChecksum(), "");
    EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Failed to download bundle"));
    EXPECT_EQ(test::readText(progressFile()), "2.0.0");
    EXPECT_EQ(test::readText(partial()), *c.partialAfter);
    EXPECT_FALSE(fs::exists(fixture.folderOf(kId)));
  }
  // The log is cleared at the start of each round, so this looks only at the last one, the cut-off
  // transfer.
  EXPECT_TRUE(fixture.log.contains(LogLevel::info, "Stored partial download for retry"));
}

TEST_F(DownloadTest, OnlyHttpAndHttpsUrlsAreFetched) {
  test::writeText(fixture.dir / "local.zip", archive);
  for (const std::string& url : {"file://" + (fixture.dir / "local.zip").string(), std::string("ftp://host/b.zip"),
                                std::string("javascript:alert(1)")}) {
    SCOPED_TRACE(url);
    auto error = failure(url);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Bundle URL must use http or https: " + url);
  }
  EXPECT_EQ(http.requestCount(), 0u);
  EXPECT_FALSE(fs::exists(fixture.folderOf(kId)));
  // The scheme is checked without regard to case, as URL schemes are.
  http.respond("HTTPS://cdn.example.com/b.zip", 200, archive);
  EXPECT_EQ(engine->download("HTTPS://cdn.example.com/b.zip", "2.0.0", "").getStatus(), "pending");
}

TEST_F(DownloadTest, TooLittleFreeSpaceRefusesBeforeAnyRequestOrRecord) {
  // 90 * 1024 * 1024 is 94371840 bytes, short of the 104857600 required. Both figures appear in
  // the log line checked below.
  fixture.files.setFreeSpace(90 * 1024 * 1024);
  http.respond(kUrl, 200, archive);
  auto error = failure<CustomError>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), CustomError::Kind::insufficientDiskSpace);
  EXPECT_EQ(http.requestCount(), 0u);
  // Unlike a failed request, which stores an error record, this refusal comes before any record is
  // written.
  EXPECT_FALSE(engine->hasBundleInfo(kId));
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Insufficient disk space. Available: 94371840, Required: 104857600"));
  EXPECT_EQ(fixture.stats->sent(), (std::vector<SentStats>{{"insufficient_disk_space", std::nullopt, std::nullopt, std::nullopt}}));

  // Exactly twice the expected size is enough; an unknown free space lets the download proceed.
  for (std::optional<int64_t> free : {std::optional<int64_t>(104857600), std::optional<int64_t>()}) {
    fixture.files.setFreeSpace(free);
    // With no figure set and the query itself made to fail, the engine has nothing to compare. It
    // logs a warning and goes on.
    if (!free) fixture.files.fail(FaultyFileSystem::Operation::FreeSpace, fixture.container.documents());
    fs::remove_all(fixture.folderOf(kId));
    EXPECT_EQ(engine->download(kUrl, "2.0.0", "").getStatus(), "pending");
  }
  // The volume's figures could not be read: the reason is logged.
  EXPECT_TRUE(fixture.log.contains(LogLevel::warn, "Error checking disk space: cannot read free space of " +
                                                       fixture.container.documents().string() + ": " +
                                                       FaultyFileSystem::kInjectedError));
}

// The transfer itself succeeds here and only the unpacking fails. The digest is known by then and
// goes into the error record, and the partial file is removed instead of being kept for a retry.
TEST_F(DownloadTest, AFailedExtractionLeavesNoFilesAndRecordsTheChecksum) {
  const std::string notAnArchive = "this is not a zip archive";
  http.respond(kUrl, 200, notAnArchive);
  // The exact exception type is left open; only the fact that something was thrown matters.
  auto error = failure<std::exception>();
  ASSERT_TRUE(error);
  BundleInfo stored = engine->getBundleInfo(std::string(kId));
  EXPECT_EQ(stored.getStatus(), "error");
  EXPECT_EQ(stored.getChecksum(), sha256Hex(notAnArchive));
  EXPECT_TRUE(workingFilesGone());
  EXPECT_FALSE(fs::exists(fixture.folderOf(kId)));
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Failed to unzip file"));
  EXPECT_EQ(fixture.stats->actions(), (std::vector<std::string>{"download_zip_start", "unzip_fail"}));
}

TEST_F(DownloadTest, TheAnnouncedChecksumIsDecidedBeforeAnythingIsUnpacked) {
  const test::TestRsaKey& key = test::sharedKey();
  const std::string digest = sha256Hex(archive);
  // Decodes the hex digest to raw bytes, signs those and hex-encodes the signature. The engine
  // recovers the digest with the public key, so its log line shows the plain digest and not the
  // signature. The input must be valid hex, as the decoded result is dereferenced unchecked.
  auto signedHex = [&](const std::string& hex) {
    return crypto_encoding::hexEncode(key.sign(*crypto_encoding::hexDecode(hex)));
  };
  std::string upper = digest;
  // std::toupper is undefined for negative values other than EOF, hence the detour through
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    bool withKey;
    std::string checksum;
    bool accepted;
    std::string error;  // what a refusal throws
    std::string logLine;
  };
  // The log lines put the computed digest first and the announced one second. With no checksum
  // announced the line ends in a space, and an upper-case digest is accepted but logged as it was
  // given. The last case passes the bare digest where a signed one is expected.
  const std::vector<Case> cases = {
      {"no key, no checksum", false, "", true, "", "Good checksum " + digest + " "},
      {"no key, the digest in upper case", false, upper, true, "", "Good checksum " + digest + " " + upper},
      {"no key, another digest", false, std::string(64, 'a'), false, "Checksum failed",
       "Error checksum " + digest + " " + std::string(64, 'a')},
      {"key, signed digest", true, signedHex(digest), true, "", "Good checksum " + digest + " " + digest},
      {"key, no checksum", true, "", false, "Checksum failed", "Public key present but no checksum provided"},
      {"key, another archive's signed digest", true, signedHex(std::string(64, 'b')), false, "Checksum failed",
       "Error checksum " + digest + " " + std::string(64, 'b')},
      {"key, a checksum the key cannot unwrap", true, digest, false, "Decoding the zip failed with this key",
       "Checksum decryption failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http.clear();
    progress.clear();
    fixture.log.clear();
    fs::remove_all(fixture.folderOf(kId));
    // Clears the record of the round before. A refused round expects no record at all, so one left
    // by an accepted round would make it fail.
    engine->saveBundleInfo(kId, std::nullopt);
    // The same engine serves all rounds, so the key has to be set or, with an empty string,
    // removed each time.
    ASSERT_FALSE(engine->setPublicKey(c.withKey ? key.publicPkcs1Pem() : ""));
    http.respond(kUrl, 200, archive);
    std::string thrown;
    try {
      engine->downloadVerified(kUrl, "2.0.0", "", c.checksum);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    fixture.dispatcher.runUntilIdle();
    EXPECT_EQ(thrown, c.error);
    EXPECT_TRUE(fixture.log.contains(c.accepted ? LogLevel::info : LogLevel::error, c.logLine)) << c.logLine;
    EXPECT_EQ(fs::exists(fixture.folderOf(kId) / "index.html"), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(status(), "pending");
    } else {
      // Refused before the first entry was written, and nothing of it is kept.
      EXPECT_FALSE(unpackingStarted());
      // A checksum refusal leaves no record behind, while a failed extraction leaves one with
      // status "error".
      EXPECT_FALSE(engine->hasBundleInfo(kId));
      EXPECT_TRUE(workingFilesGone());
      // The URL file goes too, so no later attempt can try to continue the refused bytes.
      EXPECT_FALSE(fs::exists(sourceFile()));
    }
  }
  auto count = [&](const std::string& action) {
    const auto actions = fixture.stats->actions();
    return std::count(actions.begin(), actions.end(), action);
  };
  // The statistics are not cleared between rounds, so these are totals over all seven cases. The
  // two mismatches are the wrong plain digest and the other archive's signed one. The checksum the
  // key cannot unwrap counts under neither action.
  EXPECT_EQ(count("checksum_fail"), 2);
  EXPECT_EQ(count("checksum_required"), 1);
}

// The per-entry CRC-32 catches a damaged archive that no checksum was compared for; an archive whose
// digest is the announced one is the publisher's exactly, and its entries are not checked again.
TEST_F(DownloadTest, EntryCrcsAreCheckedUnlessTheArchiveDigestWasCompared) {
  // Damages only the stored CRC values, never the content. In a ZIP file the CRC-32 lies 14 bytes
  // into a local file header and 16 bytes into a central directory header; both copies are changed
  // in the same way so that they still agree with each other.
  std::string wrongCrc = archive;
  for (const auto& [signature, offset] : {std::pair{std::string("PK\x03\x04"), 14}, {std::string("PK\x01\x02"), 16}}) {
    for (std::size_t at = wrongCrc.find(signature); at != std::string::npos; at = wrongCrc.find(signature, at + 4)) {
      wrongCrc[at + offset] = static_cast<char>(wrongCrc[at + offset] ^ 0x5A);
    }
  }
  // Taken after the damage, so announcing it makes the digest comparison succeed on the altered
  // archive.
  const std::string digest = sha256Hex(wrongCrc);
  for (const bool compared : {false, true}) {
    SCOPED_TRACE(compared ? "digest compared" : "no checksum");
    http.clear();
    fs::remove_all(fixture.folderOf(kId));
    engine->saveBundleInfo(kId, std::nullopt);
    http.respond(kUrl, 200, wrongCrc);
    std::string thrown;
    try {
      engine->downloadVerified(kUrl, "2.0.0", "", compared ? digest : "");
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    fixture.dispatcher.runUntilIdle();
    if (compared) {
      EXPECT_EQ(thrown, "");
      // The wrong CRC goes unnoticed on this path, and the file is intact because only header
      // bytes were changed.
      EXPECT_EQ(test::readText(fixture.folderOf(kId) / "js" / "app.js"), std::string(5000, 'a'));
      EXPECT_EQ(status(), "pending");
    } else {
      EXPECT_NE(thrown.find("content does not match the archive's CRC-32"), std::string::npos) << thrown;
      EXPECT_FALSE(fs::exists(fixture.folderOf(kId)));
      // A CRC mismatch shows up during unpacking, so it is stored as an error record like other
      // extraction failures, not dropped like a checksum refusal.
      EXPECT_EQ(status(), "error");
    }
  }
}

TEST_F(DownloadTest, AnswersThatHoldNoUsableBundleAreFailedDownloads) {
  // Dropping the top folder a/ would still leave the page at b/index.html, and c.txt lies outside
  // that folder, so no reading puts an index.html at the root.
  test::writeArchiveWithPython(fixture.dir / "deep.zip", {{"a/b/index.html", "<h1>too deep</h1>"},
                                                          {"c.txt", "beside"}});
  test::writeArchiveWithPython(fixture.dir / "empty.zip", {});
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string description;
  };
  // A 204 passes as a successful status and is refused only for its missing body, with the same
  // message as an empty 200. The message names the partial file, as that is where the body was
  // expected.
  const std::vector<Case> cases = {
      {"204", 204, "", "Downloaded file is empty at " + partial().string()},
      {"an empty body", 200, "", "Downloaded file is empty at " + partial().string()},
      {"an archive without entries", 200, test::readText(fixture.dir / "empty.zip"),
       "The bundle has no index.html at its root"},
      {"no index.html at the root", 200, test::readText(fixture.dir / "deep.zip"),
       "The bundle has no index.html at its root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http.clear();
    fs::remove_all(fixture.folderOf(kId));
    http.respond(kUrl, c.status, c.body);
    auto error = failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), c.description);
    EXPECT_EQ(status(), "error");
    EXPECT_FALSE(fs::exists(fixture.folderOf(kId)));
    // Nothing received here is worth continuing, so the working files go, in contrast to a
    // transfer that broke off.
    EXPECT_TRUE(workingFilesGone());
  }
}

TEST_F(DownloadTest, ABodyPastItsBoundOrThatCannotBeWrittenGivesItsSpaceBack) {
  // The bound: free space less the reserve kept for unpacking, never above the documented maximum.
  for (auto [free, bound] : {std::pair<int64_t, int64_t>{ArchiveDownload::kExpectedSize * 2 + 4096,
                                                          ArchiveDownload::kExpectedSize + 4096},
                             {int64_t{1} << 40, ArchiveDownload::kMaxArchiveSize}}) {
    http.clear();
    fixture.files.setFreeSpace(free);
    fs::remove_all(fixture.folderOf(kId));
    http.respond(kUrl, 200, archive);
    engine->download(kUrl, "2.0.0", "");
    // With twice the expected size plus 4096 bytes free, one expected size is held back and the
    // bound is the expected size plus 4096. With 1 TiB free the maximum takes over.
    EXPECT_EQ(http.requests().at(0).maxBodyBytes, bound);
  }
  struct Case {
    const char* name;
    int code;
    std::string logLine;
  };
  // Free space is still 1 TiB from the last round above, so the limit is the maximum; the message
  // gives it as 1073741824 bytes, which is 1 GiB.
  for (const Case& c : {Case{"too large", http_error_code::kTooLarge, "Download larger than 1073741824 bytes, discarded"},
                        Case{"disk full", http_error_code::kCannotWrite, "Download failed"}}) {
    SCOPED_TRACE(c.name);
    http.clear();
    fixture.log.clear();
    // Version and URL match these bytes, so they would normally be kept for a retry. After either
    // failure they must be gone as well.
    test::writeText(partial(), "earlier bytes");
    test::writeText(progressFile(), "2.0.0");
    test::writeText(sourceFile(), kUrl);
    http.fail(kUrl, c.code, "refused");
    ASSERT_TRUE(failure());
    EXPECT_TRUE(fixture.log.contains(LogLevel::error, c.logLine));
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(status(), "error");
  }
}

TEST_F(DownloadTest, ALaterAttemptAtTheSameVersionAndUrlTakesOverTheKeptBytes) {
  // Ids are taken from the back, so First00001 is used before Second0002. The source holds a
  // reference to the vector, which is why refilling it further down is enough.
  std::vector<std::string> ids = {"Second0002", "First00001"};
  engine->setDownloadIdSource([&ids] {
    std::string id = ids.back();
    ids.pop_back();
    return id;
  });
  ScriptedResponse cut;
  cut.body = archive;
  // The first attempt keeps 300 bytes under its own id, and the second, under another id, must ask
  // for "bytes=300-".
  cut.cutAfter = 300;
  http.respond(kUrl, cut);
  EXPECT_TRUE(failure<DownloadError>());
  EXPECT_EQ(engine->getBundleInfo(std::string("First00001")).getStatus(), "error");

  http.clear();
  ScriptedResponse rest;
  rest.body = archive;
  rest.honourRange = true;
  http.respond(kUrl, rest);
  BundleInfo bundle = engine->download(kUrl, "2.0.0", "");
  EXPECT_EQ(bundle.getId(), "Second0002");
  EXPECT_EQ(http.requests().at(0).headers.at("Range"), "bytes=300-");
  EXPECT_EQ(bundle.getChecksum(), sha256Hex(archive));
  // The first attempt's record went with its bytes.
  EXPECT_FALSE(engine->hasBundleInfo("First00001"));
  EXPECT_FALSE(fs::exists(documents() / "package_First00001.tmp"));

  // Another URL for the same version starts from nothing.
  ids = {"Fourth0004", "Third00003"};
  http.clear();
  ScriptedResponse cutAgain = cut;
  http.respond(kUrl, cutAgain);
  EXPECT_TRUE(failure<DownloadError>());
  http.respond("https://mirror.example.com/2.0.0.zip", rest);
  engine->download("https://mirror.example.com/2.0.0.zip", "2.0.0", "");
  // Looks only at requests to the mirror, since the cut-off attempt's request to kUrl is in the
  // list as well.
  EXPECT_EQ(http.requestsTo("https://mirror.example.com/2.0.0.zip").at(0).headers.count("Range"), 0u);
}

TEST_F(DownloadTest, BeforeDownloadRunsFirstAndProgressReachesTheMainQueueOnly) {
  std::vector<std::string> order;
  // Writes down how many requests had been made when the hook ran: "before:0" means none had.
  engine->setBeforeDownload([&] { order.push_back("before:" + std::to_string(http.requestCount())); });
  http.respond(kUrl, 200, archive);
  // The download runs to its end on the worker. Joining it first makes it safe to read progress
  // and order from this thread.
  std::thread worker([&] { engine->download(kUrl, "2.0.0", ""); });
  worker.join();
  // Called off the main queue: nothing is delivered until the main queue runs.
  EXPECT_TRUE(progress.empty());
  fixture.dispatcher.runUntilIdle();
  // The same eight steps as in a fresh download on the main thread, so none is lost or doubled on
  // the way over.
  EXPECT_EQ(progress.size(), 8u);
  EXPECT_EQ(order, (std::vector<std::string>{"before:0"}));
}

}  // namespace
}  // namespace lumorel
