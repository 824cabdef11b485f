// A release made by the release tool, served by lumorel-server, fetched the way a device fetches it
// and accepted by the device's own checks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "LumorelPlugin/service/update_check.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"
#include "support/test_server_session.h"

namespace lumorel {
namespace {

int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  return WEXITSTATUS(pclose(pipe));
}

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
  }
}

}  // namespace
}  // namespace lumorel
