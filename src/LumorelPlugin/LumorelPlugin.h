#pragma once
// The live-update plug-in as the web-app host sees it ("Lumorel"). A thin facade: it reads its
// configuration once at load, decides which bundle folder the host serves, starts the start-up
// housekeeping, registers for the life-cycle notifications, and routes JavaScript calls to the
// subsystem objects it owns (plugin/ beside this file) and to the engine.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/cycle/app_lifecycle.h"
#include "LumorelPlugin/readiness/app_readiness.h"
#include "LumorelPlugin/startup/background_work.h"
#include "LumorelPlugin/readiness/bundle_reload.h"
#include "LumorelPlugin/calls/bundle_selection_call.h"
#include "LumorelPlugin/channels/default_channel_persistence.h"
#include "LumorelPlugin/cycle/direct_update_policy.h"
#include "LumorelPlugin/calls/download_call.h"
#include "LumorelPlugin/calls/plugin_keys.h"
#include "LumorelPlugin/cycle/download_progress.h"
#include "LumorelPlugin/cycle/download_state.h"
#include "LumorelPlugin/startup/engine_stats_reporter.h"
#include "LumorelPlugin/startup/plugin_config.h"
#include "LumorelPlugin/startup/plugin_context.h"
#include "LumorelPlugin/service/semantic_version.h"
#include "LumorelPlugin/stats/app_health_tracker.h"
#include "LumorelPlugin/stats/web_view_stats_reporter.h"
#include "LumorelPlugin/startup/startup_cleanup.h"
#include "LumorelPlugin/calls/update_check_call.h"
#include "LumorelPlugin/cycle/update_cycle.h"
#include "LumorelPlugin/delay/delay_update_utils.h"
#include "LumorelPlugin/splash/splashscreen_coordination.h"
#include "LumorelPlugin/menu/developer_menu.h"
#include "platform/gesture.h"
#include "LumorelPlugin/preview/preview_session.h"
#include "LumorelPlugin/preview/preview_transition_loader.h"
#include "LumorelPlugin/preview/preview_menu_source.h"
#include "LumorelPlugin/preview/preview_update.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace lumorel {

class LumorelPlugin : public Plugin, public ShakeMotionResponder {
 public:
  static constexpr const char* kPluginVersion = plugin::kPluginVersion;
  static constexpr const char* kCustomIdDefaultsKey = plugin::kCustomIdDefaultsKey;
  static constexpr const char* kUpdateUrlDefaultsKey = plugin::kUpdateUrlDefaultsKey;
  static constexpr const char* kStatsUrlDefaultsKey = plugin::kStatsUrlDefaultsKey;
  static constexpr const char* kChannelUrlDefaultsKey = plugin::kChannelUrlDefaultsKey;
  static constexpr const char* kDefaultChannelDefaultsKey = plugin::kDefaultChannelDefaultsKey;
  static constexpr const char* kSplashscreenPluginName = "SplashScreen";
  static constexpr double kDownloadTimeoutSeconds = 600;

  struct Options {
    plugin::CleanupTiming cleanupTiming;
    // Receives the logger's lines instead of syslog / standard output.
    Logger::OutputSink logSink;
    // The remote block of the process, shared with every other engine of it; the engine keeps its
    // own when none is given.
    std::shared_ptr<RemoteBlock> remoteBlock;
  };

  // platform.clock, dispatcher, defaults, files, package and container must be set; the host is
  // attached by the host itself (attach) before load, or given here.
  explicit LumorelPlugin(Platform platform, Options options = {});
  ~LumorelPlugin() override;

  std::string identifier() const override { return "LumorelPlugin"; }
  std::string jsName() const override { return "Lumorel"; }
  std::vector<PluginMethod> pluginMethods() const override;
  void load() override;
  void handleCall(const PluginCallPtr& call) override;
  // Termination: no check, download or other background task starts any more, transfers under way
  // are cancelled and the start-up clean-up is asked to stop. isStopped() tells when the last of
  // them has ended; the destructor waits for that (bounded) when the host did not.
  void stop() override;
  bool isStopped() const override;
  // The shake motion (a shortcut or `--send shake` in the shell) opens the developer menu.
  void motionShakeEnded() override;

  // ---- state read by the other subsystems and by tests ----
  OveloUpdater& implementation() { return *implementation_; }
  Logger& logger() { return *logger_; }
  std::shared_ptr<Logger> sharedLogger() { return logger_; }
  const plugin::PluginSettings& settings() const { return settings_; }
  // The configuration error that stopped the start-up, if one did.
  const std::optional<std::string>& startupError() const { return startupError_; }
  bool loaded() const { return loaded_; }
  const plugin::SemanticVersion& currentVersionNative() const { return currentVersionNative_; }
  const std::string& currentBuildVersion() const { return currentBuildVersion_; }
  std::string updateUrl() const { return context_->updateUrl(); }
  bool wasRecentlyInstalledOrUpdated() const {
    return directUpdatePolicy_ ? directUpdatePolicy_->wasRecentlyInstalledOrUpdated() : wasRecentlyInstalledOrUpdated_;
  }
  int64_t launchStartedAtMs() const { return launchStartedAtMs_; }
  bool isPreviewActive() const { return context_->isPreviewActive(); }

  plugin::BundleReload& bundleReload() { return *reload_; }
  plugin::AppReadiness& appReadiness() { return *readiness_; }
  plugin::StartupCleanup& startupCleanup() { return *cleanup_; }
  // The automatic update cycle (after load): its check, its install at background, its state.
  plugin::UpdateCycle& updateCycle() { return *updateCycle_; }
  plugin::AppLifecycle& appLifecycle() { return *lifecycle_; }
  plugin::DownloadState& downloadState() { return *downloadState_; }
  plugin::DirectUpdatePolicy& directUpdatePolicy() { return *directUpdatePolicy_; }
  plugin::DownloadProgress& downloadProgress() { return *downloadProgress_; }
  plugin::SplashscreenCoordination& splashscreen() { return *splashscreen_; }
  plugin::DeveloperMenu& developerMenu() { return *menu_; }
  // Null until load made them.
  plugin::AppHealthTracker* appHealthTracker() { return appHealthTracker_.get(); }
  plugin::WebViewStatsReporter* webViewStatsReporter() { return webViewStatsReporter_.get(); }
  plugin::DefaultChannelPersistence* defaultChannelPersistence() { return defaultChannel_.get(); }
  plugin::PreviewSession& previewSession() { return *previewSession_; }
  plugin::PreviewUpdate& previewUpdate() { return *previewUpdate_; }
  plugin::PreviewTransitionLoader& previewTransitionLoader() { return *previewLoader_; }

  bool initialLoad();
  void waitForCleanupIfNeeded();
  void appWillTerminate();
  void appDidReceiveMemoryWarning();
  // Sends an event to JavaScript from the main thread (directly when already there).
  void notifyListenersOnMain(const std::string& event, const Json& payload, bool retain = false);

 private:
  Platform platformWithHost() const;
  void stopStartup(const std::string& logLine, const std::string& message);
  void buildSubsystems();
  // The steps of load, in the order it runs them; those returning bool stop the start-up on false.
  void readConfiguration();
  void mirrorLogToWebConsole();
  void restorePersistedCustomId();
  bool readNativeVersion();
  void useUpdateEndpoint();
  void scheduleMenuGesture();
  bool loadPublicKey();
  void wireEngine();
  bool applyAppId();
  void useStatisticsAndChannelEndpoints();
  void noteRecentInstallOrUpdate();
  void makeDownloadsWaitForCleanup();
  void startStartupCleanup(const std::string& storedBuild, bool nativeBuildChanged);
  void reportNativeVersionChanges();
  void runFirstForeground();
  void registerLifecycleObservers();
  void loadPersistentDeviceId();
  void createDelayConditions();

  void installWebViewErrorReporter();
  void installMenuGesture();
  void restorePendingStatistics();
  void applyDefaultChannel(bool nativeBuildChanged);
  std::unique_ptr<plugin::DefaultChannelPersistence> makeDefaultChannelPersistence() const;
  void startAppHealthTracking();
  void handleOpenUrl(const Json& info);
  // A preview link that names its payload opens that preview natively, in the background; true
  // when `url` is one (and previews are allowed).
  bool openPreviewLink(const std::optional<std::string>& url);

  // Declared first: everything below may hand work to its queues, and it must outlive them all.
  std::unique_ptr<plugin::BackgroundWork> work_;
  Platform platform_;
  int64_t launchStartedAtMs_;
  std::shared_ptr<Logger> logger_;
  std::unique_ptr<OveloUpdater> implementation_;
  Options options_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Handed to every subsystem below; they all go before it.
  std::unique_ptr<plugin::PluginContext> context_;

  plugin::PluginSettings settings_;
  std::vector<std::string> configErrors_;
  std::optional<std::string> startupError_;
  bool loaded_ = false;
  plugin::SemanticVersion currentVersionNative_;
  std::string currentBuildVersion_ = "0";
  bool wasRecentlyInstalledOrUpdated_ = false;

  std::unique_ptr<plugin::BundleReload> reload_;
  std::unique_ptr<plugin::AppReadiness> readiness_;
  std::unique_ptr<plugin::StartupCleanup> cleanup_;
  std::unique_ptr<plugin::UpdateCheckCall> updateCheckCall_;
  std::unique_ptr<plugin::BundleSelectionCall> selectionCall_;
  std::unique_ptr<plugin::DirectUpdatePolicy> directUpdatePolicy_;
  std::unique_ptr<plugin::DownloadState> downloadState_;
  std::unique_ptr<plugin::UpdateCycle> updateCycle_;
  std::unique_ptr<plugin::AppLifecycle> lifecycle_;
  std::unique_ptr<plugin::DownloadProgress> downloadProgress_;
  std::unique_ptr<plugin::DownloadCall> downloadCall_;
  std::unique_ptr<plugin::DelayUpdateUtils> delayUpdateUtils_;
  std::unique_ptr<plugin::SplashscreenCoordination> splashscreen_;
  std::unique_ptr<plugin::SplashHooks> splashscreenHooks_;  // what the context reaches of it
  std::unique_ptr<plugin::DeveloperMenu> menu_;
  std::unique_ptr<plugin::EngineStatsReporter> engineStats_;  // for the two below
  std::unique_ptr<plugin::AppHealthTracker> appHealthTracker_;
  std::unique_ptr<plugin::WebViewStatsReporter> webViewStatsReporter_;
  std::unique_ptr<plugin::DefaultChannelPersistence> defaultChannel_;
  std::unique_ptr<plugin::PreviewTransitionLoader> previewLoader_;
  std::unique_ptr<plugin::PreviewSession> previewSession_;
  std::unique_ptr<plugin::PreviewHooks> previewSessionHooks_;  // what the context reaches of it
  std::unique_ptr<plugin::PreviewUpdate> previewUpdate_;
  std::unique_ptr<plugin::PreviewMenuSource> previewMenuSource_;
  std::vector<ObserverId> observers_;
};

}  // namespace lumorel
