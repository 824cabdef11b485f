// Kills a child process in the middle of a manifest download with SIGKILL at seeded moments spread
// over the length of an uninterrupted run, on the real disk, the real SQLite defaults store, libcurl
// and worker threads, with the files served by a static file server on 127.0.0.1. After each kill a
// fresh engine checks what a user relies on: every file that claims a place in the cache holds the
// content its name's hash says, no record of the cut download is usable (its version is not found
// as a bundle, no folder of it exists), and downloading the same manifest again completes with the
// source tree, file for file. A quarter of the rounds kill two downloads of the manifest running at
// once in the child (the automatic cycle and a page's download() of one release).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/manifest/manifest_cache.h"
#include "LumorelPlugin/manifest/manifest_download.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/thread_dispatcher.h"
#include "support/temp_dir.h"
#include "support/test_server_local.h"
#include "support/tree_files.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

// Kills that must land inside a running download (rounds where the child finished first do not count).
constexpr int kKills = 100;
constexpr int kMaxRounds = 250;
constexpr uint32_t kSeed = 20261215;
constexpr int kFiles = 60;

// One engine on the real store and disk of a device container.
struct Rig {
  Rig(const fs::path& root, const fs::path& package)
      : container(root), app(package, Json{{"versionName", "1.0.0"}}, Json::object()) {
    EXPECT_TRUE(container.createFolders().ok());
    store = SqliteDefaultsStore::open(container.defaultsDatabase(), SqliteDefaultsStore::Mode::ReadWrite).value();
    Platform p;
    p.clock = &clock;
    p.dispatcher = &dispatcher;
    p.defaults = store.get();
    p.files = &disk;
    p.package = &app;
    p.container = &container;
    p.http = &http;
    p.zipReader = &zip;
    engine = std::make_unique<OveloUpdater>(p);
    engine->setVersionBuild("1.0.0");
  }
  fs::path bundleRoot() const { return container.library() / "ZoDevoz" / "bundles"; }

  AppContainer container;
  AppPackage app;
  CurlHttpClient http;
  LibzipZipReader zip;
  LocalFileSystem disk;
  SystemClock clock;
  ThreadDispatcher dispatcher;
  std::unique_ptr<SqliteDefaultsStore> store;
  std::unique_ptr<OveloUpdater> engine;
};

TEST(ManifestCrash, AKilledManifestDownloadLeavesOnlyVerifiedCacheFilesAndCompletesNextTime) {
  TempDir dir("lumorel-manifest-crash");
  // The release: 60 files, half text (served as Brotli copies), half random bytes (two of them of
  // 2 MiB); the builtin
  // bundle holds a few of them, so that every source of a file is in play.
  std::mt19937 random(kSeed);
  const fs::path dist = dir / "dist";
  test::writeBytes(dist / "index.html", "<!doctype html><title>crash</title>");
  for (int i = 1; i < kFiles; ++i) {
    std::string content;
    if (i % 2) {
      for (int line = 0; line < 100 + i * 5; ++line)
        content += "export const v" + std::to_string(line) + " = " + std::to_string(i) + ";\n";
    } else {
      // Two files too large to be held in memory on the way in: they arrive through partial files.
      content.resize(i % 20 == 0 ? ManifestDownload::kHoldBytes * 2 + random() % 1000 : 4000 + random() % 12000);
      for (char& c : content) c = static_cast<char>(random());
    }
    test::writeBytes(
        dist / ("m" + std::to_string(i % 5)) / ("f" + std::to_string(i) + (i % 2 ? ".js" : ".png")), content);
  }
  const fs::path package = dir / "package";
  for (int i : {2, 3, 4}) {
    const std::string name =
        "m" + std::to_string(i % 5) + "/f" + std::to_string(i) + (i % 2 ? ".js" : ".png");
    test::writeBytes(package / "public" / name, test::readBytes(dist / name));
  }

  test::LocalTestServer files;
  fs::create_directories(dir / "release");
  ASSERT_TRUE(files.server().set_mount_point("/", (dir / "release").string()));
  files.start();
  std::string out;
  ASSERT_EQ(test::runCommand(std::string(LUMOREL_BINARY_DIR) + "/tools/lumorel-bundle pack " + dist.string() +
                                 " --version 2.0.0 --manifest --base-url " + files.baseUrl() + " -o " +
                                 (dir / "release").string(),
                             &out),
            0)
      << out;
  std::vector<ManifestEntry> manifest;
  const Json release = Json::parse(test::readBytes(dir / "release" / "release.json"));
  for (const Json& value : release["manifest"]) manifest.push_back(*ManifestEntry::fromJson(value));
  ASSERT_EQ(manifest.size(), static_cast<size_t>(kFiles));
  const auto expected = test::treeOf(dist);

  const fs::path device = dir / "device";
  // The child says on a pipe when its download starts and when it returns, so that every kill is
  // timed from the start and the kills spread over the download itself, not over the process's exit.
  struct Child {
    pid_t pid;
    int started;  // one byte when downloadManifest is called
    int pipe;     // read end; a second byte comes when downloadManifest returns
  };
  // `twice`: two downloads of the manifest at once, as the automatic cycle and a page's download()
  // may start them; they must make one bundle.
  auto downloadInChild = [&](bool twice = false) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::signal(SIGPIPE, SIG_IGN);  // a parent that stopped listening is no failure
      try {
        Rig rig(device, package);
        const char go = 1;
        if (::write(fds[1], &go, 1) != 1) _exit(4);
        if (twice) {
          std::string other;
          std::thread second([&] { other = rig.engine->downloadManifest(manifest, "2.0.0", "").getId(); });
          const std::string id = rig.engine->downloadManifest(manifest, "2.0.0", "").getId();
          second.join();
          if (id != other) _exit(5);
        } else {
          rig.engine->downloadManifest(manifest, "2.0.0", "");
        }
        [[maybe_unused]] const ssize_t told = ::write(fds[1], &go, 1);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
        _exit(3);
      }
      _exit(0);
    }
    ::close(fds[1]);
    char go = 0;
    if (::read(fds[0], &go, 1) != 1) go = 0;  // the child died before its download began
    return Child{pid, go, fds[0]};
  };
  auto forget = [](const Child& child) { ::close(child.pipe); };

  // How long an uninterrupted cold download takes, to spread the kills over it: the median of three,
  // as one run can stall for far longer than the others.
  int status = 0;
  std::vector<std::chrono::microseconds> coldRuns;
  for (int run = 0; run < 3; ++run) {
    fs::remove_all(device);
    const Child first = downloadInChild(run == 2);
    const auto started = std::chrono::steady_clock::now();
    char done = 0;
    const bool returned = ::read(first.pipe, &done, 1) == 1;
    coldRuns.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
    forget(first);
    ::waitpid(first.pid, &status, 0);
    ASSERT_TRUE(first.started && returned && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::sort(coldRuns.begin(), coldRuns.end());
  const std::chrono::microseconds coldRun = coldRuns[1];

  int killedMidway = 0;
  int killedWithPartial = 0;  // kills that left a partial file for the next download to resume
  int killedTwice = 0;        // kills during two downloads at once
  int rounds = 0;
  for (int round = 0; killedMidway < kKills && round < kMaxRounds; ++round, ++rounds) {
    SCOPED_TRACE("kill " + std::to_string(round));
    fs::remove_all(device);
    // Every third round starts with a warm cache (files of an earlier, completed download), as on a device.
    if (round % 3 == 1) {
      const Child warming = downloadInChild();
      forget(warming);
      ::waitpid(warming.pid, &status, 0);
      Rig warm(device, package);
      for (const BundleInfo& b : warm.engine->list(true)) warm.engine->deleteBundle(b.getId());
    }
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, coldRun.count())(random));
    const bool twice = round % 4 == 2;
    const Child child = downloadInChild(twice);
    forget(child);
    ASSERT_TRUE(child.started);
    std::this_thread::sleep_for(delay);
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    killedMidway += killed;
    killedTwice += killed && twice;

    Rig after(device, package);
    // The cache holds only verified files.
    const fs::path cache = after.container.caches() / "ovelo_downloads";
    if (fs::exists(cache)) {
      bool partial = false;
      for (const auto& e : fs::directory_iterator(cache)) {
        const std::string name = e.path().filename().string();
        partial = partial || name.starts_with("partial_");
        if (name.size() < 65 || !ManifestCache::isSha256Hex(name.substr(0, 64)) || name[64] != '_') continue;
        EXPECT_EQ(CryptoCipher().calcChecksum(e.path().string()), name.substr(0, 64)) << name;
      }
      killedWithPartial += killed && partial;
    }
    // A cut download is not usable: after the start-up clean-up (which runs before any download) no
    // folder is left under the bundle root for it. A kill between moving the verified folder into
    // place and recording it leaves a whole folder whose record still says "downloading".
    after.engine->storage().cleanupDownloadDirectories(after.engine->storage().allowedBundleIdsForCleanup());
    for (const BundleInfo& b : after.engine->list(true)) {
      const bool finished = b.getStatus() == "pending";
      if (finished) {
        EXPECT_EQ(test::treeOf(after.bundleRoot() / b.getId()), expected) << b.toString();
      } else {
        EXPECT_FALSE(after.engine->bundleExists(b.getId())) << b.toString();
        EXPECT_FALSE(fs::exists(after.bundleRoot() / b.getId())) << b.toString();
      }
    }
    const std::optional<BundleInfo> found = after.engine->getBundleInfoByVersionName("2.0.0");
    if (found) {
      EXPECT_EQ(test::treeOf(after.bundleRoot() / found->getId()), expected);
    }

    // The next download of the same manifest completes, taking every file the cut one verified from
    // the cache, and leaves no working folder behind, the cut one's included.
    int verified = 0;
    for (const ManifestEntry& entry : manifest) {
      std::string stored = *entry.file_name;
      if (stored.ends_with(".br")) stored.resize(stored.size() - 3);
      verified += fs::exists(cache / (*entry.file_hash + "_" + fs::path(stored).filename().string())) &&
                  !fs::exists(package / "public" / stored);
    }
    ManifestFileCounts counts;
    const BundleInfo again = after.engine->downloadManifest(manifest, "2.0.0", "", std::nullopt, std::nullopt, &counts);
    EXPECT_EQ(again.getStatus(), "pending");
    EXPECT_EQ(test::treeOf(after.bundleRoot() / again.getId()), expected);
    EXPECT_GE(counts.cached, verified);
    for (const auto& e : fs::directory_iterator(after.container.library()))
      EXPECT_FALSE(e.path().filename().string().starts_with("ovelo_unzip_")) << e.path();
  }
  EXPECT_EQ(killedMidway, kKills);
  EXPECT_GT(killedWithPartial, 0);
  EXPECT_GT(killedTwice, 0);
  std::printf("%d kills inside a running download in %d rounds, %d of them leaving a partial file, %d during two "
              "downloads at once (cold download %lld us)\n",
              killedMidway, rounds, killedWithPartial, killedTwice, static_cast<long long>(coldRun.count()));
}

}  // namespace
}  // namespace lumorel
