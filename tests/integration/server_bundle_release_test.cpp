// A release made by the release tool, served by lumorel-server, fetched the way a device fetches it
// and accepted by the device's own checks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "LumorelPlugin/manifest/bundle_download_size.h"
#include "LumorelPlugin/service/manifest_limits.h"
#include "LumorelPlugin/service/update_check.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"
#include "support/test_server_session.h"

namespace lumorel {
namespace {

// Takes one bundle from packing to a device's download with the real command line tool and server
// process. The order matters: the keys are needed for packing, and the server starts before
// packing because its base URL is written into the release. The device session then asks for the
// update and downloads the archive and the manifest files, and release.json serves as the
// reference for what it receives. run() merges stderr into the captured text and appends to it, so
// the string is cleared between calls.
int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  return WEXITSTATUS(pclose(pipe));
}

// Throws on a missing or malformed file, which fails the test.
Json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

TEST(ServerBundleRelease, AnEncryptedManifestReleaseReachesTheDeviceIntact) {
  const std::string tool = std::string(LUMOREL_BINARY_DIR) + "/tools/lumorel-bundle";
  TempDir dir("lumorel-release");
  test::writeServerFile(dir / "dist" / "index.html", "<!doctype html><title>v1.4.0</title>" + std::string(2000, 'x'));
  test::writeServerFile(dir / "dist" / "js" / "app.js", "console.log('1.4.0');");
  std::filesystem::create_directories(dir / "releases" / "production");
  std::string out;
  ASSERT_EQ(run(tool + " keygen -o " + (dir / "keys").string(), &out), 0) << out;

  test::TestServerProcess server((dir / "releases").string(), (dir / "server.sqlite").string());
  const std::string releaseBase = server.baseUrl() + "/files/production/1.4.0";
  out.clear();
  ASSERT_EQ(run(tool + " pack " + (dir / "dist").string() + " --version 1.4.0 --key " +
                    (dir / "keys" / "lumorel.private.pem").string() + " --encrypt --manifest --base-url " + releaseBase +
                    " -o " + (dir / "releases" / "production" / "1.4.0").string(),
                &out),
            0)
      << out;
  const Json release = readJson(dir / "releases" / "production" / "1.4.0" / "release.json");

  EngineFields fields;
  fields.deviceID = "5d9f3c1e-0000-4000-8000-000000000003";
  fields.appId = "com.example.app";
  fields.pluginVersion = "8.51.14";
  test::ServerSessionHarness device(fields);
  AppVersion latest = UpdateCheck(device.session).getLatest(server.baseUrl() + "/updates", std::nullopt, std::nullopt);
  ASSERT_EQ(latest.error, std::nullopt) << latest.message.value_or("");
  EXPECT_EQ(latest.version, "1.4.0");
  EXPECT_EQ(latest.checksum, release["checksum"]);
  EXPECT_EQ(latest.sessionKey, release["session_key"]);
  EXPECT_EQ(latest.url, releaseBase + "/bundle.zip");
  ASSERT_TRUE(latest.manifest);
  ASSERT_EQ(latest.manifest->size(), release["manifest"].size());
  // The manifest's signature reaches the device unchanged, in the update answer and in the preview payload.
  ASSERT_TRUE(release.contains("manifest_signature"));
  EXPECT_EQ(latest.manifestSignature, release["manifest_signature"]);
  auto previewRequest = device.session.makeRequest(server.baseUrl() + "/preview/production", "GET", std::nullopt, true);
  const RequestResult preview = device.session.performRequest(*previewRequest, "preview");
  ASSERT_TRUE(preview.data);
  EXPECT_EQ(Json::parse(*preview.data)["manifestSignature"], release["manifest_signature"]);

  // The archive as the device downloads it passes the device's checks.
  auto request = device.session.makeRequest(latest.url, "GET", std::nullopt, false);
  DownloadRequestResult archive = device.session.performDownload(*request, "download 1.4.0");
  ASSERT_TRUE(archive.fileURL);
  EXPECT_EQ(archive.response->status, 200);
  out.clear();
  EXPECT_EQ(run(tool + " verify --public-key " + (dir / "keys" / "lumorel.public.pem").string() + " --checksum " +
                    latest.checksum + " --session-key " + *latest.sessionKey + " " + archive.fileURL->string(),
                &out),
            0)
      << out;
  EXPECT_NE(out.find(release["archive"]["sha256"].get<std::string>()), std::string::npos) << out;

  // Every manifest file is served at the URL the answer names, with the size release.json records.
  for (size_t i = 0; i < latest.manifest->size(); ++i) {
    const ManifestEntry& entry = (*latest.manifest)[i];
    ASSERT_TRUE(entry.download_url);
    auto fileRequest = device.session.makeRequest(*entry.download_url, "GET", std::nullopt, false);
    DownloadRequestResult file = device.session.performDownload(*fileRequest, "downloadManifestFile");
    ASSERT_TRUE(file.fileURL) << *entry.download_url;
    EXPECT_EQ(file.response->status, 200);
    EXPECT_EQ(std::filesystem::file_size(*file.fileURL), release["manifest"][i]["size"].get<uintmax_t>());
    // And the size of the stored file, the bound of its decoding.
    std::string stored = release["manifest"][i]["file_name"].get<std::string>();
    if (stored.ends_with(".br")) stored.resize(stored.size() - 3);
    EXPECT_EQ(std::filesystem::file_size(dir / "dist" / stored), release["manifest"][i]["file_size"].get<uintmax_t>());
    // The service passes that bound on to the device.
    EXPECT_EQ(entry.file_size, release["manifest"][i]["file_size"].get<int64_t>()) << stored;
  }
}

// The largest release a device takes, 100,000 encrypted entries (LUMOREL_TEST_LARGE_MANIFEST_ENTRIES
// makes it smaller), reaches the device through lumorel-server: the update answer, and the size query
// that posts the whole manifest back.
TEST(ServerBundleRelease, TheLargestManifestReleaseReachesTheDevice) {
  const char* setting = std::getenv("LUMOREL_TEST_LARGE_MANIFEST_ENTRIES");
  const size_t count = setting ? std::strtoul(setting, nullptr, 10) : kMaxManifestEntries;
  TempDir dir("lumorel-large-release");
  std::filesystem::create_directories(dir / "releases" / "production");
  test::TestServerProcess server((dir / "releases").string(), (dir / "server.sqlite").string());
  const std::string signedHash(512, 'a');  // the length of a signed hash; no file is downloaded here
  std::string text = R"({"format":1,"version":"9.0.0","created_at":"2026-12-15T07:30:00Z","checksum":")" + signedHash +
                     R"(","session_key":"q83vEjRWeJCrze8SNFZ4kA==:Vt3b","archive":{"path":"bundle.zip","size":1},)" +
                     R"("manifest_signature":")" + signedHash + R"(","manifest":[)";
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "assets/d" + std::to_string(i % 97) + "/component-" + std::to_string(i) + "-chunk.js.br";
    if (i) text += ",";
    text += R"({"file_name":")" + name + R"(","file_hash":")" + signedHash + R"(","path":"files/)" + name +
            R"(","size":100})";
  }
  text += "]}";
  test::writeServerFile(dir / "releases" / "production" / "release.json", text);

  EngineFields fields;
  fields.deviceID = "5d9f3c1e-0000-4000-8000-000000000004";
  fields.appId = "com.example.app";
  fields.pluginVersion = "8.51.14";
  fields.timeout = 120;
  test::ServerSessionHarness device(fields);
  const AppVersion latest =
      UpdateCheck(device.session).getLatest(server.baseUrl() + "/updates", std::nullopt, std::nullopt);
  ASSERT_EQ(latest.error, std::nullopt) << latest.message.value_or("");
  EXPECT_EQ(latest.version, "9.0.0");
  ASSERT_TRUE(latest.manifest);
  ASSERT_EQ(latest.manifest->size(), count);
  EXPECT_EQ(latest.manifest->back().file_hash, signedHash);


  // The size query posts the manifest back: 8,000 of these entries are 5 MB, past the former 4 MiB limit.
  // (The reference server looks each wanted file up in every release entry, so the release is cut
  // down to one entry here to keep the lookup quick.)
  test::writeServerFile(dir / "releases" / "production" / "release.json",
                        text.substr(0, text.find("},{") + 1) + "]}");
  const std::vector<ManifestEntry> wanted(latest.manifest->begin(),
                                          latest.manifest->begin() + std::min<size_t>(count, 8000));
  const Json size = getBundleDownloadSize(device.session, server.baseUrl() + "/updates", "9.0.0", wanted);
  EXPECT_FALSE(size.contains("error")) << size.dump().substr(0, 300);
  EXPECT_EQ(size["knownFiles"], 1) << size.dump().substr(0, 300);
  EXPECT_EQ(size["files"].size(), wanted.size());
}

// A release no device would install is refused when it is packed, not found out in the field.
TEST(ServerBundleRelease, PackRefusesAReleaseLargerThanDevicesTake) {
  const std::string tool = std::string(LUMOREL_BINARY_DIR) + "/tools/lumorel-bundle";
  TempDir dir("lumorel-pack-bounds");
  // More files than an archive or a manifest may hold.
  for (int folder = 0; folder < 100; ++folder) std::filesystem::create_directories(dir / "many" / std::to_string(folder));
  for (size_t i = 0; i <= kMaxManifestEntries; ++i) {
    std::ofstream(dir / "many" / std::to_string(i % 100) / std::to_string(i));
  }
  std::string out;
  EXPECT_EQ(run(tool + " pack " + (dir / "many").string() + " --version 1.0.0 -o " + (dir / "r1").string(), &out), 1);
  EXPECT_NE(out.find("the dist folder holds 100001 files; devices take at most 100000 in a bundle"), std::string::npos)
      << out;
  // An update answer past the devices' bound: 1,200 download URLs of 120,000 bytes each.
  for (int i = 0; i < 1200; ++i) test::writeServerFile(dir / "long" / ("f" + std::to_string(i)), "");
  out.clear();
  EXPECT_EQ(run(tool + " pack " + (dir / "long").string() + " --version 1.0.0 --manifest --base-url http://h/" +
                    std::string(120000, 'a') + " -o " + (dir / "r2").string(),
                &out),
            1);
  EXPECT_NE(out.find("MiB, more than the 128 MiB devices read; release.json was not written"), std::string::npos)
      << out.substr(0, 2000);
  EXPECT_FALSE(std::filesystem::exists(dir / "r2" / "release.json"));
}

}  // namespace
}  // namespace lumorel
