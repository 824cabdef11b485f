// The full-archive download against lumorel-server on 127.0.0.1, with releases made by lumorel-bundle:
// real HTTP (libcurl), real archives (libzip), real disk; only the defaults and the free space reading
// come from the test fixture.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "LumorelPlugin/bundle/archive_download_error.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "support/engine_fixture.h"
#include "support/fixtures/zips/zip_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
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
  explicit Releases(bool encrypted) {
    test::writeServerFile(dir / "dist" / "index.html", "<!doctype html><title>v1.4.0</title>" + std::string(3000, 'x'));
    test::writeServerFile(dir / "dist" / "js" / "app.js", "console.log('1.4.0');" + scrambledText(20000));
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
  fs::path partial() const { return fixture.container.documents() / (std::string("package_") + kId + ".tmp"); }
  fs::path progressFile() const { return fixture.container.documents() / (std::string("update_") + kId + ".dat"); }
  std::string status() const { return engine->getBundleInfo(std::string(kId)).getStatus(); }

  EngineFixture fixture;
  CurlHttpClient http;
  LibzipZipReader reader;
  std::unique_ptr<OveloUpdater> engine;
};

TEST_F(DownloadServerTest, ACutOffTransferKeepsItsBytesAndTheNextAttemptResumesThem) {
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

  // The same attempt's files, resumed: the server sends the tail (206) and the archive is whole.
  test::TestServerProcess server((releases.dir / "releases").string(), (releases.dir / "b.sqlite").string());
  BundleInfo bundle = engine->download(server.baseUrl() + archivePath, "1.4.0", "");
  EXPECT_EQ(bundle.getStatus(), "pending");
  EXPECT_EQ(bundle.getChecksum(), releases.release["archive"]["sha256"].get<std::string>());
  EXPECT_TRUE(fs::exists(fixture.folderOf(kId) / "index.html"));
  EXPECT_FALSE(fs::exists(partial()));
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

  // A checksum the public key cannot unwrap is a rejection, and the bundle is not kept.
  out.clear();
  EXPECT_EQ(run(base + " --checksum " + std::string(64, '0'), &out), 1) << out;
  EXPECT_NE(out.find("Decoding the zip failed with this key"), std::string::npos) << out;
  size_t folders = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.parent_path())) ++folders;
  EXPECT_EQ(folders, 1u);
  out.clear();
  EXPECT_EQ(run(base + " --manifest m.json", &out), 1);
  EXPECT_NE(out.find("--manifest is not supported yet"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(run(tool("src/lumorel-shell") + " --app " + app.path().string() + " --container " +
                    (app / "container").string() + " --install file:///etc/passwd --version 9",
                &out),
            1);
  EXPECT_NE(out.find("Bundle URL must use http or https: file:///etc/passwd"), std::string::npos) << out;
}

}  // namespace
}  // namespace lumorel
