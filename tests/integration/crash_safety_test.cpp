// Kills a child process running the engine's multi-step changes — a bundle delete, the confirmation
// that deletes the previous bundle, the start-up clean-up passes and a rollback-like pointer switch —
// with SIGKILL at every step boundary in turn and at seeded random moments, on the real SQLite
// defaults store and the real disk. After each kill a fresh engine checks what a user relies on: the
// served folder is whole, no live record points at a missing or partial folder, the start-up passes
// finish every interrupted delete, and nothing outside the bundle root changed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/crypto/crypto_cipher.h"
#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "platform/crypto.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/libzip_zip_reader.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "platform/linux/system_clock.h"
#include "support/killable_child.h"
#include "support/faulty_file_system.h"
#include "support/fixtures/zips/zip_fixtures.h"
#include "support/manual_dispatcher.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOld = "a1B2c3D4e5";    // the fallback / the bundle deleted
constexpr const char* kLive = "b2C3d4E5f6";   // the current bundle
constexpr const char* kHalf = "c3D4e5F6g7";   // an interrupted delete found at start-up
constexpr const char* kListed = "d4E5f6G7h8"; // queued on the pending-delete list only
constexpr const char* kOrphan = "e5F6g7H8i9"; // a folder nobody knows
constexpr int kFilesPerBundle = 40;
constexpr int kRandomInstallKills = 350;
constexpr int kRandomKillsPerScenario = 350;
constexpr int kRandomStatsKills = 100;

// One engine on the real store and disk of a container.
struct Rig {
  explicit Rig(const fs::path& root, FileSystem* files = nullptr) : container(root) {
    store = SqliteDefaultsStore::open(container.defaultsDatabase(), SqliteDefaultsStore::Mode::ReadWrite).value();
    Platform p;
    p.clock = &clock;
    p.dispatcher = &dispatcher;
    p.defaults = store.get();
    p.files = files ? files : &disk;
    p.container = &container;
    p.http = &http;
    p.zipReader = &zip;
    engine = std::make_unique<OveloUpdater>(p);
    engine->setVersionBuild("1.0.0");
    engine->setDeletePause([](double) {});
  }
  ~Rig() {
    dispatcher.runUntilIdle();
    engine.reset();
  }
  fs::path bundleRoot() const { return container.library() / "ZoDevoz" / "bundles"; }
  fs::path folder(const std::string& id) const { return bundleRoot() / id; }
  void install(const std::string& id, BundleStatus status, bool withRecord = true) {
    const fs::path dir = folder(id);
    fs::create_directories(dir / "assets");
    for (int i = 0; i < kFilesPerBundle; ++i) std::ofstream(dir / "assets" / ("f" + std::to_string(i) + ".js")) << i;
    std::ofstream(dir / "index.html") << "<html>" << id << "</html>";
    if (withRecord) {
      const std::string encoded =
          BundleInfo(id, std::string("v-") + id, status, "2024-01-01T00:00:00.000Z", "00").encodeStored();
      store->set(id + "_info", Bytes(encoded.begin(), encoded.end()));
    }
  }

  AppContainer container;
  CurlHttpClient http;
  LibzipZipReader zip;
  LocalFileSystem disk;
  SystemClock clock;
  ManualDispatcher dispatcher;
  std::unique_ptr<SqliteDefaultsStore> store;
  std::unique_ptr<OveloUpdater> engine;
};

using StepHook = std::function<void(std::string_view)>;

struct Scenario {
  const char* name;
  std::function<void(Rig&)> prepare;
  // Runs in the child; `step` marks the boundaries the scenario itself adds.
  std::function<void(Rig&, const StepHook& step)> run;
  // What this scenario adds to the invariants, checked after the start-up passes.
  std::function<void(Rig&)> check = nullptr;
};

fs::path cacheFolderOf(const Rig& r) { return r.container.caches() / "ovelo_downloads"; }

std::string sha256Of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto digest = crypto::sha256(bytes.data(), bytes.size());
  return crypto_encoding::hexEncode(digest.data(), digest.size());
}

void startupPasses(OveloUpdater& engine) {
  engine.storage().drainPendingDeletes();
  engine.storage().cleanupDownloadDirectories(engine.storage().allowedBundleIdsForCleanup());
  engine.storage().cleanupOrphanedTempFolders();
  engine.storage().evictUnusedCacheEntries();
}

std::vector<Scenario> scenarios() {
  return {
      {"delete",
       [](Rig& r) {
         r.install(kOld, BundleStatus::SUCCESS);
         r.install(kLive, BundleStatus::SUCCESS);
         r.engine->setCurrentBundle(r.folder(kLive).string());
       },
       [](Rig& r, const StepHook&) {
         r.engine->deleteBundle("../../Documents");
         r.engine->deleteBundle(kOld);
       }},
      {"setSuccess",
       [](Rig& r) {
         r.install(kOld, BundleStatus::SUCCESS);
         r.install(kLive, BundleStatus::PENDING);
         r.engine->setCurrentBundle(r.folder(kLive).string());
         r.engine->setFallbackBundle(r.engine->getBundleInfo(kOld));
       },
       [](Rig& r, const StepHook&) {
         r.engine->setSuccess(r.engine->getBundleInfo(kLive), true);
         r.dispatcher.runUntilIdle();  // the background delete of the previous bundle
       }},
      {"startup",
       [](Rig& r) {
         r.install(kLive, BundleStatus::SUCCESS);
         r.engine->setCurrentBundle(r.folder(kLive).string());
         r.install(kHalf, BundleStatus::DELETING);
         fs::remove_all(r.folder(kHalf) / "index.html");
         r.install(kListed, BundleStatus::SUCCESS);
         r.engine->addPendingDelete(kListed);
         r.install(kOrphan, BundleStatus::SUCCESS, /*withRecord=*/false);
         r.install(kOld, BundleStatus::DELETED);
         fs::create_directories(r.container.library() / "ovelo_unzip_1234" / "x");
         std::ofstream(r.container.documents() / "package_zzzzzzzzzz.tmp") << "partial";
         EXPECT_TRUE(r.disk.setModified(r.container.documents() / "package_zzzzzzzzzz.tmp", r.clock.wallMs() - 2 * 3600 * 1000).ok());
       },
       [](Rig& r, const StepHook&) { startupPasses(*r.engine); }},
      {"evict",
       // The live bundle and a deleted one filled the cache; the deleted one's own files are now used
       // by no bundle, and the eviction removes them one by one.
       [](Rig& r) {
         r.install(kLive, BundleStatus::SUCCESS);
         r.engine->setCurrentBundle(r.folder(kLive).string());
         r.install(kOld, BundleStatus::SUCCESS);
         for (int i = 0; i < kFilesPerBundle / 2; ++i)
           std::ofstream(r.folder(kOld) / "assets" / ("f" + std::to_string(i) + ".js")) << "old " << i;
         r.engine->populateDeltaCache(kLive);
         r.engine->populateDeltaCache(kOld);
         r.engine->deleteBundle(kOld);
         for (const auto& entry : fs::directory_iterator(cacheFolderOf(r)))
           EXPECT_TRUE(r.disk.setModified(entry.path(), r.clock.wallMs() - 2 * 3600 * 1000).ok());
       },
       [](Rig& r, const StepHook&) { r.engine->storage().evictUnusedCacheEntries(); },
       [](Rig& r) {
         int entries = 0;
         for (const auto& entry : fs::directory_iterator(cacheFolderOf(r))) {
           const std::string name = entry.path().filename().string();
           EXPECT_EQ(name.substr(0, 64), sha256Of(entry.path())) << name << " holds other content than its name says";
           EXPECT_GE(fs::hard_link_count(entry.path()), 2u) << name << " is used by no bundle and was not evicted";
           ++entries;
         }
         // Every file of the live bundle still has its entry: index.html and the 40 distinct contents.
         EXPECT_EQ(entries, kFilesPerBundle + 1);
       }},
      {"rollback",
       [](Rig& r) {
         r.install(kOld, BundleStatus::SUCCESS);
         r.install(kLive, BundleStatus::PENDING);
         r.engine->setCurrentBundle(r.folder(kLive).string());
         r.engine->setFallbackBundle(r.engine->getBundleInfo(kOld));
       },
       [](Rig& r, const StepHook& step) {
         OveloUpdater& e = *r.engine;
         const BundleInfo failed = e.getCurrentBundle();
         const BundlePointers before = e.captureBundlePointers();
         step("rollback.captured");
         if (!e.trySetCurrentBundle(e.getFallbackBundle())) e.reset(true);
         step("rollback.switched");
         e.setError(failed);
         step("rollback.marked_error");
         if (before.nextId) e.setNextBundle(std::nullopt);
         e.deleteBundle(failed.getId());
       }},
  };
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "outside");
    std::ofstream(dir.path() / "outside" / "keep.txt") << "outside";
  }

  // A prepared container, copied for each run (copying is far cheaper than re-writing it).
  fs::path prepareTemplate(const Scenario& s) {
    const fs::path root = dir.path() / (std::string("template-") + s.name);
    fs::remove_all(root);
    EXPECT_TRUE(AppContainer(root).createFolders().ok());
    std::ofstream(AppContainer(root).documents() / "keep.txt") << "documents";
    std::ofstream(AppContainer(root).library() / "keep.txt") << "library";
    fs::create_directories(AppContainer(root).library() / "ZoDevoz" / "other");
    std::ofstream(AppContainer(root).library() / "ZoDevoz" / "other" / "keep.txt") << "sibling";
    {
      Rig rig(root);
      s.prepare(rig);
    }
    return root;
  }

  fs::path freshCopy(const fs::path& from) {
    const fs::path root = dir.path() / "run";
    fs::remove_all(root);
    // Hard links and modification times are part of the state (the file cache's entries share their
    // content with the bundles' files): a copy keeps both.
    const std::string command = "cp -a '" + from.string() + "' '" + root.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return root;
  }

  using Work = std::function<void(Rig&, const StepHook& step)>;

  // Forks a child that does `work`; it kills itself at boundary `killAt` (1-based; 0: never). With
  // killAfter set, the parent kills it after that delay instead. Returns true when it died by SIGKILL.
  bool runChild(const Work& work, const std::string& name, const fs::path& root, int killAt,
                std::optional<std::chrono::microseconds> killAfter) {
    return testing::runKillableChild(
        [&](const std::function<void()>&) {
          int seen = 0;
          Rig rig(root);
          StepHook step = [&](std::string_view) {
            if (++seen == killAt) ::raise(SIGKILL);
          };
          rig.engine->setFaultPoint(step);
          work(rig, step);
        },
        testing::KillTiming{killAfter, false}, name);
  }
  bool runChild(const Scenario& s, const fs::path& root, int killAt, std::optional<std::chrono::microseconds> killAfter) {
    return runChild(s.run, s.name, root, killAt, killAfter);
  }

  static int fileCount(const fs::path& folder) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }

  static bool whole(const fs::path& folder) {
    return fs::exists(folder / "index.html") && fileCount(folder) == kFilesPerBundle + 1;
  }

  void checkInvariants(const fs::path& root, const std::string& context,
                       const std::function<void(Rig&)>& check = nullptr) {
    SCOPED_TRACE(context);
    {
      Rig rig(root);
      OveloUpdater& e = *rig.engine;
      const std::string current = e.getCurrentBundleId();
      if (current != "builtin") {
        EXPECT_TRUE(whole(rig.folder(current))) << "served folder " << current;
      }
      for (const BundleInfo& info : e.list(true)) {
        if (info.isDeleting() || info.isDeleted()) continue;
        EXPECT_TRUE(whole(rig.folder(info.getId()))) << "live record " << info.getId() << " points at a partial folder";
      }

      startupPasses(e);

      EXPECT_TRUE(e.pendingDeleteIds().empty());
      for (const BundleInfo& info : e.list(true)) {
        EXPECT_FALSE(info.isDeleting()) << info.getId() << " was not finished by the drain";
        if (!info.isDeleted()) {
          EXPECT_TRUE(whole(rig.folder(info.getId()))) << info.getId();
        }
      }
      for (const auto& entry : fs::directory_iterator(rig.bundleRoot())) {
        const std::string id = entry.path().filename().string();
        EXPECT_TRUE(whole(entry.path())) << "partial folder left: " << id;
      }
      EXPECT_TRUE(current == "builtin" || whole(rig.folder(current)));
      EXPECT_EQ(e.getCurrentBundleId(), current) << "the clean-up never moves the current bundle";
      if (check) check(rig);
    }
    const AppContainer c(root);
    EXPECT_TRUE(fs::exists(c.documents() / "keep.txt"));
    EXPECT_TRUE(fs::exists(c.library() / "keep.txt"));
    EXPECT_TRUE(fs::exists(c.library() / "ZoDevoz" / "other" / "keep.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep.txt"));
  }

  // Boundaries of an uninterrupted run (its fault points and the work's own steps).
  int countBoundaries(const Work& work, const fs::path& templ) {
    const fs::path root = freshCopy(templ);
    Rig rig(root);
    int n = 0;
    StepHook step = [&](std::string_view) { ++n; };
    rig.engine->setFaultPoint(step);
    work(rig, step);
    return n;
  }
  int countBoundaries(const Scenario& s, const fs::path& templ) { return countBoundaries(s.run, templ); }

  // A kill loses nothing that reached the page cache, so fsync buys these runs nothing: on a
  // memory-backed folder, when there is one, hundreds of runs fit in seconds.
  static fs::path scratchParent() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
  }
  struct ScratchDir {
    ScratchDir() {
      std::string pattern = (scratchParent() / "lumorel-crash-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder");
      root = pattern;
    }
    ~ScratchDir() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
    const fs::path& path() const { return root; }
    fs::path root;
  };
  ScratchDir dir;
};

TEST_F(CrashSafety, KilledAtEveryStepBoundary) {
  int runs = 0;
  for (const Scenario& s : scenarios()) {
    const fs::path templ = prepareTemplate(s);
    const int boundaries = countBoundaries(s, templ);
    EXPECT_GE(boundaries, 3) << s.name;
    for (int k = 1; k <= boundaries; ++k) {
      const fs::path root = freshCopy(templ);
      EXPECT_TRUE(runChild(s, root, k, std::nullopt)) << s.name << " boundary " << k;
      checkInvariants(root, std::string(s.name) + " killed at boundary " + std::to_string(k), s.check);
      ++runs;
    }
    const fs::path root = freshCopy(templ);
    EXPECT_FALSE(runChild(s, root, 0, std::nullopt));
    checkInvariants(root, std::string(s.name) + " not killed", s.check);
    ++runs;
  }
  std::cout << "[ crash ] " << runs << " boundary runs\n";
}

// One test per scenario, so that ctest runs them side by side and each has its own time limit.
class CrashSafetyAtRandom : public CrashSafety, public ::testing::WithParamInterface<std::string> {};

TEST_P(CrashSafetyAtRandom, KilledAtSeededRandomMoments) {
  const std::vector<Scenario> all = scenarios();
  const auto found = std::find_if(all.begin(), all.end(), [](const Scenario& s) { return s.name == GetParam(); });
  ASSERT_NE(found, all.end());
  const Scenario& s = *found;
  std::mt19937 random(20261215 + static_cast<unsigned>(found - all.begin()));
  int runs = 0;
  int killed = 0;
  const fs::path templ = prepareTemplate(s);
  // How long an uninterrupted child takes, so the kills spread over the whole run.
  auto span = std::chrono::microseconds::max();
  for (int i = 0; i < 3; ++i) {
    const fs::path root = freshCopy(templ);
    const auto start = std::chrono::steady_clock::now();
    runChild(s, root, 0, std::nullopt);
    span = std::min(span, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  }
  // A run under load can be quicker than its warm-up measure suggests: the kills aim at the first
  // three fifths of it, so that most of them land inside the work.
  std::uniform_int_distribution<int64_t> delay(0, std::max<int64_t>(1, span.count() * 3 / 5));
  const auto killAfter = [&](std::chrono::microseconds after) {
    const fs::path root = freshCopy(templ);
    killed += runChild(s, root, 0, after) ? 1 : 0;
    checkInvariants(root, std::string(s.name) + " killed after " + std::to_string(after.count()) + " us", s.check);
    ++runs;
  };
  for (int i = 0; i < kRandomKillsPerScenario && !HasFailure(); ++i) killAfter(std::chrono::microseconds(delay(random)));
  // On a loaded machine a short scenario may run faster than its warm-up measure: more kills, aimed at
  // the first fifth, until a quarter of all the runs were killed inside the work (bounded).
  std::uniform_int_distribution<int64_t> early(0, std::max<int64_t>(1, span.count() / 5));
  for (int extra = 0; killed <= runs / 4 && extra < kRandomKillsPerScenario && !HasFailure(); ++extra)
    killAfter(std::chrono::microseconds(early(random)));
  if (HasFailure()) return;
  std::cout << "[ crash ] " << s.name << ": " << runs << " random runs, " << killed << " killed before they finished\n";
  EXPECT_GT(killed, runs / 4) << "the random kills must land inside the work, not after it";
}

INSTANTIATE_TEST_SUITE_P(EachScenario, CrashSafetyAtRandom,
                         ::testing::Values("delete", "setSuccess", "startup", "evict", "rollback"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_F(CrashSafety, InjectedRemovalFailureIsRetriedOnTheRealStore) {
  const Scenario s = scenarios()[0];
  const fs::path root = freshCopy(prepareTemplate(s));
  FaultyFileSystem faulty;
  {
    Rig rig(root, &faulty);
    faulty.failRemoveAll(rig.folder(kOld), 1);
    EXPECT_FALSE(rig.engine->deleteBundle(kOld));
    EXPECT_TRUE(rig.engine->getBundleInfo(kOld).isDeleting());
    EXPECT_FALSE(rig.engine->bundleExists(kOld));
  }
  // The next start finishes it.
  checkInvariants(root, "after an injected removal failure");
  Rig rig(root);
  EXPECT_FALSE(fs::exists(rig.folder(kOld)));
  EXPECT_FALSE(rig.engine->hasBundleInfo(kOld));
}

TEST_F(CrashSafety, StoreHeldByAnotherProcessAbortsBeforeTheDiskIsTouched) {
  const Scenario s = scenarios()[0];
  const fs::path root = freshCopy(prepareTemplate(s));
  Rig rig(root);
  // Another connection (a second shell on the same container) holds the write lock past the busy time-out.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(rig.container.defaultsDatabase().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(rig.engine->deleteBundle(kOld));
  EXPECT_TRUE(whole(rig.folder(kOld))) << "nothing on disk is touched without a durable marker";
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_TRUE(rig.engine->deleteBundle(kOld));
  EXPECT_FALSE(fs::exists(rig.folder(kOld)));
  EXPECT_FALSE(rig.engine->hasBundleInfo(kOld));
}

// ---- the install path ---------------------------------------------------------------------------

// An encrypted, signed release of a small web app, packed by lumorel-bundle and served by
// lumorel-server: what a device downloads, decrypts, verifies, unpacks, records and schedules.
struct SignedRelease {
  explicit SignedRelease(const fs::path& dir) : dir(dir) {
    for (int i = 0; i < 30; ++i)
      test::writeServerFile(dir / "dist" / "js" / ("m" + std::to_string(i) + ".js"),
                            "export const v" + std::to_string(i) + " = '" + std::string(1500 + 97 * i, 'a' + i % 26) + "';");
    test::writeServerFile(dir / "dist" / "index.html", "<!doctype html><title>2.0.0</title>");
    const std::string bundleTool = std::string(LUMOREL_BINARY_DIR) + "/tools/lumorel-bundle";
    runTool(bundleTool + " keygen -o " + (dir / "keys").string());
    runTool(bundleTool + " pack " + (dir / "dist").string() + " --version 2.0.0 --key " +
            (dir / "keys" / "lumorel.private.pem").string() + " --encrypt -o " +
            (dir / "releases" / "production" / "2.0.0").string());
    std::ifstream in(dir / "releases" / "production" / "2.0.0" / "release.json");
    release = Json::parse(in);
    std::ifstream key(dir / "keys" / "lumorel.public.pem");
    publicKey.assign(std::istreambuf_iterator<char>(key), {});
  }
  static void runTool(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  std::string checksum() const { return release["checksum"].get<std::string>(); }
  std::string sessionKey() const { return release["session_key"].get<std::string>(); }
  // Every file of the bundle, relative path → content.
  std::map<std::string, std::string> files() const { return treeOf(dir / "dist"); }
  static std::map<std::string, std::string> treeOf(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      out[it->path().lexically_relative(folder).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  fs::path dir;
  Json release;
  std::string publicKey;
};

class InstallCrashSafety : public CrashSafety {
 protected:
  InstallCrashSafety() : release(dir.path() / "release") {}

  // The container before the install: the app runs an earlier downloaded bundle.
  fs::path prepareInstallTemplate() {
    const fs::path root = dir.path() / "template-install";
    EXPECT_TRUE(AppContainer(root).createFolders().ok());
    std::ofstream(AppContainer(root).documents() / "keep.txt") << "documents";
    std::ofstream(AppContainer(root).library() / "keep.txt") << "library";
    Rig rig(root);
    rig.install(kLive, BundleStatus::SUCCESS);
    rig.engine->setCurrentBundle(rig.folder(kLive).string());
    return root;
  }

  std::string url() const { return server->baseUrl() + "/files/production/2.0.0/bundle.zip"; }

  // Download → decrypt → verify → unpack → record → schedule, as the automatic cycle runs it.
  void install(Rig& rig, const StepHook& step) const {
    rig.engine->setPublicKey(release.publicKey);
    const BundleInfo bundle = rig.engine->downloadVerified(url(), "2.0.0", release.sessionKey(), release.checksum());
    step("install.downloaded");
    rig.engine->setNextBundle(bundle.getId());
    step("install.scheduled");
  }

  Work installWork() const {
    return [this](Rig& rig, const StepHook& step) { install(rig, step); };
  }
  bool runInstallChild(const fs::path& root, int killAt, std::optional<std::chrono::microseconds> killAfter) {
    return runChild(installWork(), "install", root, killAt, killAfter);
  }

  static std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // What a fresh start finds after the kill, what its clean-up leaves, and a second install.
  void checkInstallInvariants(const fs::path& root, const std::string& context) {
    SCOPED_TRACE(context);
    Rig rig(root);
    OveloUpdater& e = *rig.engine;
    const auto expected = release.files();
    // No record offers a missing or partial folder as usable.
    for (const BundleInfo& info : e.list(true)) {
      if (info.getId() == kLive || info.isDeleting() || info.isDeleted() || info.isErrorStatus() ||
          info.status() == BundleStatus::DOWNLOADING)
        continue;
      EXPECT_EQ(SignedRelease::treeOf(rig.folder(info.getId())), expected) << "usable record " << info.getId();
    }
    const BundleInfo next = e.getNextBundle();
    if (!next.isUnknown()) {
      EXPECT_EQ(next.status(), BundleStatus::PENDING);
      EXPECT_EQ(SignedRelease::treeOf(rig.folder(next.getId())), expected) << "the scheduled bundle is whole";
    }
    EXPECT_EQ(e.getCurrentBundleId(), kLive) << "the running bundle never moves during an install";
    EXPECT_TRUE(whole(rig.folder(kLive)));

    // The next start's clean-up: no unpacking folder survives it, and what stays in Documents is the
    // working files of an interrupted download that the next attempt resumes.
    e.storage().drainPendingDeletes();
    e.storage().cleanupDownloadDirectories(e.storage().allowedBundleIdsForCleanup());
    e.storage().cleanupOrphanedTempFolders();
    e.storage().cleanupAbandonedDownloadRecords();
    for (const std::string& name : namesIn(rig.container.library()))
      EXPECT_FALSE(name.starts_with("ovelo_unzip_")) << "unpacking folder left: " << name;
    const auto documents = namesIn(rig.container.documents());
    const auto has = [&](const std::string& name) { return std::find(documents.begin(), documents.end(), name) != documents.end(); };
    for (const std::string& name : documents) {
      if (name == "keep.txt") continue;
      // Only a partial download with its progress and source records is kept, for the next attempt.
      std::string id;
      if (name.starts_with("package_") && name.ends_with(".tmp")) id = name.substr(8, name.size() - 12);
      if (name.starts_with("update_") && name.ends_with(".dat")) id = name.substr(7, name.find('.') - 7);
      EXPECT_TRUE(!id.empty() && has("package_" + id + ".tmp") && has("update_" + id + ".dat") &&
                  has("update_" + id + ".url.dat"))
          << "stray working file: " << name;
    }
    for (const std::string& name : namesIn(rig.bundleRoot())) {
      const BundleInfo info = e.getBundleInfo(name);
      EXPECT_TRUE(name == kLive || info.status() == BundleStatus::PENDING) << "folder without a usable record: " << name;
    }

    // The same bundle installs again, whole, and leaves no working file behind.
    if (next.isUnknown()) {
      e.setPublicKey(release.publicKey);
      const BundleInfo again = e.downloadVerified(url(), "2.0.0", release.sessionKey(), release.checksum());
      EXPECT_EQ(again.status(), BundleStatus::PENDING);
      EXPECT_EQ(SignedRelease::treeOf(rig.folder(again.getId())), expected);
      for (const std::string& name : namesIn(rig.container.documents()))
        EXPECT_EQ(name, "keep.txt") << "after the second install";
    }
    EXPECT_TRUE(fs::exists(rig.container.documents() / "keep.txt"));
    EXPECT_TRUE(fs::exists(rig.container.library() / "keep.txt"));
  }

  void SetUp() override {
    CrashSafety::SetUp();
    server = std::make_unique<test::TestServerProcess>((dir.path() / "release" / "releases").string(),
                                                       (dir.path() / "server.sqlite").string());
  }
  void TearDown() override { server.reset(); }

  SignedRelease release;
  std::unique_ptr<test::TestServerProcess> server;
};

TEST_F(InstallCrashSafety, KilledAtEveryStepBoundaryAndAtSeededRandomMoments) {
  const fs::path templ = prepareInstallTemplate();
  const int boundaries = countBoundaries(installWork(), templ);
  EXPECT_GE(boundaries, 9) << "download, decrypt, verify, unpack, record and schedule each mark their step";
  int runs = 0;
  for (int k = 1; k <= boundaries; ++k) {
    const fs::path root = freshCopy(templ);
    EXPECT_TRUE(runInstallChild(root, k, std::nullopt)) << "boundary " << k;
    checkInstallInvariants(root, "killed at install boundary " + std::to_string(k));
    ++runs;
    if (HasFailure()) return;
  }

  auto span = std::chrono::microseconds::max();
  for (int i = 0; i < 3; ++i) {
    const fs::path root = freshCopy(templ);
    const auto start = std::chrono::steady_clock::now();
    runInstallChild(root, 0, std::nullopt);
    span = std::min(span, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  }
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int64_t> delay(0, std::max<int64_t>(1, span.count() * 4 / 5));
  int killed = 0;
  for (int i = 0; i < kRandomInstallKills; ++i) {
    const fs::path root = freshCopy(templ);
    const std::chrono::microseconds after(delay(random));
    killed += runInstallChild(root, 0, after) ? 1 : 0;
    checkInstallInvariants(root, "install killed after " + std::to_string(after.count()) + " us");
    ++runs;
    if (HasFailure()) return;
  }
  std::cout << "[ crash ] install: " << boundaries << " boundaries, " << runs << " runs, " << killed
            << " killed before they finished\n";
  EXPECT_GT(killed, kRandomInstallKills / 4);
}

// ---- the statistics pending file -------------------------------------------------------------------

// Events pile up while the statistics service is unreachable and the queue is saved again and again
// (as at every move to the background); a kill may land inside any of those saves.
TEST_F(CrashSafety, TheStatisticsPendingFileIsWholeAfterAKillAtAnyMoment) {
  const fs::path templ = dir.path() / "template-stats";
  EXPECT_TRUE(AppContainer(templ).createFolders().ok());
  { Rig rig(templ); }
  const Work saving = [](Rig& rig, const StepHook&) {
    rig.engine->setStatsUrl("http://127.0.0.1:9/stats");  // the discard port: nothing answers
    for (int i = 0; i < 40; ++i) {
      rig.engine->sendStats("set", "1.0." + std::to_string(i), "builtin", StatsMetadata{{"round", std::to_string(i)}});
      rig.engine->persistStats(true);
    }
  };
  auto span = std::chrono::microseconds::max();
  for (int i = 0; i < 3; ++i) {
    const fs::path root = freshCopy(templ);
    const auto start = std::chrono::steady_clock::now();
    runChild(saving, "stats", root, 0, std::nullopt);
    span = std::min(span, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  }
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int64_t> delay(0, std::max<int64_t>(1, span.count() * 4 / 5));
  int killed = 0;
  int runs = 0;
  for (int i = 0; i < kRandomStatsKills; ++i) {
    const fs::path root = freshCopy(templ);
    const std::chrono::microseconds after(delay(random));
    killed += runChild(saving, "stats", root, 0, after) ? 1 : 0;
    ++runs;
    SCOPED_TRACE("stats killed after " + std::to_string(after.count()) + " us");
    // Either no file (nothing saved yet) or one that decodes whole, events in the order they came.
    const fs::path file = AppContainer(root).library() / "ovelo_pending_stats.json";
    if (fs::exists(file)) {
      std::ifstream in(file);
      const Json saved = Json::parse(in, nullptr, false);
      ASSERT_TRUE(saved.is_array()) << "a torn pending file";
      for (size_t k = 0; k < saved.size(); ++k) {
        ASSERT_TRUE(saved[k].is_object());
        EXPECT_EQ(saved[k].value("version_name", ""), "1.0." + std::to_string(k));
      }
    }
    // The next start takes the saved events back without trouble (and, once it has ended, no
    // temporary file of a save is left: its own saves may still run while it is alive).
    {
      Rig rig(root);
      rig.engine->setStatsUrl("http://127.0.0.1:9/stats");
      rig.engine->loadPendingStats();
    }
    for (const auto& entry : fs::directory_iterator(AppContainer(root).library()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".ovelo_pending_stats.json.tmp-")) << "a temporary file left";
    if (HasFailure()) return;
  }
  std::cout << "[ crash ] statistics: " << runs << " random runs, " << killed << " killed before they finished\n";
  EXPECT_GT(killed, runs / 4);
}

// A download killed part-way: each next attempt (with an id of its own) takes the kept bytes over and
// resumes them, and the bundle that finally arrives is the archive, byte for byte.
TEST_F(CrashSafety, AKilledDownloadIsResumedByTheNextAttemptAndEndsByteIdentical) {
  const fs::path releases = dir.path() / "releases";
  std::mt19937 random(20240611);
  std::string script;
  for (int i = 0; i < 400000; ++i) script += static_cast<char>('!' + random() % 90);
  fs::create_directories(releases / "production");
  test::writeArchiveWithPython(releases / "production" / "bundle.zip",
                               {{"dist/index.html", "<html>resumed</html>"}, {"dist/app.js", script}});
  const std::string archive = [&] {
    std::ifstream in(releases / "production" / "bundle.zip", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  test::TestServerProcess server(releases.string(), (dir.path() / "server.sqlite").string(),
                                 {"--pace", std::to_string(archive.size() / 4)});
  const std::string url = server.baseUrl() + "/files/production/bundle.zip";
  const fs::path root = dir.path() / "downloading";
  EXPECT_TRUE(AppContainer(root).createFolders().ok());
  auto partialSize = [&]() -> int64_t {
    int64_t size = -1;
    // The attempt renames and removes its files while this looks: a file gone meanwhile is no size.
    std::error_code ec;
    for (auto it = fs::directory_iterator(AppContainer(root).documents(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (!it->path().filename().string().starts_with("package_")) continue;
      std::error_code sizeError;
      const auto bytes = fs::file_size(it->path(), sizeError);
      if (!sizeError) size = static_cast<int64_t>(bytes);
    }
    return size;
  };

  int64_t kept = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    const pid_t pid = fork();
    if (pid == 0) {
      try {
        Rig rig(root);
        rig.engine->download(url, "2.0.0", "");
      } catch (...) {
        _exit(3);
      }
      _exit(0);
    }
    // Killed once it has added a tenth of the archive to what the attempts before it kept.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (partialSize() < kept + static_cast<int64_t>(archive.size() / 10) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the attempt ended before it was killed";
    const int64_t now = partialSize();
    EXPECT_GE(now, kept + static_cast<int64_t>(archive.size() / 10));
    ASSERT_LT(now, static_cast<int64_t>(archive.size()));
    kept = now;
  }

  Rig rig(root);
  std::vector<std::string> lines;
  LoggerOptions options;
  options.level = LogLevel::debug;
  auto logger = std::make_shared<Logger>("crash", nullptr, options);
  logger->setOutputSink([&lines](LogLevel, const std::string& line) { lines.push_back(line); });
  rig.engine->setLogger(logger);
  const BundleInfo bundle = rig.engine->download(url, "2.0.0", "");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Resuming partial download of 2.0.0") != std::string::npos;
  }));
  EXPECT_EQ(bundle.getChecksum(), CryptoCipher().calcChecksum((releases / "production" / "bundle.zip").string()));
  std::ifstream in(rig.folder(bundle.getId()) / "app.js", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), script);
  EXPECT_EQ(partialSize(), -1) << "no partial file is left";
  // The killed attempts' records were taken over with their bytes; only the bundle's own is left.
  ASSERT_EQ(rig.engine->list(true).size(), 1u);
}

}  // namespace
}  // namespace lumorel
