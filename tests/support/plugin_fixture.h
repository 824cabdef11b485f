#pragma once
// A live-update plug-in on the fakes: manual clock and dispatcher, in-memory defaults, the real disk
// in a temporary folder (with fault hooks), a recording host, a recording statistics reporter and
// captured log lines. Bundles are installed the way a finished download leaves them.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/LumorelPlugin.h"
#include "support/faulty_file_system.h"
#include "support/manual_dispatcher.h"
#include "support/memory_keychain.h"
#include "support/memory_defaults_store.h"
#include "support/recording_host.h"
#include "support/scripted_http_client.h"
#include "support/temp_dir.h"

namespace lumorel::testing {

// Statistics events as the engine hands them over. onSent callbacks are kept so that a test
// decides whether the service accepted an event.
class RecordingStatsReporter final : public StatsReporter {
 public:
  struct Sent {
    std::string action;
    std::optional<std::string> versionName;
    std::optional<std::string> oldVersionName;
    std::optional<StatsMetadata> metadata;
  };
  void sendStats(const std::string& action, const std::optional<std::string>& versionName,
                 const std::optional<std::string>& oldVersionName, const std::optional<StatsMetadata>& metadata,
                 std::function<void()> onSent) override;
  void shutdown() override;

  std::vector<Sent> sent() const;
  std::vector<Sent> sentNamed(const std::string& action) const;
  // Runs every onSent callback not yet run (the service accepted everything so far).
  void acceptAll();
  int shutdownCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<std::function<void()>> pendingOnSent_;
  int shutdowns_ = 0;
};

// Lets a test hold the start-up clean-up between two bundle deletions.
class CleanupGate {
 public:
  void close();
  void open();
  // The pause the clean-up calls: waits while the gate is closed, unless the clean-up is cancelled.
  void pass(std::stop_token stop);
  int waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool closed_ = false;
  int waiting_ = 0;
};

struct LoggedLine {
  LogLevel level;
  std::string line;
};

class PluginFixture {
 public:
  static constexpr const char* kDefaultInfo =
      R"({"versionName": "1.2.3", "buildNumber": "42", "identifier": "com.example.hello", "displayName": "Hello"})";

  explicit PluginFixture(Json info = Json::parse(kDefaultInfo));
  ~PluginFixture();

  // A new plug-in (replacing one made earlier) with this configuration, attached to the host.
  LumorelPlugin& make(Json pluginConfig = Json::object());
  // make() then load().
  LumorelPlugin& load(Json pluginConfig = Json::object());
  LumorelPlugin& plugin() { return *plugin_; }
  OveloUpdater& engine() { return plugin_->implementation(); }
  // Ends the current plug-in, as a process exit would (the stores and disk stay).
  void destroyPlugin();

  // A bundle folder with an index.html and its stored record, as a finished download leaves them.
  BundleInfo installBundle(const std::string& id, const std::string& version,
                           BundleStatus status = BundleStatus::PENDING);
  std::filesystem::path bundleFolder(const std::string& id);
  // Waits for the start-up clean-up thread to end.
  void finishCleanup();

  // Log lines written at `level` whose message (after the label and tag) equals `message`.
  bool logged(LogLevel level, const std::string& message) const;
  int countLogged(LogLevel level, const std::string& message) const;
  std::vector<LoggedLine> lines() const;
  void clearLines();

  // A JavaScript call to the plug-in, run as the host runs it (on main).
  std::shared_ptr<FakePluginCall> call(const std::string& method, Json options = Json::object());

  TempDir temp;
  ManualClock clock;
  ManualDispatcher dispatcher{clock};
  MemoryDefaultsStore defaults;
  FaultyFileSystem files;
  AppPackage package;
  AppContainer container;
  RecordingHost host{&dispatcher};
  lumorel::test::ScriptedHttpClient http;
  lumorel::test::MemoryKeychain keychain;
  std::shared_ptr<RecordingStatsReporter> stats = std::make_shared<RecordingStatsReporter>();
  CleanupGate cleanupGate;
  // How long a download waits for the clean-up before cancelling it (read by make()).
  Millis cleanupFirstWait{60000};
  // The HTTP client and archive reader the plug-in gets (read by make()): the scripted client and no
  // reader unless a test hands over real ones (integration tests against lumorel-server).
  HttpClient* httpClient = nullptr;
  const ZipReader* zipReader = nullptr;

 private:
  std::unique_ptr<LumorelPlugin> plugin_;
  mutable std::mutex linesMutex_;
  std::vector<LoggedLine> lines_;
};

}  // namespace lumorel::testing
