// A manifest release made by lumorel-bundle, announced by lumorel-server and served file by file by a
// plain static file server on 127.0.0.1, installed by the real engine on the real platform (libcurl,
// the disk, worker threads): the installed folder must equal the source tree, file for file, whether
// a file came from the builtin bundle, the cache or the network.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <condition_variable>
#include <future>
#include <random>
#include <thread>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "LumorelPlugin/manifest/manifest_download.h"
#include "platform/crypto.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/thread_dispatcher.h"
#include "support/memory_defaults_store.h"
#include "support/temp_dir.h"
#include "support/test_server_local.h"
#include "support/test_server_process.h"
#include "support/tree_files.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

std::string tool(const std::string& name) {
  return std::string(LUMOREL_BINARY_DIR) + "/" + name;
}

// A web app of `count` files: text that compresses (the Brotli copy is served) and random bytes that
// do not (the plain file is served), in nested folders, a few of them empty.
void makeApp(const fs::path& root, int count, uint32_t seed) {
  std::mt19937 random(seed);
  test::writeBytes(root / "index.html", "<!doctype html><title>app " + std::to_string(seed) + "</title>");
  for (int i = 1; i < count; ++i) {
    const fs::path file = root / ("d" + std::to_string(i % 7)) / ("s" + std::to_string(i % 3)) /
                          ("f" + std::to_string(i) + (i % 2 ? ".js" : ".bin"));
    std::string content;
    if (i % 29 == 0) {
      content = "";
    } else if (i % 2) {
      for (int line = 0; line < 20 + i % 50; ++line)
        content += "console.log('file " + std::to_string(i) + "');\n";
    } else {
      content.resize(500 + random() % 6000);
      for (char& c : content) c = static_cast<char>(random());
    }
    test::writeBytes(file, content);
  }
}

struct Device {
  explicit Device(const fs::path& root)
      : container(root / "container"),
        package(root / "package", Json{{"versionName", "1.0.0"}}, Json::object()) {
    EXPECT_TRUE(container.createFolders().ok());
    Platform p;
    p.clock = &clock;
    p.dispatcher = &dispatcher;
    p.defaults = &defaults;
    p.files = &files;
    p.package = &package;
    p.container = &container;
    p.http = &http;
    p.zipReader = &zip;
    engine = std::make_unique<OveloUpdater>(p);
    engine->setAppId("com.example.manifest");
    engine->setVersionBuild("1.0.0");
  }
  fs::path folder(const BundleInfo& b) const {
    return container.library() / "ZoDevoz" / "bundles" / b.getId();
  }

  AppContainer container;
  AppPackage package;
  SystemClock clock;
  ThreadDispatcher dispatcher;
  MemoryDefaultsStore defaults;
  LocalFileSystem files;
  CurlHttpClient http;
  LibzipZipReader zip;
  std::unique_ptr<OveloUpdater> engine;
};

class ManifestInstall : public ::testing::Test {
 protected:
  // `signing`: lumorel-bundle's key options, if any.
  void pack(const fs::path& dist, const std::string& version, const std::string& signing = "") {
    std::string out;
    ASSERT_EQ(test::runCommand(tool("tools/lumorel-bundle") + " pack " + dist.string() + " --version " +
                                   version + signing + " --manifest --base-url " + files.baseUrl() + "/" +
                                   version + " -o " + (channel / version).string(),
                               &out),
              0)
        << out;
    test::writeBytes(channel / "CURRENT", version);
  }

  TempDir dir{"lumorel-manifest-install"};
  fs::path channel = dir / "releases" / "production";
  test::LocalTestServer files;
};

TEST_F(ManifestInstall, AManifestBundleInstallsFromBuiltinCacheAndNetworkAndEqualsItsSourceTree) {
  fs::create_directories(channel);
  files.server().set_mount_point("/", channel.string());
  files.start();
  test::TestServerProcess service((dir / "releases").string(), (dir / "service.sqlite").string());

  // v2: 300 files; the builtin bundle (v1) has the first 120 unchanged and 10 more with other content.
  const fs::path v2 = dir / "v2";
  makeApp(v2, 300, 2);
  Device device(dir / "device");
  const fs::path builtin = device.package.builtinBundleFolder();
  int shipped = 0;
  int emptyElsewhere = 0;  // empty files are known from their hash: nothing to fetch
  for (const auto& [path, content] : test::treeOf(v2)) {
    if (shipped < 120) {
      test::writeBytes(builtin / path, content);
    } else {
      if (shipped < 130) test::writeBytes(builtin / path, content + "old");
      if (content.empty()) ++emptyElsewhere;
    }
    ++shipped;
  }
  ASSERT_GT(emptyElsewhere, 0);
  pack(v2, "2.0.0");

  AppVersion latest = device.engine->getLatest(service.baseUrl() + "/updates");
  ASSERT_EQ(latest.error, std::nullopt) << latest.message.value_or("");
  ASSERT_TRUE(latest.manifest);
  ASSERT_EQ(latest.manifest->size(), 300u);
  const Json before = device.engine->missingBundleFilesResult(*latest.manifest, "");
  EXPECT_EQ(before["reusableCount"], 120 + emptyElsewhere);

  ManifestFileCounts counts;
  const BundleInfo first = device.engine->downloadManifest(*latest.manifest, latest.version, "", std::nullopt,
                                                           std::nullopt, &counts);
  EXPECT_EQ(first.getStatus(), "pending");
  EXPECT_EQ(counts.builtin, 120);
  EXPECT_EQ(counts.cached, emptyElsewhere);
  EXPECT_EQ(counts.downloaded, 180 - emptyElsewhere);
  EXPECT_EQ(test::treeOf(device.folder(first)), test::treeOf(v2));
  EXPECT_EQ(device.engine->getMissingBundleFiles(*latest.manifest, "").size(), 0u);

  // v3 changes five files of v2: they are downloaded, the rest comes from the builtin bundle and the cache.
  const fs::path v3 = dir / "v3";
  fs::copy(v2, v3, fs::copy_options::recursive);
  for (int i : {3, 40, 77, 150, 299})
    test::writeBytes(v3 / "d0" / ("changed" + std::to_string(i) + ".js"), "v3 " + std::to_string(i));
  test::writeBytes(v3 / "index.html", "<!doctype html><title>v3</title>");
  pack(v3, "3.0.0");
  latest = device.engine->getLatest(service.baseUrl() + "/updates");
  ASSERT_EQ(latest.version, "3.0.0");
  const BundleInfo second = device.engine->downloadManifest(*latest.manifest, latest.version, "",
                                                            std::nullopt, std::nullopt, &counts);
  EXPECT_EQ(counts.builtin, 120);
  EXPECT_EQ(counts.cached, 179);    // all of v2's downloads but its index.html
  EXPECT_EQ(counts.downloaded, 6);  // index.html and the five new files
  EXPECT_EQ(test::treeOf(device.folder(second)), test::treeOf(v3));

  // The headless install reads the published release.json and stages the same bundle.
  std::string out;
  const fs::path app = dir / "device" / "package";
  test::writeBytes(app / "app.json", R"({"versionName": "1.0.0", "identifier": "com.example.manifest"})");
  ASSERT_EQ(test::runCommand(tool("src/lumorel-shell") + " --app " + app.string() + " --container " +
                                 (dir / "shell").string() + " --install --manifest " + files.baseUrl() +
                                 "/3.0.0/release.json --version 3.0.0 --verbose",
                             &out),
            0)
      << out;
  EXPECT_NE(out.find("files: 120 builtin, " + std::to_string(emptyElsewhere) + " cached, " +
                     std::to_string(185 - emptyElsewhere) + " downloaded"),
            std::string::npos)
      << out;
  const Json staged = Json::parse(out.substr(out.find("{\"id\"")));
  EXPECT_EQ(test::treeOf(dir / "shell" / "Library" / "ZoDevoz" / "bundles" / staged["id"].get<std::string>()),
            test::treeOf(v3));
}

// With the owner's public key configured, the shell's install takes a manifest only when the release's
// manifest signature binds it; a release.json whose manifest was changed after signing is refused, and
// a signed release without the signature (packed before releases carried it) comes from its archive.
TEST_F(ManifestInstall, WithAPublicKeyOnlyAManifestTheReleaseSignsIsInstalled) {
  fs::create_directories(channel);
  files.server().set_mount_point("/", channel.string());
  files.start();
  std::string out;
  ASSERT_EQ(test::runCommand(tool("tools/lumorel-bundle") + " keygen -o " + (dir / "keys").string(), &out), 0)
      << out;
  const fs::path v2 = dir / "v2";
  makeApp(v2, 30, 5);
  pack(v2, "2.0.0", " --key " + (dir / "keys" / "lumorel.private.pem").string());
  const fs::path releaseJson = channel / "2.0.0" / "release.json";
  const Json signedRelease = Json::parse(test::readBytes(releaseJson));
  ASSERT_TRUE(signedRelease.contains("manifest_signature"));
  EXPECT_EQ(signedRelease["manifest_signature"].get<std::string>().size(), 512u);

  const fs::path app = dir / "package";
  test::writeBytes(app / "app.json", R"({"versionName": "1.0.0", "identifier": "com.example.manifest"})");
  test::writeBytes(app / "app.config.json",
                   Json{{"plugins", {{"Lumorel", {{"publicKey", test::readBytes(dir / "keys" / "lumorel.public.pem")}}}}}}
                       .dump());
  // A planted file: the same name, other bytes, and a plain hash that matches them.
  Json tampered = signedRelease;
  Json& victim = tampered["manifest"][0];
  const std::string evil = "<script>evil()</script>";
  test::writeBytes(channel / "2.0.0" / "files" / "evil.bin", evil);
  const auto evilDigest = crypto::sha256(evil.data(), evil.size());
  victim["file_name"] = victim["file_name"].get<std::string>().ends_with(".br")
                            ? victim["file_name"].get<std::string>().substr(0, victim["file_name"].get<std::string>().size() - 3)
                            : victim["file_name"].get<std::string>();
  victim["file_hash"] = crypto_encoding::hexEncode(evilDigest.data(), evilDigest.size());
  victim["download_url"] = files.baseUrl() + "/2.0.0/files/evil.bin";
  Json older = signedRelease;
  older.erase("manifest_signature");

  struct Case {
    const char* name;
    Json release;
    int exitCode;
    const char* logLine;
  };
  int run = 0;
  for (const Case& c : {Case{"signed", signedRelease, 0, "Manifest signature verified"},
                        Case{"changed after signing", tampered, 1, "Manifest signature does not match the manifest, refused"},
                        Case{"signed before manifests were", older, 0, "Manifest is not signed, downloading the archive instead"}}) {
    test::writeBytes(releaseJson, c.release.dump());
    // The release tool checks the release as such a device does.
    out.clear();
    EXPECT_EQ(test::runCommand(tool("tools/lumorel-bundle") + " verify --public-key " +
                                   (dir / "keys" / "lumorel.public.pem").string() + " --release " +
                                   (channel / "2.0.0").string(),
                               &out),
              c.exitCode)
        << c.name << "\n" << out;
    const fs::path container = dir / ("shell" + std::to_string(run++));
    out.clear();
    EXPECT_EQ(test::runCommand(tool("src/lumorel-shell") + " --app " + app.string() + " --container " +
                                   container.string() + " --install --manifest " + files.baseUrl() +
                                   "/2.0.0/release.json --version 2.0.0 --verbose",
                               &out),
              c.exitCode)
        << c.name << "\n" << out;
    EXPECT_NE(out.find(c.logLine), std::string::npos) << c.name << "\n" << out;
    if (c.exitCode != 0) continue;
    const size_t object = out.find("{\"id\"");
    ASSERT_NE(object, std::string::npos) << out;
    const Json staged = Json::parse(out.substr(object, out.find('\n', object) - object));
    EXPECT_EQ(test::treeOf(container / "Library" / "ZoDevoz" / "bundles" / staged["id"].get<std::string>()),
              test::treeOf(v2))
        << c.name;
  }
}

TEST_F(ManifestInstall, AnEncryptedSignedManifestIsDecryptedAndVerifiedFileByFile) {
  fs::create_directories(channel);
  files.server().set_mount_point("/", channel.string());
  files.start();
  test::TestServerProcess service((dir / "releases").string(), (dir / "service.sqlite").string());
  std::string out;
  ASSERT_EQ(test::runCommand(tool("tools/lumorel-bundle") + " keygen -o " + (dir / "keys").string(), &out), 0)
      << out;
  const fs::path v2 = dir / "v2";
  makeApp(v2, 40, 7);
  pack(v2, "2.0.0", " --key " + (dir / "keys" / "lumorel.private.pem").string() + " --encrypt");

  Device device(dir / "device");
  ASSERT_FALSE(device.engine->setPublicKey(test::readBytes(dir / "keys" / "lumorel.public.pem")));
  const AppVersion latest = device.engine->getLatest(service.baseUrl() + "/updates");
  ASSERT_TRUE(latest.manifest && latest.sessionKey);
  // The service passes the release's manifest signature through, and the engine takes the manifest for it.
  ASSERT_TRUE(latest.manifestSignature);
  ManifestFileCounts counts;
  const BundleInfo bundle = device.engine->downloadRelease(
      {latest.url, latest.version, *latest.sessionKey, latest.checksum, latest.manifest, latest.manifestSignature},
      &counts);
  EXPECT_EQ(counts.cached, 1);  // the one empty file
  EXPECT_EQ(counts.downloaded, 39);
  EXPECT_EQ(test::treeOf(device.folder(bundle)), test::treeOf(v2));
  EXPECT_EQ(device.engine->getMissingBundleFiles(*latest.manifest, *latest.sessionKey).size(), 0u);
}


// A server that gives each connection a thread of its own, with fewer threads than a manifest
// download could run transfers: a connection beyond its threads is accepted but not read until a
// thread is free, and a thread stays with an idle kept-alive connection until it times out. Every
// accepted connection is counted from its acceptance to its close.
class ThreadPerConnectionServer final : public httplib::TaskQueue {
 public:
  struct Counts {
    std::atomic<int> open{0};
    std::atomic<int> mostOpen{0};
    std::atomic<int> accepted{0};
  };
  ThreadPerConnectionServer(size_t threads, std::shared_ptr<Counts> counts)
      : pool_(threads), counts_(std::move(counts)) {}
  void enqueue(std::function<void()> serve) override {
    const int open = ++counts_->open;
    ++counts_->accepted;
    for (int most = counts_->mostOpen; open > most && !counts_->mostOpen.compare_exchange_weak(most, open);) {
    }
    pool_.enqueue([serve = std::move(serve), counts = counts_] {
      serve();  // serves the connection's requests, then closes it
      --counts->open;
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::shared_ptr<Counts> counts_;
};

TEST_F(ManifestInstall, AServerWithFewerThreadsThanTheDownloadsTransfersIsNeverAskedForMoreConnections) {
  constexpr size_t kServerThreads = 4;
  static_assert(kServerThreads < CurlHttpClient::kTransfersPerHost);
  auto counts = std::make_shared<ThreadPerConnectionServer::Counts>();
  files.server().new_task_queue = [counts] { return new ThreadPerConnectionServer(kServerThreads, counts); };
  // As a web server keeps a connection for many requests (each thread then stays with one client).
  files.server().set_keep_alive_max_count(1000);
  fs::create_directories(channel);
  files.server().set_mount_point("/", channel.string());
  files.start();
  const fs::path v2 = dir / "v2";
  makeApp(v2, 300, 11);
  pack(v2, "2.0.0");
  std::vector<ManifestEntry> manifest;
  const Json release = Json::parse(test::readBytes(channel / "2.0.0" / "release.json"));
  for (const Json& value : release["manifest"]) manifest.push_back(*ManifestEntry::fromJson(value));

  // However many processors the queue is sized for, the transfers to the one host stay within the
  // client's bound: the connections the server holds never outnumber them, and the download ends
  // (before the bound, transfers left waiting for a thread past the stall limit failed it).
  Device device(dir / "device");
  const auto started = std::chrono::steady_clock::now();
  ManifestFileCounts from;
  const BundleInfo bundle =
      device.engine->downloadManifest(manifest, "2.0.0", "", std::nullopt, std::nullopt, &from);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(bundle.getStatus(), "pending");
  EXPECT_GT(from.downloaded, 250);
  EXPECT_EQ(test::treeOf(device.folder(bundle)), test::treeOf(v2));
  EXPECT_LE(counts->mostOpen.load(), CurlHttpClient::kTransfersPerHost)
      << counts->accepted.load() << " connections accepted";
  std::printf("%d files over at most %d connections (%d accepted) in %lld ms\n", from.downloaded,
              counts->mostOpen.load(), counts->accepted.load(), static_cast<long long>(took.count()));
}


// The issue's repro: the automatic cycle and a page's download() of one release at the same moment.
// Before, the two wrote the same partial files from two places and failed ("Manifest file response
// was empty" for the files over the size held in memory), leaving an error record.
TEST_F(ManifestInstall, TwoDownloadsOfOneManifestAtOnceMakeOneBundle) {
  const fs::path v2 = dir / "v2";
  makeApp(v2, 40, 5);
  std::mt19937 random(9);
  for (int i = 0; i < 3; ++i) {
    std::string big(ManifestDownload::kHoldBytes + 1 + random() % 100000, '\0');
    for (char& c : big) c = static_cast<char>(random());
    test::writeBytes(v2 / "big" / ("b" + std::to_string(i) + ".bin"), big);
  }
  // The first request of a large file waits (a bounded while) for a second one of it, so that the
  // two downloads overlap where they would collide.
  std::mutex mutex;
  std::condition_variable arrived;
  int bigRequests = 0;
  files.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    if (req.path.find("/big/") != std::string::npos) {
      std::unique_lock lock(mutex);
      ++bigRequests;
      arrived.notify_all();
      arrived.wait_for(lock, std::chrono::milliseconds(500), [&] { return bigRequests > 1; });
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  fs::create_directories(channel);
  files.server().set_mount_point("/", channel.string());
  files.start();
  pack(v2, "2.0.0");
  std::vector<ManifestEntry> manifest;
  const Json release = Json::parse(test::readBytes(channel / "2.0.0" / "release.json"));
  for (const Json& value : release["manifest"]) manifest.push_back(*ManifestEntry::fromJson(value));

  Device device(dir / "device");
  auto download = [&] {
    return std::async(std::launch::async, [&] { return device.engine->downloadManifest(manifest, "2.0.0", ""); });
  };
  std::future<BundleInfo> first = download();
  std::future<BundleInfo> second = download();
  const BundleInfo a = first.get();
  const BundleInfo b = second.get();
  EXPECT_EQ(a.getId(), b.getId());
  EXPECT_EQ(a.getStatus(), "pending");
  EXPECT_EQ(test::treeOf(device.folder(a)), test::treeOf(v2));
  std::vector<std::string> records;
  for (const BundleInfo& bundle : device.engine->list(true)) records.push_back(bundle.getId());
  EXPECT_EQ(records, std::vector<std::string>{a.getId()});
  // Each large file was fetched once.
  EXPECT_EQ(bigRequests, 3);

  // Once it has ended, the version downloads again as before (a new bundle of the same files).
  const BundleInfo again = device.engine->downloadManifest(manifest, "2.0.0", "");
  EXPECT_NE(again.getId(), a.getId());
  EXPECT_EQ(test::treeOf(device.folder(again)), test::treeOf(v2));
}

}  // namespace
}  // namespace lumorel
