// The manifest download on the fakes: scripted HTTP answers, a fault-injecting file system over a
// temporary container, the manual clock and dispatcher (the file operations run inline when the
// download waits for its queue), real Brotli streams and real checksums.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "LumorelPlugin/bundle/archive_download_error.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/manifest/bundle_download_size.h"
#include "LumorelPlugin/manifest/manifest_cache.h"
#include "LumorelPlugin/manifest/manifest_download.h"
#include "crypto_test_fixtures.h"
#include "platform/linux/libzip_zip_reader.h"
#include "support/engine_fixture.h"
#include "support/fixtures/zips/zip_fixtures.h"
#include "support/scripted_http_client.h"

namespace lumorel {
namespace {

using test::ScriptedResponse;

// The engine is built with this id, and the helpers look for the folder and record under it.
// Repeated downloads in one test therefore land in the same folder, which tests remove in between.
constexpr const char* kId = "Mf0123456a";
constexpr const char* kBase = "https://cdn.example.com/r/2.0.0/files/";

std::string sha256Hex(const std::string& bytes) {
  const auto digest = crypto::sha256(bytes.data(), bytes.size());
  return crypto_encoding::hexEncode(digest.data(), digest.size());
}

// The size goes in as the capacity of the output and comes back as the number of bytes written, so
// the final resize cuts off the unused zero bytes. Quality is 9 and the window is 2^22 bytes.
std::string brotliOf(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The hash is taken from the content given here, not from what the server is scripted to send, so
// a test can make the two disagree.
ManifestEntry entry(const std::string& name, const std::string& content) {
  return ManifestEntry{name, sha256Hex(content), std::string(kBase) + name};
}

// The defaulted comparison lets a test compare the whole recorded sequence, order included, with
// one expected vector.
struct Progress {
  int percent;
  bool withRecord;
  bool operator==(const Progress&) const = default;
};

// Each test gets its own container, scripted client and engine. The engine works on references to
// the other members, so they have to outlive it; the destructor takes care of that order.
class ManifestDownloadTest : public ::testing::Test {
 protected:
  ManifestDownloadTest() {
    engine = fixture.makeDownloadingEngine(http, reader, kId);
    // The callback writes into a member of this fixture, so the engine must be gone before that
    // vector is destroyed.
    engine->setNotifyDownload(
        [this](const std::string&, int percent, bool, const std::optional<BundleInfo>& b) {
          progress.push_back({percent, b.has_value()});
        });
    // 2^40 bytes, 1 TiB, keeps the disk check out of the way; tests about space set a smaller
    // value themselves.
    fixture.files.setFreeSpace(int64_t{1} << 40);
  }
  // Queued work runs while the engine still exists, and only then is the engine dropped. Left to
  // member order, progress would be destroyed first, while the engine still held a callback that
  // writes to it.
  ~ManifestDownloadTest() override {
    fixture.dispatcher.runUntilIdle();
    engine.reset();
  }

  fs::path builtin() const { return fixture.package.builtinBundleFolder(); }
  fs::path cache() const { return fixture.container.library() / "Caches" / "ovelo_downloads"; }
  fs::path folder() const { return fixture.folderOf(kId); }
  std::string status() const { return engine->getBundleInfo(std::string(kId)).getStatus(); }
  // Names may contain folders, as in "js/app.js", so the parent is created before the file is
  // written.
  void putBuiltin(const std::string& name, const std::string& content) {
    fs::create_directories((builtin() / name).parent_path());
    test::writeText(builtin() / name, content);
  }
  // Honouring ranges lets a resumed request receive just the rest of the body; without it the
  // resume test would get the whole body again.
  void serve(const std::string& name, const std::string& body) {
    ScriptedResponse r;
    r.body = body;
    r.honourRange = true;
    http.respond(std::string(kBase) + name, r);
  }
  // The names in the cache folder that claim to be verified files.
  std::vector<std::string> cacheEntries() const {
    std::vector<std::string> names;
    if (!fs::exists(cache())) return names;
    for (const auto& e : fs::directory_iterator(cache())) {
      const std::string name = e.path().filename().string();
      // 64 hex digits, an underscore and at least one more character make 66, hence the test for
      // more than 65. Evaluating the size first also keeps the index 64 within the name.
      if (name.size() > 65 && ManifestCache::isSha256Hex(name.substr(0, 64)) && name[64] == '_')
        names.push_back(name);
    }
    // Directory iteration has no fixed order. Since names begin with the hash, the sorted list
    // follows the hashes and not the file names.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Counts whatever does not start with 64 hex digits, so a stray file of another kind would show
  // up here as well. Tests expect it empty once a download has finished or cleaned up.
  std::vector<std::string> partialFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(cache())) return names;
    for (const auto& e : fs::directory_iterator(cache()))
      if (!ManifestCache::isSha256Hex(e.path().filename().string().substr(0, 64)))
        names.push_back(e.path().filename());
    return names;
  }
  // Runs the download as version 2.0.0, which the statistics checks rely on, and hands back the
  // caught error. An exception of another type is not caught here and fails the test. With
  // std::exception as Error the copy is sliced to the base, so just its presence is of use.
  template <typename Error = DownloadError>
  std::optional<Error> failure(const std::vector<ManifestEntry>& manifest,
                               const std::string& sessionKey = "") {
    try {
      engine->downloadManifest(manifest, "2.0.0", sessionKey);
    } catch (const Error& e) {
      // Statistics and other queued work finish before the caller looks at them.
      fixture.dispatcher.runUntilIdle();
      return e;
    }
    // Reached when nothing was thrown: the queue is still drained, then the test is marked as
    // failed and an empty result returned.
    fixture.dispatcher.runUntilIdle();
    ADD_FAILURE() << "the download did not fail as expected";
    return std::nullopt;
  }

  EngineFixture fixture;
  test::ScriptedHttpClient http;
  LibzipZipReader reader;
  std::unique_ptr<OveloUpdater> engine;
  std::vector<Progress> progress;
};

TEST_F(ManifestDownloadTest, AManifestWhollyInTheBuiltinBundleNeedsNoRequest) {
  putBuiltin("index.html", "<h1>v1</h1>");
  putBuiltin("js/app.js", "console.log(1)");
  const std::vector<ManifestEntry> manifest = {entry("index.html", "<h1>v1</h1>"),
                                               entry("js/app.js", "console.log(1)")};

  // Both files exist in the builtin folder with the listed hashes, so 2 of 2 are reusable and the
  // missing list is an empty array rather than absent.
  const Json missing = engine->missingBundleFilesResult(manifest, "");
  EXPECT_EQ(missing["missing"], Json::array());
  EXPECT_EQ(missing["total"], 2);
  EXPECT_EQ(missing["reusableCount"], 2);
  EXPECT_EQ(missing["missingCount"], 0);
  // The builtin folder is read once into an index of paths; a name that is not yet the path it
  // resolves to is still looked up on the disk.
  EXPECT_TRUE(engine->getMissingBundleFiles({entry("js/./app.js", "console.log(1)")}, "").empty());
  // The content with this hash does exist in the builtin folder, but as js/app.js. The lookup goes
  // by path and hash together, so the entry is still missing.
  EXPECT_EQ(engine->getMissingBundleFiles({entry("js/other.js", "console.log(1)")}, "").size(), 1u);

  // On a background queue, as the plug-in runs it, so progress reaches the main queue in order.
  ManifestFileCounts counts;
  // The queued task fills these locals by reference, so they must stay alive until the dispatcher
  // has run it. The optional also shows whether the task got to its end.
  std::optional<BundleInfo> downloaded;
  fixture.dispatcher.global(QoS::Utility).async([&] {
    downloaded = engine->downloadManifest(manifest, "2.0.0", "", std::string("l"), std::string("c"), &counts);
  });
  fixture.dispatcher.runUntilIdle();
  ASSERT_TRUE(downloaded);
  const BundleInfo& bundle = *downloaded;

  EXPECT_EQ(http.requestCount(), 0u);
  EXPECT_EQ(bundle.getStatus(), "pending");
  EXPECT_EQ(bundle.getLink(), "l");
  EXPECT_EQ(status(), "pending");
  EXPECT_TRUE(engine->bundleExists(kId));
  EXPECT_EQ(test::readText(folder() / "js/app.js"), "console.log(1)");
  EXPECT_EQ(counts.builtin, 2);
  // Two files give four reports, and only the last one, at 100, carries the record. An observer
  // must therefore not expect a BundleInfo before the end.
  EXPECT_EQ(progress, (std::vector<Progress>{{0, false}, {40, false}, {70, false}, {100, true}}));
  // The complete list is compared, so an additional or repeated statistic fails the test too.
  EXPECT_EQ(fixture.stats->actions(),
            (std::vector<std::string>{"download_manifest_start", "download_manifest_complete"}));
  for (const std::string line : {"downloadManifest start Mf0123456a", "downloadManifest done Mf0123456a",
                                 "downloadManifest js/app.js using builtin file Mf0123456a"}) {
    EXPECT_TRUE(fixture.log.contains(LogLevel::info, line)) << line;
  }
}

TEST_F(ManifestDownloadTest, DownloadedFilesAreVerifiedCachedAndThenTakenFromTheCache) {
  const std::string script(40000, 's');
  serve("index.html", "<h1>v2</h1>");
  // The server sends the compressed bytes while the manifest hash below is that of the
  // decompressed script, so verification has to happen on the output of the decoder.
  serve("js/app.js.br", brotliOf(script));
  const std::vector<ManifestEntry> manifest = {
      entry("index.html", "<h1>v2</h1>"),
      ManifestEntry{"js/app.js.br", sha256Hex(script), std::string(kBase) + "js/app.js.br"}};
  engine->downloadManifest(manifest, "2.0.0", "");

  // The Brotli copy is stored under the name without ".br".
  EXPECT_EQ(test::readText(folder() / "js/app.js"), script);
  EXPECT_FALSE(fs::exists(folder() / "js/app.js.br"));
  // A cache name is the hash, an underscore and the last part of the path without ".br":
  // "js/app.js.br" becomes "<hash>_app.js". index.html comes first here because its hash sorts
  // lower.
  EXPECT_EQ(cacheEntries(), (std::vector<std::string>{sha256Hex("<h1>v2</h1>") + "_index.html",
                                                      sha256Hex(script) + "_app.js"}));
  EXPECT_TRUE(partialFiles().empty());
  EXPECT_EQ(fixture.log.count("Manifest file downloaded and cached"), 2);

  // A second bundle with the same files downloads nothing.
  EXPECT_TRUE(engine->getMissingBundleFiles(manifest, "").empty());
  // The second download uses the same id, so the old folder goes first; what appears in it
  // afterwards can only come from the second run. Clearing the client sets its request count back
  // to zero.
  EXPECT_TRUE(fixture.files.removeAll(folder()).ok());
  http.clear();
  ManifestFileCounts counts;
  engine->downloadManifest(manifest, "2.0.1", "", std::nullopt, std::nullopt, &counts);
  EXPECT_EQ(http.requestCount(), 0u);
  // Both files are counted as cached, which tells them apart from files found in the builtin
  // folder.
  EXPECT_EQ(counts.cached, 2);
  EXPECT_EQ(test::readText(folder() / "js/app.js"), script);
  EXPECT_TRUE(
      fixture.log.contains(LogLevel::info, "downloadManifest js/app.js.br copy from cache Mf0123456a"));
}

// Verified files and cache entries are shared by hard links where the volume allows; where it does
// not, the same files arrive by copies.
TEST_F(ManifestDownloadTest, CacheEntriesAndBundleFilesShareOneFileOrFallBackToCopies) {
  const std::string script(5000, 'k');
  serve("index.html", "<h1>v2</h1>");
  serve("app.js.br", brotliOf(script));
  const std::vector<ManifestEntry> manifest = {
      entry("index.html", "<h1>v2</h1>"),
      ManifestEntry{"app.js.br", sha256Hex(script), std::string(kBase) + "app.js.br"}};
  const fs::path entryOfScript = cache() / (sha256Hex(script) + "_app.js");
  for (const bool linksFail : {false, true}) {
    SCOPED_TRACE(linksFail ? "links fail" : "links work");
    // Faults are cleared at the start of each pass, so the injected link failure is in force in
    // the second pass alone.
    fixture.files.clearFaults();
    const auto anyPath = [](const fs::path&) { return true; };
    if (linksFail) fixture.files.fail(FaultyFileSystem::Operation::LinkFile, anyPath);
    EXPECT_TRUE(fixture.files.removeAll(cache()).ok());
    EXPECT_TRUE(fixture.files.removeAll(folder()).ok());
    // The file system counts the names of one file. Two means the cache entry and the bundle file
    // are the same file; one means each is a separate copy.
    const uintmax_t shared = linksFail ? 1 : 2;

    engine->downloadManifest(manifest, "2.0.0", "");
    EXPECT_EQ(test::readText(entryOfScript), script);
    EXPECT_EQ(fs::hard_link_count(entryOfScript), shared);
    EXPECT_EQ(fs::hard_link_count(folder() / "app.js"), shared);

    // The count is taken before the second download, which must leave it unchanged. Removing the
    // folder drops the entry to one name, and a new link brings it back to two.
    const size_t requests = http.requestCount();
    EXPECT_TRUE(fixture.files.removeAll(folder()).ok());
    engine->downloadManifest(manifest, "2.0.1", "");
    EXPECT_EQ(http.requestCount(), requests) << "all from the cache";
    EXPECT_EQ(test::readText(folder() / "app.js"), script);
    EXPECT_EQ(fs::hard_link_count(folder() / "app.js"), shared);
    // Proves that links were really attempted and refused in the second pass, so the correct
    // content there came through the fallback.
    EXPECT_EQ(fixture.files.injectedFailures(FaultyFileSystem::Operation::LinkFile) > 0, linksFail);
  }
}

// Bundle files taken from the cache are the cache entries themselves (hard links): a second entry for
// the same stored name must replace the file, never write into it, or the cache entry would change
// under its hash.
TEST_F(ManifestDownloadTest, ANameListedTwiceNeverWritesThroughACacheEntry) {
  const std::string cached = "export const from = 'cache';\n";
  const std::string fresh = "export const from = 'builtin';\n";
  const fs::path entryFile = cache() / (sha256Hex(cached) + "_app.js");
  // The entry is planted directly under the hash of its content, so the first of the two colliding
  // names is served from the cache without a download.
  fs::create_directories(cache());
  test::writeText(entryFile, cached);
  putBuiltin("index.html", "<h1>v1</h1>");
  putBuiltin("js/app.js", fresh);
  // "js/app.js" and "js/app.js.br" are both stored as js/app.js. The first comes from the cache,
  // the second from the builtin folder with other content, and no server answer is scripted for
  // either.
  engine->downloadManifest({entry("index.html", "<h1>v1</h1>"), entry("js/app.js", cached),
                            ManifestEntry{"js/app.js.br", sha256Hex(fresh), std::string(kBase) + "js/app.js.br"}},
                           "2.0.0", "");
  EXPECT_EQ(test::readText(entryFile), cached);
  // The entry listed later decides the content of the stored file, while the cache entry above
  // keeps the bytes that match its name.
  EXPECT_EQ(test::readText(folder() / "js/app.js"), fresh);
}

TEST_F(ManifestDownloadTest, AZeroByteCacheEntryCountsOnlyForTheHashOfEmptyContent) {
  putBuiltin("index.html", "<h1>v1</h1>");
  struct Case {
    const char* name;
    std::string content;
    bool fromCache;
  };
  for (const Case& c :
       {Case{"empty content", "", true}, Case{"content evicted to 0 bytes", "var x=1;", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fixture.files.removeAll(cache()).ok());
    EXPECT_TRUE(fixture.files.removeAll(folder()).ok());
    http.clear();
    fs::create_directories(cache());
    // The file is empty in both cases and only the hash in its name differs. For empty content
    // that hash is right; for "var x=1;" no empty file can match it.
    test::writeText(cache() / (sha256Hex(c.content) + "_a.js"), "");
    serve("a.js", c.content);
    const std::vector<ManifestEntry> manifest = {entry("index.html", "<h1>v1</h1>"),
                                                 entry("a.js", c.content)};
    // The cache is asked directly as well as through the engine, so the rule is checked at its
    // source and in the list of missing files below.
    EXPECT_EQ(
        ManifestCache(fixture.files, cache()).counts(sha256Hex(c.content), sha256Hex(c.content) + "_a.js"),
        c.fromCache);
    EXPECT_EQ(engine->getMissingBundleFiles(manifest, "").empty(), c.fromCache);
    engine->downloadManifest(manifest, "2.0.0", "");
    // The answer is scripted in both cases, so zero requests means the cache entry was used and
    // not that the server had nothing to give.
    EXPECT_EQ(http.requestCount(), c.fromCache ? 0u : 1u);
    EXPECT_EQ(test::readText(folder() / "a.js"), c.content);
    // A downloaded file replaces the entry that did not count.
    EXPECT_EQ(test::readText(cache() / (sha256Hex(c.content) + "_a.js")), c.content);
  }
}

TEST_F(ManifestDownloadTest, AnEntryWithoutAHashFailsTheBundleAfterTheQueueDrains) {
  serve("index.html", "<h1>v2</h1>");
  // The hash is present but empty, and is treated like one that is absent. The entry before it is
  // valid and could be served, yet the bundle fails as a whole.
  const std::vector<ManifestEntry> manifest = {
      entry("index.html", "<h1>v2</h1>"),
      ManifestEntry{"b.js", std::string(""), std::string(kBase) + "b.js"}};
  const auto error = failure(manifest);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "ManifestEntryError");
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->description(), "Manifest entry is missing file_hash for b.js");
  EXPECT_EQ(status(), "error");
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Missing file_hash for manifest entry: b.js"));
  EXPECT_FALSE(engine->bundleExists(kId));
  // The flag was set before the queue ran: nothing was fetched.
  EXPECT_EQ(http.requestCount(), 0u);
}

TEST_F(ManifestDownloadTest, AVersionThatKeepsFailingKeepsOneErrorRecordByManifestOrArchive) {
  int drawn = 0;
  // Each attempt draws a new id, unlike the fixed one of the fixture. Otherwise every attempt
  // would overwrite the same record and leftovers could not be seen.
  engine->setDownloadIdSource([&] { return "Rpt000000" + std::to_string(drawn++); });
  const std::vector<ManifestEntry> broken = {ManifestEntry{"b.js", std::string(""), std::string(kBase) + "b.js"}};
  http.respond("https://cdn.example.com/r.zip", 404, "");
  // Another version's failure is none of these attempts' business.
  ASSERT_TRUE(engine->saveBundleInfo("Other00000", BundleInfo("Other00000", "2.9.0", BundleStatus::ERROR)));
  // Collects the ids of error records for one version name, so records of other versions cannot
  // hide or inflate the result.
  const auto failedRecords = [&](const std::string& version) {
    std::vector<std::string> ids;
    for (const BundleInfo& info : engine->list(true))
      if (info.isErrorStatus() && info.getVersionName() == version) ids.push_back(info.getId());
    return ids;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The manual clock does not move by itself; a second between attempts gives each one a later
    // time.
    fixture.clock.advance(std::chrono::seconds(1));
    EXPECT_ANY_THROW(engine->downloadManifest(broken, "3.0.0", ""));
  }
  // Attempts 0, 1 and 2 drew Rpt0000000 to Rpt0000002, and only the newest record is left.
  EXPECT_EQ(failedRecords("3.0.0"), std::vector<std::string>{"Rpt0000002"});
  for (int attempt = 0; attempt < 3; ++attempt) {
    fixture.clock.advance(std::chrono::seconds(1));
    // The same rule for a zip archive, failing here through the 404. The counter goes on from 3,
    // so the survivor is Rpt0000005.
    EXPECT_ANY_THROW(engine->download("https://cdn.example.com/r.zip", "3.0.1", ""));
  }
  EXPECT_EQ(failedRecords("3.0.1"), std::vector<std::string>{"Rpt0000005"});
  // Cleaning up after 3.0.1 must leave the records of the two other versions alone.
  EXPECT_EQ(failedRecords("3.0.0"), std::vector<std::string>{"Rpt0000002"});
  EXPECT_EQ(failedRecords("2.9.0"), std::vector<std::string>{"Other00000"});
  EXPECT_TRUE(fixture.log.contains(LogLevel::info, "Deleted abandoned download record"));
}

TEST_F(ManifestDownloadTest, ACutTransferResumesWithARangeAndA416CompletesFromThePartialFile) {
  putBuiltin("index.html", "<h1>v1</h1>");
  const std::string body(300000, 'q');
  const std::string url = std::string(kBase) + "big.js";
  const std::vector<ManifestEntry> manifest = {entry("index.html", "<h1>v1</h1>"), entry("big.js", body)};

  // The transfer breaks off after 100000 of 300000 bytes, leaving a usable beginning on disk.
  ScriptedResponse cut;
  cut.body = body;
  cut.cutAfter = 100000;
  http.respond(url, cut);
  const auto error = failure(manifest);
  ASSERT_TRUE(error);
  EXPECT_EQ(status(), "error");
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Manifest file download network error"));
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Manifest file download failed: big.js"));
  // The name is derived from the expected hash and the URL, so a later attempt for the same
  // content and address finds the file again.
  const fs::path partial = cache() / ManifestCache::partialName(sha256Hex(body), url);
  EXPECT_EQ(fs::file_size(partial), 100000u);
  // A cut file stays a partial file and never gets a name that claims a verified hash.
  EXPECT_TRUE(cacheEntries().empty());

  http.clear();
  serve("big.js", body);
  engine->downloadManifest(manifest, "2.0.0", "");
  ASSERT_EQ(http.requestsTo(url).size(), 1u);
  // Bytes 0 to 99999 are already there, so the request starts at offset 100000, the size of the
  // partial file. The open end asks for everything after it.
  EXPECT_EQ(http.requestsTo(url)[0].headers.at("Range"), "bytes=100000-");
  EXPECT_EQ(test::readText(folder() / "big.js"), body);
  EXPECT_FALSE(fs::exists(partial));

  // A partial file that already holds everything: the server answers 416.
  EXPECT_TRUE(fixture.files.removeAll(cache()).ok());
  fs::create_directories(cache());
  // With all 300000 bytes present, the next offset lies just past the end of the file, which is
  // what a server answers with 416. The download must then finish from the file and not fail.
  test::writeText(partial, body);
  http.clear();
  http.respond(url, 416, "");
  EXPECT_TRUE(fixture.files.removeAll(folder()).ok());
  engine->downloadManifest(manifest, "2.0.0", "");
  EXPECT_TRUE(fixture.log.contains(LogLevel::info, "Range not satisfiable, using existing partial big.js"));
  EXPECT_EQ(test::readText(folder() / "big.js"), body);
}

TEST_F(ManifestDownloadTest, BadFilesFailTheBundleAndLeaveNothingUnverified) {
  putBuiltin("index.html", "<h1>v1</h1>");
  const std::string content(100000, 'z');
  const std::string stream = brotliOf(content);
  struct Case {
    const char* name;
    ManifestEntry entry;
    ScriptedResponse answer;
    std::string domain;
    std::string description;
    std::string action;
  };
  auto answer = [](int status, std::string body) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  const std::string url = std::string(kBase) + "a.js";
  const std::string brUrl = std::string(kBase) + "a.js.br";
  // The truncated stream is valid up to where it stops, so the decoder stalls waiting for more;
  // the corrupt one keeps 10 good bytes and then turns to 0xff, so decoding fails. Both report the
  // same domain and action but different descriptions. The case that is not HTTP expects no
  // particular statistic, marked by an empty action.
  const std::vector<Case> cases = {
      {"wrong content", entry("a.js", "right"), answer(200, "wrong"), "ChecksumError",
       "Computed checksum is not equal to required checksum (" + sha256Hex("wrong") +
           " != " + sha256Hex("right") + ") for file a.js at url " + url,
       "download_manifest_checksum_fail"},
      {"corrupt Brotli", ManifestEntry{"a.js.br", sha256Hex(content), brUrl},
       answer(200, stream.substr(0, 10) + std::string(50, '\xff')), "BrotliDecompressionError",
       "Failed to decompress Brotli data for file a.js.br", "download_manifest_brotli_fail"},
      {"truncated Brotli", ManifestEntry{"a.js.br", sha256Hex(content), brUrl},
       answer(200, stream.substr(0, stream.size() / 2)), "BrotliDecompressionError",
       "Brotli decompression stalled", "download_manifest_brotli_fail"},
      {"not found", entry("a.js", "right"), answer(404, "nope"), "StatusCodeError",
       "Failed to fetch. Status code (404) invalid for file a.js at url " + url,
       "download_manifest_file_fail"},
      {"not http", ManifestEntry{"a.js", sha256Hex("x"), std::string("file:///etc/passwd")}, answer(200, ""),
       "ManifestDownloadError", "Invalid manifest download URL for file a.js: file:///etc/passwd", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http.clear();
    http.respond(c.entry.download_url.value_or(""), c.answer);
    // An empty cache for each case keeps files of an earlier case from being reused, and makes the
    // checks for leftovers below speak for this case alone.
    EXPECT_TRUE(fixture.files.removeAll(cache()).ok());
    const auto error = failure({entry("index.html", "<h1>v1</h1>"), c.entry});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), c.domain);
    EXPECT_EQ(error->description(), c.description);
    EXPECT_EQ(status(), "error");
    // The folder goes as a whole, including the builtin index.html that was fine, while the record
    // stays behind with the status error.
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_TRUE(cacheEntries().empty());
    EXPECT_TRUE(partialFiles().empty());
    if (!c.action.empty()) {
      const auto sent = fixture.stats->sent();
      EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const SentStats& s) {
        // File statistics name the version and the file together, for example "2.0.0:a.js.br".
        return s.action == c.action && s.versionName == "2.0.0:" + *c.entry.file_name;
      })) << c.action;
    }
  }
}

TEST_F(ManifestDownloadTest, ABrotliBombStopsAtTheRoomLeftForTheBundle) {
  putBuiltin("index.html", "<h1>v1</h1>");
  // Room for the bundle: the free space less the expected size, here the least the disk check lets
  // through (twice the expected 50 MiB) less 50 MiB.
  fixture.files.setFreeSpace(2 * ManifestDownload::kMinimumExpectedSize);
  // One byte more than the room allows. Zeros compress to a tiny body, so neither the transfer nor
  // its size gives a warning; only the output of the decoder can.
  const std::string huge(ManifestDownload::kMinimumExpectedSize + 1, '\0');
  serve("bomb.js.br", brotliOf(huge));
  // The hash is the right one for the whole output, so a checksum mismatch cannot be what stops
  // this file.
  const auto error =
      failure({entry("index.html", "<h1>v1</h1>"),
               ManifestEntry{"bomb.js.br", sha256Hex(huge), std::string(kBase) + "bomb.js.br"}});
  ASSERT_TRUE(error);
  // The caller gets the general decompression error; the actual reason, the limit on output, is in
  // the log alone.
  EXPECT_EQ(error->description(), "Failed to decompress Brotli data for file bomb.js.br");
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Brotli output exceeds the room left for this bundle"));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ManifestDownloadTest, TheStoredBrotliFormsNeedNoDecoder) {
  putBuiltin("index.html", "<h1>v1</h1>");
  // The explicit length is needed because the second byte is zero, where a string built from the
  // plain literal would end.
  serve("e.txt.br", std::string("\x1b\x00\x06", 3));
  // The text stands uncompressed in the body, between three leading bytes and a closing 0x03, so
  // it can be copied out as it is.
  serve("s.txt.br", std::string("\x0b\x02\x80", 3) + "hello" + "\x03");
  engine->downloadManifest({entry("index.html", "<h1>v1</h1>"),
                            ManifestEntry{"e.txt.br", sha256Hex(""), std::string(kBase) + "e.txt.br"},
                            ManifestEntry{"s.txt.br", sha256Hex("hello"), std::string(kBase) + "s.txt.br"}},
                           "2.0.0", "");
  EXPECT_EQ(test::readText(folder() / "e.txt"), "");
  EXPECT_EQ(test::readText(folder() / "s.txt"), "hello");
}

// Inputs longer than the decoder's 256 KiB input buffer, in both forms: the pieces join up.
// Files up to the held size arrive in memory, larger ones through their partial file: both whole.
TEST_F(ManifestDownloadTest, BrotliInputsSpanningSeveralBuffersAndFilesBeyondTheHeldSizeArriveWhole) {
  putBuiltin("index.html", "<h1>v1</h1>");
  // A linear congruential generator: unsigned arithmetic wraps at 2^32 and the top eight bits
  // become the next byte. A given seed always yields the same data, and such noise hardly shrinks
  // under Brotli, which keeps the compressed inputs long.
  auto noiseOf = [](size_t size, uint32_t state) {
    std::string noise(size, '\0');
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    return noise;
  };
  const std::string noise = noiseOf(600000, 12345);
  // 70000 bytes above the held size, so this content takes the route through a partial file.
  const std::string large = noiseOf(ManifestDownload::kHoldBytes + 70000, 777);
  // The content itself ends in 0x03, the same byte that closes the stream, so the body ends in two
  // of them. Just the last may be dropped; the 300001 bytes before it must all arrive.
  const std::string stored = std::string(300000, 'w') + "\x03";
  serve("stored.bin.br", std::string("\x0b\x02\x80", 3) + stored + "\x03");
  serve("noise.bin.br", brotliOf(noise));
  serve("large.bin.br", brotliOf(large));
  serve("large.bin", large);
  // These two preconditions guard the test itself: if the noise compressed better, or the
  // constants grew, the inputs would no longer span several buffers or pass the held size, and the
  // test would prove nothing.
  ASSERT_GT(brotliOf(noise).size(), 2 * BrotliFileDecoder::kBufferSize);
  ASSERT_GT(static_cast<int64_t>(brotliOf(large).size()), ManifestDownload::kHoldBytes);
  // The last two entries have the same content and hash but different addresses, one compressed
  // and one plain, so the large size is covered with and without the decoder.
  engine->downloadManifest(
      {entry("index.html", "<h1>v1</h1>"),
       ManifestEntry{"stored.bin.br", sha256Hex(stored), std::string(kBase) + "stored.bin.br"},
       ManifestEntry{"noise.bin.br", sha256Hex(noise), std::string(kBase) + "noise.bin.br"},
       ManifestEntry{"a/large.bin.br", sha256Hex(large), std::string(kBase) + "large.bin.br"},
       ManifestEntry{"b/large.bin", sha256Hex(large), std::string(kBase) + "large.bin"}},
      "2.0.0", "");
  EXPECT_EQ(test::readText(folder() / "stored.bin"), stored);
  EXPECT_EQ(test::readText(folder() / "noise.bin"), noise);
  EXPECT_EQ(test::readText(folder() / "a/large.bin"), large);
  EXPECT_EQ(test::readText(folder() / "b/large.bin"), large);
  EXPECT_TRUE(partialFiles().empty());
}

TEST_F(ManifestDownloadTest, PathsLeavingTheBundleFolderAreRefused) {
  putBuiltin("index.html", "<h1>v1</h1>");
  // The names climb out with "..", start at the root, use a backslash, become empty once ".br" is
  // taken off, or lead back to the bundle folder itself, as "a/.." does.
  for (const std::string name : {"../evil.js", "../../evil.js", "/tmp/evil.js", "a\\b.js", ".br", "a/.."}) {
    SCOPED_TRACE(name);
    // The server would deliver the file, so a failure cannot come from a missing answer.
    serve(name, "evil");
    // The type of the error is left open here; the log line and the statistic below identify the
    // reason.
    const auto error = failure<std::exception>({entry("index.html", "<h1>v1</h1>"), entry(name, "evil")});
    ASSERT_TRUE(error);
    EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Invalid manifest file path: " + name));
    const auto sent = fixture.stats->sent();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const SentStats& s) {
      return s.action == "manifest_path_fail" && s.versionName == "2.0.0:" + name;
    }));
    EXPECT_FALSE(fs::exists(fixture.container.library() / "evil.js"));
    EXPECT_FALSE(fs::exists(fixture.container.root() / "evil.js"));
    EXPECT_EQ(status(), "error");
  }
  // The client is not cleared in the loop, so this covers all six names: a bad path stops the
  // bundle before anything is fetched, the valid entries included.
  EXPECT_EQ(http.requestCount(), 0u);
}

TEST_F(ManifestDownloadTest, AFileEncryptedForAnotherKeyFailsDecryption) {
  const test::TestRsaKey& key = test::sharedKey();
  ASSERT_FALSE(engine->setPublicKey(key.publicPkcs1Pem()));
  const std::string content = "<h1>secret</h1>";
  // The manifest hash is signed with the key the engine knows, so that part is in order and only
  // the session key is wrong.
  const auto digest = crypto::sha256(content.data(), content.size());
  const std::string signedHash =
      crypto_encoding::hexEncode(key.sign(crypto::Bytes(digest.begin(), digest.end())));
  const crypto::Bytes aesKey(16, 7);
  // The session key is two base64 parts joined by a colon: 16 bytes, then the AES key processed
  // with the other key pair. The public key set above cannot recover it.
  const std::string sessionKey = crypto_encoding::base64Encode(crypto::Bytes(16, 1)) + ":" +
                                 crypto_encoding::base64Encode(test::otherKey().sign(aesKey));
  // 32 bytes are two whole AES blocks, so the length of the body gives no reason of its own to
  // fail.
  serve("index.html", std::string(32, 'e'));
  const auto error = failure<CustomError>(
      {ManifestEntry{"index.html", signedHash, std::string(kBase) + "index.html"}}, sessionKey);
  ASSERT_TRUE(error);
  // The message speaks of a zip although a single manifest file failed; the same error text serves
  // here.
  EXPECT_EQ(error->description(), "Decoding the zip failed with this key");
  EXPECT_EQ(fixture.stats->actions().back(), "decrypt_fail");
  EXPECT_TRUE(cacheEntries().empty());
  EXPECT_TRUE(partialFiles().empty());
  EXPECT_EQ(status(), "error");
}

// The limit is one hour: 3599 seconds stay and 3601 go. A verified entry past that age still stays
// if a bundle shares it through a hard link.
TEST_F(ManifestDownloadTest, StalePartialFilesAndUnusedEntriesGoAndTheRestStays) {
  putBuiltin("index.html", "<h1>v1</h1>");
  fs::create_directories(cache());
  fixture.installBundle("Kept012345", "1.0.0");
  const int64_t now = fixture.clock.wallMs();
  const auto verified = [](const std::string& content, const std::string& name) { return sha256Hex(content) + "_" + name; };
  struct Case {
    std::string name;
    int64_t ageSeconds;
    bool sharedWithABundle;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"partial_old_x.tmp", 3601, false, false},
      {"partial_new_x.tmp", 3599, false, true},
      {verified("gone", "a.js"), 3601, false, false},    // its bundle is gone: evicted
      {verified("fresh", "b.js"), 3599, false, true},    // may have just been copied in
      {verified("shared", "c.js"), 7200, true, true},    // a stored bundle's file is this file
      {"notes.txt", 7200, false, true},                  // not an entry of the cache
  };
  for (const Case& c : cases) {
    // The content is the file's own name, which makes its size predictable. It does not match the
    // hash in the name, so the outcome depends on age and links and not on the bytes.
    test::writeText(cache() / c.name, c.name);
    if (c.sharedWithABundle) fs::create_hard_link(cache() / c.name, fixture.folderOf("Kept012345") / "c.js");
    // The age is set last, since writing the file would give it a new time. The clock counts in
    // milliseconds, so 3601 seconds are 3601000.
    EXPECT_TRUE(fixture.files.setModified(cache() / c.name, now - c.ageSeconds * 1000).ok());
  }
  // The link bears a valid entry name but points at the temporary folder of the whole test. It
  // must be removed as a link, without following it and deleting what it points to.
  fs::create_directory_symlink(fixture.dir.path(), cache() / verified("linked", "d.js"));
  engine->downloadManifest({entry("index.html", "<h1>v1</h1>")}, "2.0.0", "");
  for (const Case& c : cases) EXPECT_EQ(fs::exists(cache() / c.name), c.stays) << c.name;
  EXPECT_FALSE(fs::is_symlink(cache() / verified("linked", "d.js")));
  EXPECT_TRUE(fs::exists(fixture.dir.path()));
  EXPECT_TRUE(fixture.log.contains(LogLevel::warn, "Removed an untrusted file cache entry"));
  EXPECT_TRUE(fixture.log.contains(LogLevel::info, "Evicted unused file cache entries"));
  // One evicted entry with 69 bytes: 64 hex digits, the underscore and "a.js". The stale partial
  // file and the removed link are not part of this count.
  EXPECT_TRUE(fixture.log.contains(LogLevel::debug, "Files: 1, Bytes: " + std::to_string(cases[2].name.size())));
}

TEST_F(ManifestDownloadTest, TooLittleFreeSpaceStopsBeforeAnyRecord) {
  // One byte short of the requirement, which is twice the expected size. With 600 entries that
  // size follows the number of entries, as the required figure in the log shows.
  fixture.files.setFreeSpace(2 * 600 * ManifestDownload::kPerEntrySize - 1);
  std::vector<ManifestEntry> manifest(600, entry("a.js", "a"));
  EXPECT_THROW(engine->downloadManifest(manifest, "2.0.0", ""), CustomError);
  // The check comes before the record is stored, so this failure leaves no error record, unlike
  // the failures during a download.
  EXPECT_FALSE(engine->hasBundleInfo(kId));
  EXPECT_TRUE(fixture.log.contains(
      LogLevel::error,
      "Insufficient disk space. Available: " + std::to_string(2 * 600 * ManifestDownload::kPerEntrySize - 1) +
          ", Required: " + std::to_string(2 * 600 * ManifestDownload::kPerEntrySize)));
}

TEST_F(ManifestDownloadTest, AnArchiveInstallFillsTheCacheWithFilesTheBuiltinBundleLacks) {
  putBuiltin("index.html", "<h1>v1</h1>");
  fixture.installBundle("Ar0123456a", "1.5.0");
  // Made equal to the builtin copy, so this file has no need of a cache entry and only
  // assets/app.js is expected.
  test::writeText(fixture.folderOf("Ar0123456a") / "index.html", "<h1>v1</h1>");
  engine->populateDeltaCache("Ar0123456a");
  const std::string app = test::readText(fixture.folderOf("Ar0123456a") / "assets/app.js");
  EXPECT_EQ(cacheEntries(), std::vector<std::string>{sha256Hex(app) + "_app.js"});

  // With a manifest's hashes the files are linked in under them; a Brotli name is looked for in the
  // builtin folder as it stands.
  EXPECT_TRUE(fixture.files.removeAll(cache()).ok());
  putBuiltin("assets/app.js.br", app);
  // With the manifest given, both entries are found in the builtin folder, the first under its
  // full name with ".br", so nothing is linked.
  engine->populateDeltaCache("Ar0123456a", std::vector<ManifestEntry>{entry("assets/app.js.br", app),
                                                                      entry("index.html", "<h1>v1</h1>")});
  EXPECT_TRUE(cacheEntries().empty()) << "both are in the builtin folder";
  EXPECT_TRUE(fixture.files.removeAll(builtin() / "assets/app.js.br").ok());
  engine->populateDeltaCache("Ar0123456a", std::vector<ManifestEntry>{entry("assets/app.js.br", app)});
  // Once the builtin copy is gone, the same entry is matched to the bundle's assets/app.js, and
  // the cache name again lacks the ".br".
  EXPECT_EQ(cacheEntries(), std::vector<std::string>{sha256Hex(app) + "_app.js"});
  // Two names, the cache entry and the file in the bundle folder: the archive's content is not
  // stored twice.
  EXPECT_EQ(fs::hard_link_count(cache() / (sha256Hex(app) + "_app.js")), 2u);

  // The builtin folder is read in one walk; a folder in it reached through a link is still looked
  // into, file by file.
  EXPECT_TRUE(fixture.files.removeAll(cache()).ok());
  EXPECT_TRUE(fixture.files.removeAll(builtin() / "assets").ok());
  putBuiltin("real/app.js", app);
  // The target "real" is relative, so it is resolved from the folder that holds the link, the
  // builtin folder. "assets/app.js" thus leads to real/app.js.
  fs::create_directory_symlink("real", builtin() / "assets");
  engine->populateDeltaCache("Ar0123456a");
  EXPECT_TRUE(cacheEntries().empty()) << "assets/app.js is in the builtin folder through its link";
  // An id without a folder is no error: the call logs a line and returns.
  engine->populateDeltaCache("Zz0123456a");
  EXPECT_TRUE(fixture.log.contains(LogLevel::debug, "Skip delta cache population: bundle dir missing"));
}

// The samples fit twice the processor count, kept between 8 and 64: 1 gives 2 and is raised to 8,
// 6 gives 12, and 64 gives 128 and is cut to 64.
TEST(ManifestQueue, WidthFollowsTheProcessorCountWithinBounds) {
  EXPECT_EQ(ManifestDownload::queueWidth(1), 8);
  EXPECT_EQ(ManifestDownload::queueWidth(6), 12);
  EXPECT_EQ(ManifestDownload::queueWidth(64), 64);
}

// The query and the fragment are dropped, the port stays, and a trailing slash does not lead to a
// double one. Text that is no URL simply gets the suffix appended, so the function has a result
// for it too.
TEST(ManifestSize, TheSizeQueryGoesToManifestSizeBelowTheUpdatePath) {
  EXPECT_EQ(manifestSizeUrl("https://u.example.com/updates?x=1"),
            "https://u.example.com/updates/manifest_size");
  EXPECT_EQ(manifestSizeUrl("https://u.example.com/api/updates/"),
            "https://u.example.com/api/updates/manifest_size");
  EXPECT_EQ(manifestSizeUrl("https://u.example.com"), "https://u.example.com/manifest_size");
  EXPECT_EQ(manifestSizeUrl("https://u.example.com:8080/#frag"), "https://u.example.com:8080/manifest_size");
  EXPECT_EQ(manifestSizeUrl("not a url"), "not a url/manifest_size");
}

TEST_F(ManifestDownloadTest, TheSizeQueryAnswersTheServiceOrAZeroMapWithTheKindOfError) {
  const std::vector<ManifestEntry> manifest = {entry("a.js", "a")};
  const std::string url = "https://u.example.com/updates/manifest_size";
  // An empty manifest has nothing to ask about, so the zero map comes back without a request, and
  // without an error key.
  EXPECT_EQ(engine->getBundleDownloadSize("https://u.example.com/updates?x=1", "2.0.0", {}),
            (Json{{"totalSize", 0}, {"knownFiles", 0}, {"unknownFiles", 0}, {"files", Json::array()}}));
  EXPECT_EQ(http.requestCount(), 0u);

  http.respond(url, 200, R"({"totalSize": 12, "knownFiles": 1})");
  // A good answer is passed on as the service gave it; keys it left out, such as "files", are not
  // filled in.
  EXPECT_EQ(engine->getBundleDownloadSize("https://u.example.com/updates?x=1", "2.0.0", manifest),
            (Json{{"totalSize", 12}, {"knownFiles", 1}}));
  const Json sent = Json::parse(http.requestsTo(url).at(0).body);
  EXPECT_EQ(sent["version"], "2.0.0");
  EXPECT_EQ(sent["manifest"], manifestToJson(manifest));
  EXPECT_TRUE(sent.contains("device_id"));

  // The answers are functions because the client is cleared for each case; an answer scripted
  // while building the table would be lost.
  struct Case {
    const char* name;
    std::function<void()> script;
    const char* kind;
  };
  // Only a time-out has a kind of its own among the transport failures. "[1]" is valid JSON but
  // not an object, so it counts as a parse error, as does an empty body.
  const std::vector<Case> cases = {
      {"server error", [&] { http.respond(url, 500, "{}"); }, "response_error"},
      {"transport", [&] { http.fail(url, http_error_code::kCannotConnect, "refused"); }, "response_error"},
      {"time-out", [&] { http.fail(url, http_error_code::kTimedOut, "slow"); }, "timeout_error"},
      {"array", [&] { http.respond(url, 200, "[1]"); }, "parse_error"},
      {"empty", [&] { http.respond(url, 200, ""); }, "parse_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http.clear();
    c.script();
    // No failure is thrown to the caller: it gets the zero map with the kind of error added, and
    // can read the same keys as from the answer for an empty manifest.
    const Json answer = engine->getBundleDownloadSize("https://u.example.com/updates", "2.0.0", manifest);
    EXPECT_EQ(answer["error"], c.kind);
    EXPECT_EQ(answer["totalSize"], 0);
    EXPECT_EQ(answer["files"], Json::array());
  }
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Error getting bundle download size"));
}

}  // namespace
}  // namespace lumorel
