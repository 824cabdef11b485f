// Plug-in start-up cost against the number of installed bundles. A real app container on disk (the
// SQLite defaults store, the local file system, the thread dispatcher) holds N installed bundles
// (records and folders with an index.html) and N interrupted deletes (records marked DELETING with
// their folders, ids on the pending-delete list). Each run copies a fresh container, constructs
// LumorelPlugin under a headless host of this program's own and loads it. Two moments are taken on
// the monotonic clock: the end of the initial load (the host is told which folder to serve) and the
// end of the start-up clean-up ("Cleanup complete"). The load must not grow with N, and must come
// back long before the clean-up is done.
//
//   load_plugin_bench [--bundles 50,500] [--runs 5] [--cleanup-runs 1] [--files 8] [--work DIR]
//
// --cleanup-runs: how many of the runs per size also wait for the clean-up (its deletes are paced,
// so 500 of them take about 40 s); the other runs stop the plug-in right after load, which cancels
// the clean-up.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "LumorelPlugin/LumorelPlugin.h"
#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/channels/default_channel_persistence.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/thread_dispatcher.h"
#include "platform/ui.h"

namespace {

namespace fs = std::filesystem;
using namespace lumorel;
using SteadyClock = std::chrono::steady_clock;

double msSince(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// No window and no dialogs: the plug-in meets nothing it would draw on.
class NoUi final : public Ui {
 public:
  AlertId presentAlert(Alert) override { return 0; }
  void dismissAlert(AlertId) override {}
  bool isAlertPresented() const override { return false; }
  void setAlertMessage(AlertId, const std::string&) override {}
  OverlayId showOverlay(const Overlay&) override { return 0; }
  void hideOverlay(OverlayId) override {}
  void openExternalUrl(const std::string&, std::function<void(bool)> completion) override {
    if (completion) completion(false);
  }
};

// The least a host does for the plug-in's start-up: keep the served folder, hand out observer and
// background-task ids. Setting the served folder is the last act of the initial load, so its time
// is the end of that load.
class HeadlessHost final : public Host {
 public:
  explicit HeadlessHost(std::string appId) : appId_(std::move(appId)) {}

  WebView* webView() override { return nullptr; }
  Ui& ui() override { return ui_; }
  std::string serverBasePath() const override {
    std::lock_guard lock(mutex_);
    return basePath_;
  }
  void setServerBasePath(const std::string& path) override {
    std::lock_guard lock(mutex_);
    basePath_ = path;
    servedAt = SteadyClock::now();
  }
  void setServerBasePathAndReload(const std::string& path) override { setServerBasePath(path); }
  std::optional<std::string> configuredServerUrl() const override { return std::nullopt; }
  std::optional<std::string> legacyConfigText(const std::string& key) const override {
    if (key == "appId") return appId_;
    return std::nullopt;
  }
  Plugin* pluginNamed(const std::string&) override { return nullptr; }
  void notifyListeners(const std::string&, const std::string&, const Json&, bool) override {}
  void saveCall(const PluginCallPtr&) override {}
  void releaseCall(const PluginCallPtr&) override {}
  ObserverId addObserver(AppEvent, std::function<void(const Json&)>) override { return ++lastObserver_; }
  void removeObserver(ObserverId) override {}
  std::optional<std::string> launchUrl() const override { return std::nullopt; }
  BackgroundTaskId beginBackgroundTask(const std::string&, Task) override {
    std::lock_guard lock(mutex_);
    return ++lastTask_;
  }
  void endBackgroundTask(BackgroundTaskId) override {}
  void reportStartupError(const std::string& plugin, const std::string& message) override {
    std::fprintf(stderr, "start-up error of %s: %s\n", plugin.c_str(), message.c_str());
    std::exit(1);
  }
  std::string osVersion() const override { return "bench"; }

  std::optional<SteadyClock::time_point> servedAt;

 private:
  std::string appId_;
  NoUi ui_;
  mutable std::mutex mutex_;
  std::string basePath_;
  ObserverId lastObserver_ = 0;
  BackgroundTaskId lastTask_ = 0;
};

// Bundle ids are ten letters and digits; these are distinct and stable across runs.
std::string bundleId(char kind, int n) {
  char id[11];
  std::snprintf(id, sizeof id, "%c%09d", kind, n);
  return id;
}

void writeBundleFolder(const fs::path& folder, int files) {
  fs::create_directories(folder / "assets");
  std::ofstream(folder / "index.html") << "<!doctype html><title>bench</title><script src=assets/f0.js></script>";
  for (int i = 0; i < files; ++i) {
    std::ofstream(folder / "assets" / ("f" + std::to_string(i) + ".js")) << "console.log(" << i << ");\n";
  }
}

struct BenchPackage {
  fs::path root;
  AppPackage package;
};

BenchPackage makePackage(const fs::path& root) {
  fs::create_directories(root / "public");
  std::ofstream(root / "public" / "index.html") << "<!doctype html><title>builtin</title>";
  Json info = {{"versionName", "1.0.0"}, {"buildNumber", "7"}, {"identifier", "com.example.loadbench"}};
  // No automatic checks and no listener for them: the start-up path is what is measured.
  Json config = {{"appId", "com.example.loadbench"},
                 {"plugins",
                  {{"Lumorel",
                    {{"version", "1.0.0"},
                     {"autoUpdate", false},
                     {"updateUrl", "http://127.0.0.1:9/updates"},
                     {"statsUrl", "http://127.0.0.1:9/stats"},
                     {"channelUrl", "http://127.0.0.1:9/channel_self"}}}}}};
  return {root, AppPackage(root, info, config)};
}

struct OpenContainer {
  explicit OpenContainer(const fs::path& root) : container(root) {
    if (Status made = container.createFolders(); !made.ok())
      throw std::runtime_error("cannot make the container: " + made.message());
    auto opened = SqliteDefaultsStore::open(container.defaultsDatabase(), SqliteDefaultsStore::Mode::ReadWrite);
    if (!opened) throw std::runtime_error("cannot open the defaults store: " + opened.status().message());
    store = std::move(opened).value();
  }
  Platform platform(const AppPackage& package) {
    Platform p;
    p.clock = &clock;
    p.dispatcher = &dispatcher;
    p.defaults = store.get();
    p.files = &files;
    p.package = &package;
    p.container = &container;
    return p;
  }

  AppContainer container;
  SystemClock clock;
  LocalFileSystem files;
  ThreadDispatcher dispatcher;
  std::unique_ptr<SqliteDefaultsStore> store;
};

// A container as a device has it after many updates and an interrupted clean-up.
void prepareTemplate(const fs::path& root, const AppPackage& package, int bundles, int files) {
  fs::remove_all(root);
  OpenContainer open(root);
  Platform platform = open.platform(package);
  OveloUpdater engine(platform);
  engine.setVersionBuild("1.0.0");
  for (int i = 0; i < bundles; ++i) {
    const std::string id = bundleId('b', i);
    writeBundleFolder(*engine.getBundleDirectory(id), files);
    engine.saveBundleInfo(id, BundleInfo(id, "1.0." + std::to_string(i), BundleStatus::SUCCESS,
                                         "2026-01-01T00:00:00.000Z", "00"));
  }
  std::string pendingList;  // the ids sorted and joined with ",", as the engine writes the list
  for (int i = 0; i < bundles; ++i) {
    const std::string id = bundleId('d', i);
    writeBundleFolder(*engine.getBundleDirectory(id), files);
    engine.saveBundleInfo(id, BundleInfo(id, "0.9." + std::to_string(i), BundleStatus::DELETING,
                                         "2026-01-01T00:00:00.000Z", "00"));
    pendingList += (pendingList.empty() ? "" : ",") + id;
  }
  // One write instead of one synchronous commit per id; the engine reads it back below.
  open.store->setString("pendingDeleteIds", pendingList);
  if (engine.pendingDeleteIds().size() != static_cast<std::size_t>(bundles)) {
    throw std::runtime_error("the engine does not read the prepared pending-delete list");
  }
  engine.setCurrentBundle(engine.getBundleDirectory(bundleId('b', bundles - 1))->string());
  // The same native build as the package: no reset to builtin, the ordinary clean-up passes only.
  open.store->setString("LatestNativeBuildVersion", *package.buildNumber());
  open.store->setString("Lumorel.lastVersionBuild", "1.0.0");
  open.store->setString("Lumorel.lastVersionCode", *package.buildNumber());
  open.store->setString("Lumorel.lastVersionOs", "bench");
  open.store->synchronize();
  // A device that has started before holds the default channel's state file, which every start
  // persists: the starts measured here find it as they would.
  fs::create_directories(open.container.applicationSupport());
  std::ofstream(open.container.applicationSupport() / plugin::kDefaultChannelStateFile);
}

struct RunResult {
  double initialLoadMs;
  double loadReturnMs;
  std::optional<double> cleanupMs;
  std::string served;
};

RunResult runOnce(const fs::path& templateRoot, const fs::path& runRoot, const AppPackage& package,
                  bool waitForCleanup) {
  fs::remove_all(runRoot);
  fs::copy(templateRoot, runRoot, fs::copy_options::recursive);
  // The copy is written out before the clock starts. Otherwise the first sync of the load waits for
  // the file system's journal to take the copy's hundred thousand new files at 5,000 bundles: the
  // start would be charged for this program's preparation, which no device start does.
  if (const int fd = ::open(runRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  OpenContainer open(runRoot);
  HeadlessHost host("com.example.loadbench");

  std::mutex mutex;
  std::condition_variable cleanupDone;
  std::optional<SteadyClock::time_point> cleanupAt;
  LumorelPlugin::Options options;
  options.logSink = [&](LogLevel, const std::string& line) {
    if (line.find("Cleanup complete") == std::string::npos) return;
    std::lock_guard lock(mutex);
    cleanupAt = SteadyClock::now();
    cleanupDone.notify_all();
  };

  RunResult result{};
  const auto start = SteadyClock::now();
  {
    LumorelPlugin plugin(open.platform(package), options);
    plugin.attach(&host, package.pluginConfig("Lumorel"));
    plugin.load();
    const auto loaded = SteadyClock::now();
    if (!host.servedAt) throw std::runtime_error("the plug-in did not choose a folder to serve");
    result.initialLoadMs = msSince(start, *host.servedAt);
    result.loadReturnMs = msSince(start, loaded);
    result.served = host.serverBasePath();
    if (waitForCleanup) {
      std::unique_lock lock(mutex);
      if (!cleanupDone.wait_for(lock, std::chrono::minutes(10), [&] { return cleanupAt.has_value(); })) {
        throw std::runtime_error("the start-up clean-up did not finish within 10 minutes");
      }
      result.cleanupMs = msSince(start, *cleanupAt);
    }
  }
  if (waitForCleanup) {
    // What the clean-up had to do, done: only the installed bundles remain.
    std::set<std::string> pending = OveloUpdater(open.platform(package)).pendingDeleteIds();
    if (!pending.empty()) throw std::runtime_error("pending deletes left after the clean-up");
  }
  open.dispatcher.shutdown();
  return result;
}

// The load must not grow with the number of bundles: nothing it does at start walks them.
constexpr double kMaxRatio = 1.2;

std::vector<int> parseCounts(const std::string& text) {
  std::vector<int> counts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) counts.push_back(std::stoi(part));
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args = {
      {"--bundles", "50,500"}, {"--runs", "5"}, {"--cleanup-runs", "1"}, {"--files", "8"}, {"--work", ""}};
  for (int i = 1; i < argc; ++i) {
    auto it = args.find(argv[i]);
    if (it == args.end() || i + 1 >= argc) {
      std::fprintf(stderr, "usage: %s [--bundles 50,500] [--runs 5] [--cleanup-runs 1] [--files 8] [--work DIR]\n",
                   argv[0]);
      return 2;
    }
    it->second = argv[++i];
  }
  const std::vector<int> counts = parseCounts(args["--bundles"]);
  const int runs = std::max(1, std::stoi(args["--runs"]));
  const int cleanupRuns = std::clamp(std::stoi(args["--cleanup-runs"]), 0, runs);
  const int files = std::stoi(args["--files"]);
  fs::path work = args["--work"].empty() ? fs::temp_directory_path() / ("load-bench-" + std::to_string(getpid()))
                                         : fs::path(args["--work"]);
  const bool ownWork = args["--work"].empty();

  try {
    BenchPackage bench = makePackage(work / "package");
    std::vector<std::pair<int, double>> bestLoads;
    std::printf("%-8s %-5s %16s %14s %16s  %s\n", "bundles", "run", "initialLoad ms", "load() ms", "clean-up ms",
                "served");
    for (int count : counts) {
      const fs::path templateRoot = work / ("template-" + std::to_string(count));
      prepareTemplate(templateRoot, bench.package, count, files);
      double best = 1e300;
      for (int run = 0; run < runs; ++run) {
        RunResult r = runOnce(templateRoot, work / "run", bench.package, run < cleanupRuns);
        best = std::min(best, r.initialLoadMs);
        const std::string cleanup = r.cleanupMs ? std::to_string(static_cast<long>(*r.cleanupMs)) : "-";
        std::printf("%-8d %-5d %16.2f %14.2f %16s  %s\n", count, run + 1, r.initialLoadMs, r.loadReturnMs,
                    cleanup.c_str(), fs::path(r.served).filename().c_str());
        if (r.cleanupMs && *r.cleanupMs <= r.loadReturnMs) {
          std::fprintf(stderr, "the clean-up finished before load returned: load waited for it\n");
          return 1;
        }
        std::fflush(stdout);
      }
      bestLoads.emplace_back(count, best);
      fs::remove_all(templateRoot);
    }
    fs::remove_all(work / "run");
    if (ownWork) fs::remove_all(work);
    std::printf("\nbest of %d, plug-in construction to the end of initialLoad:\n", runs);
    for (auto [count, best] : bestLoads) std::printf("  %4d bundles: %8.2f ms\n", count, best);
    if (bestLoads.size() >= 2) {
      const double ratio = bestLoads.back().second / bestLoads.front().second;
      std::printf("ratio %d / %d: %.2f (limit %.2f)\n", bestLoads.back().first, bestLoads.front().first, ratio,
                  kMaxRatio);
      return ratio <= kMaxRatio ? 0 : 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
