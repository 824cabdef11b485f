// The full-archive download against lumorel-server on 127.0.0.1, with releases made by lumorel-bundle:
// real HTTP (libcurl), real archives (libzip), real disk; only the defaults and the free space reading
// come from the test fixture.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "LumorelPlugin/bundle/archive_download.h"
#include "LumorelPlugin/bundle/archive_download_error.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "support/engine_fixture.h"
#include "support/fixtures/zips/zip_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_local.h"
#include "support/test_server_process.h"

namespace lumorel {
namespace {

constexpr const char* kId = "Srv0123456";

int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  return WEXITSTATUS(pclose(pipe));
}

Json readJson(const fs::path& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

// Text that deflate cannot shrink much, so archives are larger than the cut-off point.
std::string scrambledText(size_t size) {
  std::string text;
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    text += static_cast<char>('!' + (state >> 16) % 90);
  }
  return text;
}

std::string tool(const std::string& name) { return std::string(LUMOREL_BINARY_DIR) + "/" + name; }

// A releases folder with one release of a small web app, packed by lumorel-bundle.
struct Releases {
  explicit Releases(bool encrypted, size_t scriptSize = 20000) {
    test::writeServerFile(dir / "dist" / "index.html", "<!doctype html><title>v1.4.0</title>" + std::string(3000, 'x'));
    test::writeServerFile(dir / "dist" / "js" / "app.js", "console.log('1.4.0');" + scrambledText(scriptSize));
    fs::create_directories(dir / "releases" / "production");
    std::string out;
    EXPECT_EQ(run(tool("tools/lumorel-bundle") + " keygen -o " + (dir / "keys").string(), &out), 0) << out;
    out.clear();
    EXPECT_EQ(run(tool("tools/lumorel-bundle") + " pack " + (dir / "dist").string() + " --version 1.4.0 --key " +
                      (dir / "keys" / "lumorel.private.pem").string() + (encrypted ? " --encrypt" : "") + " -o " +
                      (dir / "releases" / "production" / "1.4.0").string(),
                  &out),
              0)
        << out;
    release = readJson(dir / "releases" / "production" / "1.4.0" / "release.json");
  }
  std::string publicKey() const { return test::readText(dir / "keys" / "lumorel.public.pem"); }
  std::string archive() const { return test::readText(dir / "releases" / "production" / "1.4.0" / "bundle.zip"); }

  TempDir dir{"lumorel-download"};
  Json release;
};

class DownloadServerTest : public ::testing::Test {
 protected:
  DownloadServerTest() {
    engine = fixture.makeDownloadingEngine(http, reader, kId);
  }
  ~DownloadServerTest() override {
    fixture.dispatcher.runUntilIdle();
    engine.reset();
  }
  std::vector<std::string> partialFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fixture.container.documents()))
      if (entry.path().filename().string().starts_with("package_")) names.push_back(entry.path().filename().string());
    return names;
  }
  fs::path partial() const { return fixture.container.documents() / (std::string("package_") + kId + ".tmp"); }
  fs::path progressFile() const { return fixture.container.documents() / (std::string("update_") + kId + ".dat"); }
  std::string status() const { return engine->getBundleInfo(std::string(kId)).getStatus(); }

  EngineFixture fixture;
  CurlHttpClient http;
  LibzipZipReader reader;
  std::unique_ptr<OveloUpdater> engine;
};

TEST_F(DownloadServerTest, ACutOffTransferKeepsItsBytesForTheSameUrlOnly) {
  Releases releases(false);
  const std::string archivePath = "/files/production/1.4.0/bundle.zip";
  const std::string wholeArchive = test::readText(releases.dir / "releases" / "production" / "1.4.0" / "bundle.zip");
  {
    test::TestServerProcess cutting((releases.dir / "releases").string(), (releases.dir / "a.sqlite").string(),
                                    {"--cut-after", "1000"});
    EXPECT_THROW(engine->download(cutting.baseUrl() + archivePath, "1.4.0", ""), DownloadError);
  }
  EXPECT_EQ(status(), "error");
  EXPECT_EQ(test::readText(partial()), wholeArchive.substr(0, 1000));
  EXPECT_TRUE(fixture.log.contains(LogLevel::info, "Stored partial download for retry"));

  // Bytes kept from one URL are never spliced onto another's: this server (another port) sends the
  // archive whole, and it is whole.
  test::TestServerProcess server((releases.dir / "releases").string(), (releases.dir / "b.sqlite").string());
  BundleInfo bundle = engine->download(server.baseUrl() + archivePath, "1.4.0", "");
  EXPECT_EQ(bundle.getStatus(), "pending");
  EXPECT_EQ(bundle.getChecksum(), releases.release["archive"]["sha256"].get<std::string>());
  EXPECT_TRUE(fs::exists(fixture.folderOf(kId) / "index.html"));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(progressFile()));
}

TEST_F(DownloadServerTest, ASteadySlowTransferLongerThanTheRequestTimeLimitFinishes) {
  // About 11 s at 9 kB/s, with a 2 s request time limit: only a lack of progress may end it.
  Releases releases(false, 120000);
  const std::string archive = releases.archive();
  ASSERT_GT(archive.size(), 90000u);
  test::TestServerProcess server((releases.dir / "releases").string(), (releases.dir / "s.sqlite").string(),
                                 {"--pace", std::to_string(archive.size() / 11)});
  engine->setTimeout(2.0);
  const auto start = std::chrono::steady_clock::now();
  BundleInfo bundle = engine->download(server.baseUrl() + "/files/production/1.4.0/bundle.zip", "1.4.0", "");
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(bundle.getStatus(), "pending");
  EXPECT_EQ(bundle.getChecksum(), releases.release["archive"]["sha256"].get<std::string>());
}

TEST_F(DownloadServerTest, AStalledTransferFailsAndTheNextAttemptResumesItUnderAnotherId) {
  Releases releases(false, 60000);
  const std::string archive = releases.archive();
  const size_t half = archive.size() / 2;
  // The first answer stops halfway and stays open; later ones serve the rest of a range.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  test::LocalTestServer local;
  local.server().Get("/bundle.zip", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Range")) {
      const size_t from = std::stoul(req.get_header_value("Range").substr(6));
      // The range is answered here; left in place, the library would slice the body once more.
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(archive.size() - 1) +
                                          "/" + std::to_string(archive.size()));
      res.set_content(archive.substr(from), "application/zip");
      return;
    }
    res.set_content_provider(archive.size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset < half) return sink.write(archive.data(), half);
      std::unique_lock lock(mutex);
      released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      return false;
    });
  });
  const std::string url = local.start() + "/bundle.zip";
  // The real draw of bundle ids: the second attempt gets a new one.
  engine->setDownloadIdSource(nullptr);
  engine->setTimeout(1.0);

  const auto start = std::chrono::steady_clock::now();
  try {
    engine->download(url, "1.4.0", "");
    ADD_FAILURE() << "a stalled transfer must fail";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.code(), -1001);
    EXPECT_EQ(e.description(), "Timed out downloading bundle from " + url);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_EQ(partialFiles().size(), 1u);
  EXPECT_EQ(test::readText(fixture.container.documents() / partialFiles()[0]), archive.substr(0, half));

  BundleInfo bundle = engine->download(url, "1.4.0", "");
  const auto requests = local.seenAt("/bundle.zip");
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[1].headers.count("Range")) << "the second attempt did not resume the partial file";
  EXPECT_EQ(requests[1].headers.find("Range")->second, "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(bundle.getChecksum(), releases.release["archive"]["sha256"].get<std::string>());
  EXPECT_EQ(test::readText(fixture.folderOf(bundle.getId()) / "js" / "app.js"),
            test::readText(releases.dir / "dist" / "js" / "app.js"));
  // The stalled attempt's files and record were taken over, not left behind.
  EXPECT_TRUE(partialFiles().empty());
  ASSERT_EQ(engine->list(true).size(), 1u);
  EXPECT_EQ(engine->list(true)[0].getId(), bundle.getId());
}

TEST_F(DownloadServerTest, AnEndlessBodyStopsAtItsBoundAndGivesTheSpaceBack) {
  test::LocalTestServer local;
  local.server().Get("/endless.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [](size_t, httplib::DataSink& sink) {
      static const std::string chunk(256 * 1024, 'e');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  const std::string url = local.start() + "/endless.zip";
  // With 100 MiB + 8 MiB free, the archive may take the 8 MiB above the reserve kept for unpacking.
  fixture.files.setFreeSpace(ArchiveDownload::kExpectedSize * 2 + 8 * 1024 * 1024);
  try {
    engine->download(url, "1.4.0", "");
    ADD_FAILURE() << "an endless body must fail";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.domain(), "DownloadError");
    EXPECT_EQ(e.description(), "Download exceeds the maximum size of 60817408 bytes");
  }
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Download larger than 60817408 bytes, discarded"));
  EXPECT_EQ(status(), "error");
  EXPECT_TRUE(partialFiles().empty());
  EXPECT_FALSE(fs::exists(progressFile()));
}

TEST_F(DownloadServerTest, RefusalsFromTheServerAndTheDiskAreReportedExactly) {
  Releases releases(false);
  test::writeServerFile(releases.dir / "releases" / "production" / "broken.zip", "not an archive at all");
  test::TestServerProcess server((releases.dir / "releases").string(), (releases.dir / "s.sqlite").string());

  // 404: an ERROR record and the exact description.
  try {
    engine->download(server.baseUrl() + "/files/production/missing.zip", "1.4.0", "");
    ADD_FAILURE() << "a 404 must fail the download";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.domain(), "DownloadError");
    EXPECT_EQ(e.code(), 404);
    EXPECT_EQ(e.description(), "Download request failed with status code 404");
  }
  EXPECT_EQ(status(), "error");

  // A body that is not an archive: ERROR with its checksum, and no working file left behind.
  fs::remove(partial());
  fs::remove(progressFile());
  EXPECT_ANY_THROW(engine->download(server.baseUrl() + "/files/production/broken.zip", "1.4.1", ""));
  EXPECT_EQ(status(), "error");
  EXPECT_EQ(engine->getBundleInfo(std::string(kId)).getChecksum().size(), 64u);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(progressFile()));
  EXPECT_FALSE(fs::exists(fixture.container.documents() / kId));
  EXPECT_FALSE(fs::exists(fixture.folderOf(kId)));

  // Too little space: refused before the request, so the server never counts a download.
  fixture.files.setFreeSpace(1024);
  engine->setDownloadIdSource([] { return std::string("Low0123456"); });
  EXPECT_THROW(engine->download(server.baseUrl() + "/files/production/1.4.0/bundle.zip", "1.4.0", ""), CustomError);
  EXPECT_FALSE(engine->hasBundleInfo("Low0123456"));
  EXPECT_TRUE(fixture.log.contains(LogLevel::error, "Insufficient disk space. Available: 1024, Required: 104857600"));
}

TEST(HeadlessInstall, AnEncryptedSignedReleaseIsStagedAsPendingFromTheCommandLine) {
  Releases releases(true);
  // The example app's package, with the release's public key configured.
  TempDir app("lumorel-install-app");
  fs::copy(std::string(LUMOREL_SOURCE_DIR) + "/examples/hello-app", app.path(), fs::copy_options::recursive);
  Json config = readJson(app / "app.config.json");
  config["plugins"]["Lumorel"]["publicKey"] = releases.publicKey();
  test::writeServerFile(app / "app.config.json", config.dump());
  test::TestServerProcess server((releases.dir / "releases").string(), (releases.dir / "s.sqlite").string());

  const std::string url = server.baseUrl() + "/files/production/1.4.0/bundle.zip";
  const std::string base = tool("src/lumorel-shell") + " --app " + app.path().string() + " --container " +
                           (app / "container").string() + " --install " + url + " --version 1.4.0 --session-key " +
                           releases.release["session_key"].get<std::string>();
  std::string out;
  ASSERT_EQ(run(base + " --checksum " + releases.release["checksum"].get<std::string>(), &out), 0) << out;
  const Json bundle = Json::parse(out);
  EXPECT_EQ(bundle["version"], "1.4.0");
  EXPECT_EQ(bundle["status"], "pending");
  const fs::path folder = app / "container" / "Library" / "ZoDevoz" / "bundles" / bundle["id"].get<std::string>();
  EXPECT_EQ(test::readText(folder / "js" / "app.js"), "console.log('1.4.0');" + scrambledText(20000));
  // The program ends at once: the download cache is left to the app's next start, which finds the
  // bundle written down.
  EXPECT_FALSE(fs::exists(app / "container" / "Library" / "Caches" / "ovelo_downloads"));
  std::string report;
  ASSERT_EQ(run(tool("src/lumorel-shell") + " --app " + app.path().string() + " --container " +
                    (app / "container").string() + " --inspect",
                &report),
            0)
      << report;
  EXPECT_EQ(Json::parse(report)["deltaCachePopulationIds"], Json::array({bundle["id"]})) << report;

  // A checksum the public key cannot unwrap is a rejection, and the bundle is not kept.
  out.clear();
  EXPECT_EQ(run(base + " --checksum " + std::string(64, '0'), &out), 1) << out;
  EXPECT_NE(out.find("Decoding the zip failed with this key"), std::string::npos) << out;
  size_t folders = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.parent_path())) ++folders;
  EXPECT_EQ(folders, 1u);
  // The rules every entry point shares: with a public key a checksum is required; an encrypted
  // archive taken without its session key is refused with a hint; an empty answer installs nothing.
  test::writeServerFile(releases.dir / "releases" / "production" / "empty.zip", "");
  const std::string withoutKey = tool("src/lumorel-shell") + " --app " + app.path().string() + " --container " +
                                 (app / "container").string() + " --version 1.4.0 --install ";
  struct Refusal {
    const char* name;
    std::string command;
    std::string says;
  };
  const Refusal refusals[] = {
      {"no checksum", base, "Checksum failed"},
      {"no session key", withoutKey + url + " --checksum " + releases.release["checksum"].get<std::string>(),
       "An encrypted bundle needs a session key"},
      {"an empty answer", withoutKey + server.baseUrl() + "/files/production/empty.zip",
       "Downloaded file is empty at "},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    out.clear();
    EXPECT_EQ(run(r.command, &out), 1) << out;
    EXPECT_NE(out.find(r.says), std::string::npos) << out;
    size_t kept = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.parent_path())) ++kept;
    EXPECT_EQ(kept, 1u);
  }
  // A version that is not UTF-8 is refused before anything is fetched or written.
  TempDir untouched("lumorel-install-utf8");
  out.clear();
  EXPECT_EQ(run(tool("src/lumorel-shell") + " --app " + app.path().string() + " --container " +
                    (untouched / "c").string() + " --install " + url + " --version \"$(printf '1.4\\377')\"",
                &out),
            2)
      << out;
  EXPECT_NE(out.find("--version must be UTF-8 text"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(untouched / "c"));
  out.clear();
  EXPECT_EQ(run(base + " --manifest m.json", &out), 1);
  EXPECT_NE(out.find("cannot read the manifest m.json"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(run(tool("src/lumorel-shell") + " --app " + app.path().string() + " --container " +
                    (app / "container").string() + " --install file:///etc/passwd --version 9",
                &out),
            1);
  EXPECT_NE(out.find("Bundle URL must use http or https: file:///etc/passwd"), std::string::npos) << out;
}

}  // namespace
}  // namespace lumorel
