#pragma once
// An engine on the fakes: memory defaults, a fault-injecting file system over a temporary app
// container, the manual clock and dispatcher, a logger whose lines are captured (debug included) and
// a statistics reporter that records what is sent. Helpers install bundle folders and records the way
// a finished download leaves them.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/OveloUpdater.h"
#include "support/faulty_file_system.h"
#include "support/manual_dispatcher.h"
#include "support/memory_defaults_store.h"
#include "support/temp_dir.h"

namespace lumorel {

struct SentStats {
  std::string action;
  std::optional<std::string> versionName;
  std::optional<std::string> oldVersionName;
  std::optional<StatsMetadata> metadata;
  bool operator==(const SentStats&) const = default;
};

class RecordingStatsReporter final : public StatsReporter {
 public:
  void sendStats(const std::string& action, const std::optional<std::string>& versionName,
                 const std::optional<std::string>& oldVersionName, const std::optional<StatsMetadata>& metadata,
                 std::function<void()> onSent) override;
  void shutdown() override;
  std::vector<SentStats> sent() const;
  std::vector<std::string> actions() const;
  bool isShutDown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SentStats> sent_;
  bool shutDown_ = false;
};

struct LoggedLine {
  LogLevel level;
  std::string message;  // the text after the label and tag
  bool operator==(const LoggedLine&) const = default;
};

// Captures a logger's output lines and splits off the "<label> [<tag>]: " prefix.
class LogCapture {
 public:
  void attach(Logger& logger);
  std::vector<LoggedLine> lines() const;
  std::vector<std::string> messages() const;
  bool contains(LogLevel level, const std::string& message) const;
  // How many lines carry exactly this message (any level).
  int count(const std::string& message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

class EngineFixture {
 public:
  EngineFixture();
  ~EngineFixture();

  TempDir dir;
  AppContainer container;
  AppPackage package;
  ManualClock clock;
  ManualDispatcher dispatcher;
  MemoryDefaultsStore defaults;
  FaultyFileSystem files;
  std::shared_ptr<Logger> logger;
  LogCapture log;
  std::shared_ptr<RecordingStatsReporter> stats;
  std::vector<std::pair<std::string, Json>> events;  // notifyListeners calls
  std::vector<double> pauses;                       // delete pacing, in seconds
  std::unique_ptr<OveloUpdater> engine;

  Platform platform() const;
  // A second engine on this fixture's stores that downloads through `http` and unpacks with `zip`,
  // logging and reporting statistics like the fixture's own, with a fixed id for new downloads.
  std::unique_ptr<OveloUpdater> makeDownloadingEngine(HttpClient& http, ZipReader& zip, const std::string& downloadId);
  std::filesystem::path bundleRoot() const;
  std::filesystem::path folderOf(const std::string& id) const;
  // A bundle folder holding index.html (unless withIndex is false) and, when status is given, its
  // stored record with that status and version.
  void installBundle(const std::string& id, const std::string& version,
                     std::optional<BundleStatus> status = BundleStatus::PENDING, bool withIndex = true);
  void makeCurrent(const std::string& id);
  void setText(const std::string& key, const std::string& value) { defaults.set(key, value); }
  // The raw stored JSON of a record, absent when no record is stored.
  std::optional<Json> storedRecord(const std::string& id) const;
};

}  // namespace lumorel
