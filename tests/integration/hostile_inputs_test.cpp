// Hostile archives and hostile servers, one table: each is refused through the normal failure path
// with its own log line, the record ends in ERROR, and nothing is written outside the container's
// bundle folders (a sentinel beside the container and the container's own files are checked after
// every case). Real HTTP (libcurl) against a local server, real archives, real disk.
#include <gtest/gtest.h>
#include <brotli/encode.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "LumorelPlugin/bundle/archive_download_error.h"
#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "support/engine_fixture.h"
#include "support/fixtures/zips/zip_fixtures.h"
#include "support/test_server_files.h"
#include "support/test_server_local.h"
#include "support/tree_files.h"

namespace lumorel {
namespace {

// The one bundle id that all downloads here get. It is part of the bundle folder and of the
// package_ and update_ file names, so what one case leaves behind would be met by the next.
constexpr const char* kId = "Hst0123456";

// A file that cannot be opened reads as an empty string, not as an error.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a short Python program that writes or patches the archive at `path`.
void python(const std::string& program, const fs::path& path) {
  const fs::path script = path.string() + ".py";
  // The unnamed stream is closed at the end of this statement, so the script is fully on disk
  // before python3 starts.
  std::ofstream(script) << program;
  // A fatal assertion leaves only this helper: after a failed script the test is marked failed,
  // but its body carries on.
  ASSERT_EQ(std::system(("python3 " + script.string() + " " + path.string()).c_str()), 0) << program;
}

// Every regular file and link below `folder`, relative path → content (a link's target).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // With the error code, a folder that is missing gives an empty map instead of an exception.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(folder).string();
    // Links are tested first because is_regular_file() follows them: a link to a file would
    // otherwise be recorded with the content of its target.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = readAll(it->path());
    }
  }
  return out;
}

// Joins the real HTTP client and zip reader to the fixture's container, log and statistics. The
// engine is declared after the client and reader it was made with, so it is also destroyed before
// them.
class HostileInputs : public ::testing::Test {
 protected:
  HostileInputs() {
    engine = fixture.makeDownloadingEngine(http, reader, kId);
    outside = fixture.dir.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "outside the container";
    std::ofstream(fixture.container.documents() / "keep.txt") << "the app's own document";
  }
  // Work still queued on the dispatcher runs while the engine exists; only then is the engine
  // released.
  ~HostileInputs() override {
    fixture.dispatcher.runUntilIdle();
    engine.reset();
  }

  EngineFixture fixture;
  CurlHttpClient http;
  LibzipZipReader reader;
  std::unique_ptr<OveloUpdater> engine;
  fs::path outside;
};

TEST_F(HostileInputs, EachIsRefusedWithItsLogLineAndNothingIsWrittenOutsideTheContainer) {
  const fs::path made = fixture.dir.path() / "made";
  fs::create_directories(made);
  // The process id keeps the name apart from that of another run, so a file found there later can
  // only come from this one.
  const std::string absoluteTarget = "/tmp/lumorel-hostile-" + std::to_string(::getpid()) + ".js";
  // Returns the bytes rather than the path, since the server hands archives out from memory.
  auto archive = [&](const std::string& name, const std::vector<test::ArchiveEntrySpec>& entries) {
    test::writeArchiveWithPython(made / name, entries);
    return readAll(made / name);
  };
  const std::string good = archive("good.zip", {{"index.html", "<html>good</html>"}, {"app.js", std::string(5000, 'g')}});

  // The key serves twice: as the route on the server and as the path of the matching row in the
  // table.
  std::map<std::string, std::string> archives;
  archives["zip-slip"] = archive("slip.zip", {{"index.html", "<html>"}, {"../../../outside/evil.js", "evil"}});
  archives["absolute"] = archive("absolute.zip", {{"index.html", "<html>"}, {absoluteTarget, "evil"}});
  archives["backslash"] = archive("backslash.zip", {{"index.html", "<html>"}, {"..\\..\\outside\\evil.js", "evil"}});
  // The link comes before the file that goes through it, so an unpacker that made the link and
  // followed it would write outside the bundle.
  archives["symlink"] = archive("link.zip", {{"index.html", "<html>"},
                                             {"escape", "../../../../outside/keep.txt", test::ArchiveEntrySpec::Kind::Link},
                                             {"escape/evil.js", "evil"}});
  // Three entries that each declare 3.4 GB of zeros: 10 GB in all, refused from the listing alone.
  python(R"(import sys, zipfile, struct
path = sys.argv[1]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("index.html", "<html>")
    for n in range(3):
        z.writestr("zeros%d.bin" % n, bytes(1 << 16))
data = bytearray(open(path, "rb").read())
declared = 3400000000
at = 0
while True:
    at = data.find(b"PK\x03\x04", at)
    if at < 0: break
    name = data[at + 30: at + 30 + struct.unpack_from("<H", data, at + 26)[0]]
    if name.startswith(b"zeros"): struct.pack_into("<I", data, at + 22, declared)
    at += 4
at = 0
while True:
    at = data.find(b"PK\x01\x02", at)
    if at < 0: break
    name = data[at + 46: at + 46 + struct.unpack_from("<H", data, at + 28)[0]]
    if name.startswith(b"zeros"): struct.pack_into("<I", data, at + 24, declared)
    at += 4
open(path, "wb").write(data)
)", made / "bomb.zip");
  // Each zeros entry really holds 64 KiB. The script changes the declared size in the local header
  // (offset 22) and in the central directory (offset 24), so the two records agree.
  archives["bomb-10gb"] = readAll(made / "bomb.zip");
  // One entry that declares 1 KB and inflates to 64 MB of zeros: it stops at what it declared.
  python(R"(import sys, zipfile, struct
path = sys.argv[1]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("index.html", "<html>")
    z.writestr("liar.bin", bytes(64 << 20))
data = bytearray(open(path, "rb").read())
for sig, off, name_len_at, name_at in ((b"PK\x03\x04", 22, 26, 30), (b"PK\x01\x02", 24, 28, 46)):
    at = 0
    while True:
        at = data.find(sig, at)
        if at < 0: break
        name = data[at + name_at: at + name_at + struct.unpack_from("<H", data, at + name_len_at)[0]]
        if name == b"liar.bin": struct.pack_into("<I", data, at + off, 1024)
        at += 4
open(path, "wb").write(data)
)", made / "liar.zip");
  archives["declared-1kb-inflates-64mb"] = readAll(made / "liar.zip");
  // 100000 empty files plus index.html make 100001 entries, one over the maximum; being empty,
  // they cannot trip the size limit instead.
  python(R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("index.html", "<html>")
    for n in range(100000):
        z.writestr("f/%d" % n, "")
)", made / "many.zip");
  archives["entries-100001"] = readAll(made / "many.zip");
  // A zip file keeps its end-of-directory record last, so the first half has lost it.
  archives["truncated"] = good.substr(0, good.size() / 2);
  {
    std::string stored = archive("stored.zip", {{"index.html", "<html>stored content</html>", test::ArchiveEntrySpec::Kind::File, true, false}});
    // The local header takes 30 bytes and the name 10, so index 43 is the fourth content byte: the
    // "m" of "<html>" becomes "M". The length stays right, and only the checksum can tell.
    stored[30 + std::string("index.html").size() + 3] ^= 0x20;  // a byte of the stored content: its CRC no longer matches
    archives["wrong-crc"] = stored;
  }

  test::LocalTestServer server;
  for (const auto& [name, bytes] : archives) {
    // The handler keeps its own copy of the bytes and does not depend on the map.
    server.server().Get("/" + name, [bytes = bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "application/zip");
    });
  }
  // The provider never reports an end, so the transfer stops only when the client gives up, at 1
  // GiB or 4096 of these chunks.
  server.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [](size_t, httplib::DataSink& sink) {
      static const std::string chunk(256 * 1024, 'e');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  // Sends the first byte at once and then one each second, for about a minute. The connection is
  // never silent for 2 s, so it takes a limit on the whole download to end it.
  server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      return offset < 60 && sink.write("P", 1);
    });
  });
  // The redirect leads from HTTP to a local file; libcurl must refuse the protocol instead of
  // reading it.
  server.server().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  const std::string base = server.start();
  // Gives the "timed out after 2s" of the slow row.
  engine->setTimeout(2.0);
  engine->setDownloadIdSource([] { return std::string(kId); });
  // 8 GiB lies well above the 1 GiB download and 2 GiB unpacking maximums in the table, so those
  // limits are what refuses, not a lack of space.
  fixture.files.setFreeSpace(int64_t{8} << 30);

  const auto outsideBefore = snapshot(outside);
  struct Case {
    std::string path;
    std::string errorLine;   // the refusal, at error level
    std::string detail;      // the line after it that says why (debug level), a prefix
    std::string statistic;   // the statistics action sent for it, if any
  };
  const std::string unzipError = "Error: The file cannot be unzip";
  // The sizes follow from the archives: 3 × 3400000000 plus the 6 bytes of "<html>" is
  // 10200000006, against a maximum of 2 GiB. Details that go on with a temporary path or a library
  // text are cut short, as only the start is compared.
  const std::vector<Case> cases = {
      {"zip-slip", "Failed to unzip file", unzipError, "canonical_path_fail"},
      {"absolute", "Failed to unzip file", unzipError, "canonical_path_fail"},
      {"backslash", "Unzip failed: Windows path not supported", "Invalid path: ..\\..\\outside\\evil.js", "windows_path_fail"},
      {"symlink", "Failed to unzip file", unzipError, "unzip_fail"},
      {"bomb-10gb", "Unzip failed: the archive unpacks to more than the maximum size", "Size: 10200000006, Maximum: 2147483648",
       "unzip_fail"},
      {"declared-1kb-inflates-64mb", "Failed to unzip file",
       "Error: Cannot read entry \"liar.bin\" of ", ""},
      {"entries-100001", "Unzip failed: the archive has too many entries", "Entries: 100001, Maximum: 100000", "unzip_fail"},
      {"truncated", "Failed to unzip file", unzipError, ""},
      {"wrong-crc", "Failed to unzip file", "Error: Cannot read entry \"index.html\" of ", ""},
      {"endless", "Download larger than 1073741824 bytes, discarded", "Error: Download exceeds the maximum size of 1073741824 bytes", ""},
      {"slow", "download 6.6.6 timed out after 2s", "Error: Timed out downloading bundle from " + base + "/slow", ""},
      {"redirect", "Download failed", "Error: Protocol \"file\" not supported or disabled in libcurl", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this, a line logged by an earlier case could satisfy the checks of this one; several
    // rows expect the same error line.
    fixture.log.clear();
    // The statistics are not cleared between cases. Their count is remembered instead, and the
    // search below starts from there.
    const auto statsBefore = static_cast<std::ptrdiff_t>(fixture.stats->actions().size());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_ANY_THROW(engine->download(base + "/" + c.path, "6.6.6", ""));
    // The slow route would take about a minute to run out, so this bound also proves that the
    // download was cut off.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(fixture.log.contains(LogLevel::error, c.errorLine));
    const auto lines = fixture.log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LoggedLine& line) {
      return line.level == LogLevel::debug && line.message.starts_with(c.detail);
    })) << c.detail;
    // An empty statistic means that the row makes no claim, not that nothing may be sent.
    if (!c.statistic.empty()) {
      const auto actions = fixture.stats->actions();
      EXPECT_NE(std::find(actions.begin() + statsBefore, actions.end(), c.statistic), actions.end()) << c.statistic;
    }
    // The record must outlive the refusal, with its status set to error, while its bundle folder
    // must be gone.
    EXPECT_EQ(engine->getBundleInfo(std::string(kId)).getStatus(), "error");
    EXPECT_FALSE(fs::exists(fixture.folderOf(kId)));
    EXPECT_EQ(snapshot(outside), outsideBefore);
    EXPECT_FALSE(fs::exists(absoluteTarget));
    // Inside the container: the app's own files, and for a transfer that failed part-way the
    // partial download a retry resumes.
    const std::string partial = std::string("Documents/package_") + kId + ".tmp";
    for (const auto& [rel, content] : snapshot(fixture.container.root())) {
      // Three kinds of file may stay: the app's keep.txt, the partial package and the update_
      // files of this id. Anything else is reported by name.
      const bool kept = rel.ends_with("keep.txt") || rel == partial || rel.starts_with(std::string("Documents/update_") + kId);
      EXPECT_TRUE(kept) << "left in the container: " << rel;
    }
    // Removes package_<id>.tmp, update_<id>.dat and update_<id>.url.dat, so that the next case,
    // which has the same id, does not find a partial download to resume. Removing a file that is
    // not there is no error.
    for (const char* suffix : {".tmp", ".dat", ".url.dat"}) {
      fs::remove(fixture.container.documents() / ((suffix == std::string(".tmp") ? "package_" : "update_") + std::string(kId) + suffix));
    }
  }
}


// A few kilobytes of Brotli that inflate to 64 MiB of zeros, listed as a file of 1,000 bytes: the
// decoding stops at the size the manifest gives, not at the room left for the whole bundle (1 GiB or
// the free space), which it filled before.
TEST_F(HostileInputs, ABrotliFileThatInflatesPastItsManifestSizeIsRefusedThere) {
  const size_t inflated = size_t{64} << 20;
  std::string bomb;
  {
    BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    ASSERT_NE(encoder, nullptr);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 5);
    const std::string zeros(1 << 20, '\0');
    std::string out(1 << 16, '\0');
    for (size_t fed = 0; fed <= inflated; fed += zeros.size()) {
      const bool last = fed == inflated;
      size_t availableIn = last ? 0 : zeros.size();
      const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(zeros.data());
      do {
        size_t availableOut = out.size();
        uint8_t* nextOut = reinterpret_cast<uint8_t*>(out.data());
        ASSERT_TRUE(BrotliEncoderCompressStream(encoder, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
                                                &availableIn, &nextIn, &availableOut, &nextOut, nullptr));
        bomb.append(out.data(), out.size() - availableOut);
      } while (availableIn > 0 || BrotliEncoderHasMoreOutput(encoder) || (last && !BrotliEncoderIsFinished(encoder)));
    }
    BrotliEncoderDestroyInstance(encoder);
  }
  ASSERT_LT(bomb.size(), 64u * 1024);
  test::LocalTestServer server;
  server.server().Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>", "text/html");
  });
  server.server().Get("/app.js.br", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bomb, "application/octet-stream");
  });
  const std::string base = server.start();
  const auto outsideBefore = snapshot(outside);
  const CryptoCipher cipher;
  const fs::path sample = fixture.dir.path() / "sample";
  std::ofstream(sample) << "<html>";
  ManifestEntry index{"index.html", cipher.calcChecksum(sample.string()), base + "/index.html"};
  ManifestEntry app{"app.js.br", std::string(64, 'a'), base + "/app.js.br"};
  app.file_size = 1000;

  try {
    engine->downloadManifest({index, app}, "6.6.6", "");
    ADD_FAILURE() << "the download was accepted";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.domain(), "BrotliDecompressionError");
    EXPECT_EQ(e.description(), "Failed to decompress Brotli data for file app.js.br");
  }
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Brotli output exceeds the file's size in the manifest"));
  EXPECT_TRUE(fixture.log.contains(LogLevel::debug, "File: app.js.br, Size: 1000"));
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Manifest file download failed: app.js.br"));
  EXPECT_EQ(engine->getBundleInfo(std::string(kId)).getStatus(), "error");
  EXPECT_EQ(snapshot(outside), outsideBefore);
  // What the container keeps: the app's own files and the one verified file in the cache.
  for (const auto& [rel, content] : snapshot(fixture.container.root())) {
    const bool kept = rel.ends_with("keep.txt") || rel.starts_with("Library/Caches/ovelo_downloads/" + index.file_hash.value() + "_");
    EXPECT_TRUE(kept) << "left in the container: " << rel << " (" << content.size() << " bytes)";
  }
}

// A manifest the shell's install fetches from a URL is bounded like every answer that carries one: an
// endless body and 8 GiB of zeros are refused at the bound, with the install's own line, and the
// shell's memory stays near the bound (it grew to tens of GB before).
TEST(HostileManifestSource, AnEndlessOrHugeManifestIsRefusedAtItsBound) {
  constexpr size_t kChunk = 1 << 20;
  constexpr size_t kServedAtMost = size_t{2} << 30;  // the server gives up by itself past this
  test::LocalTestServer server;
  server.server().Get("/endless.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [sent = size_t{0}, piece = std::string()](
                                                             size_t, httplib::DataSink& sink) mutable {
      if (piece.empty()) {
        while (piece.size() < kChunk) piece += R"({"file_name":"a.js","file_hash":"00"},)";
        if (!sink.write("[", 1)) return false;
      }
      if (sent > kServedAtMost) return false;
      sent += piece.size();
      return sink.write(piece.data(), piece.size());
    });
  });
  server.server().Get("/zeros.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size_t{8} << 30, "application/json",
                             [zeros = std::string(kChunk, '\0')](size_t offset, size_t length, httplib::DataSink& sink) {
                               return offset < kServedAtMost && sink.write(zeros.data(), std::min(length, zeros.size()));
                             });
  });
  server.start();
  TempDir dir("lumorel-hostile-manifest");
  test::writeBytes(dir / "app" / "app.json", R"({"versionName": "1.0.0", "identifier": "com.example.hostile"})");
  int run = 0;
  for (const std::string path : {"/endless.json", "/zeros.json"}) {
    const std::string url = server.baseUrl() + path;
    std::string out;
    EXPECT_EQ(test::runCommand(std::string(LUMOREL_BINARY_DIR) + "/src/lumorel-shell --app " + (dir / "app").string() +
                                   " --container " + (dir / ("c" + std::to_string(run++))).string() +
                                   " --install --manifest " + url + " --version 2.0.0",
                               &out),
              1)
        << out;
    EXPECT_NE(out.find("lumorel-shell: cannot fetch the manifest " + url +
                       ": The answer is larger than the allowed 134217728 bytes"),
              std::string::npos)
        << out;
  }
  // The largest of this process's children, the shells among them: the bound, the copy a growing text
  // makes, and what the sanitizers of a debug build keep, but nowhere near the 2 GiB each was offered.
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  EXPECT_LT(children.ru_maxrss, 1024L * 1024) << children.ru_maxrss << " KiB";
}

}  // namespace
}  // namespace lumorel
