#include "LumorelPlugin/plugin_startup.h"

#include "LumorelPlugin/LumorelPlugin.h"
#include "LumorelPlugin/preview/preview_link.h"
#include "LumorelPlugin/service/identity_limits.h"
#include "LumorelPlugin/startup/app_identity.h"
#include "LumorelPlugin/startup/engine_stats_reporter.h"
#include "LumorelPlugin/startup/native_version_report.h"

// The plug-in's start-up, in the order it runs: settings, subsystems, then the numbered steps of
// load, the first bundle served and the life-cycle observers.
namespace lumorel {

namespace plugin {

std::shared_ptr<Logger> makePluginLogger(bool useSyslog, const Logger::OutputSink& sink) {
  LoggerOptions options;
  options.level = LogLevel::info;
  options.useSyslog = useSyslog;
  auto logger = std::make_shared<Logger>("✨  OveloUpdater", nullptr, options);
  if (sink) logger->setOutputSink(sink);
  return logger;
}

}  // namespace plugin

namespace {

const char* kMissingAppIdMessage =
    "appId is missing in the host configuration file (app.config.json) or in the Lumorel plug-in configuration, "
    "and it cannot be taken from the native application (app.json \"identifier\"). Add \"appId\" globally or in "
    "plugins.Lumorel.";

// The preview session and the splash screen as the context sees them.
class PreviewSessionHooks final : public plugin::PreviewHooks {
 public:
  explicit PreviewSessionHooks(plugin::PreviewSession& session) : session_(session) {}
  void schedulePreviewAlert() override { session_.schedulePreviewAlert(); }
  void recordSwitch(const BundleInfo& bundle) override { session_.recordSwitch(bundle); }
  void clearPreviewTransition() override { session_.clearPreviewTransition(); }
  void hideTransitionLoader(const std::string& reason) override { session_.loader().hide(reason); }
  void transitionPageReloaded(Millis appReadyTimeout) override { session_.loader().pageReloaded(appReadyTimeout); }
  bool isRecorded(const std::string& id) const override { return session_.records().load().contains(id); }

 private:
  plugin::PreviewSession& session_;
};

class SplashscreenHooks final : public plugin::SplashHooks {
 public:
  explicit SplashscreenHooks(plugin::SplashscreenCoordination& splash) : splash_(splash) {}
  void showSplashscreen() override { splash_.showSplashscreen(); }
  void hideSplashscreen() override { splash_.hideSplashscreen(); }
  void appMovedToForeground() override { splash_.appMovedToForeground(); }
  void appMovedToBackground() override { splash_.appMovedToBackground(); }

 private:
  plugin::SplashscreenCoordination& splash_;
};

}  // namespace

void LumorelPlugin::stopStartup(const std::string& logLine, const std::string& message) {
  logger_->error(logLine);
  startupError_ = message;
  if (Host* h = platformWithHost().host) h->reportStartupError(jsName(), message);
}

// Every subsystem gets the context; each one only reaches those built before it.
void LumorelPlugin::buildSubsystems() {
  const Platform platform = platformWithHost();
  Host* const host = platform.host;
  plugin::PluginContext& context = *context_;
  reload_ = std::make_unique<plugin::BundleReload>(context, settings_.keepUrlPathAfterReload);
  plugin::ReadinessSettings readinessSettings{settings_.appReadyTimeout, settings_.autoDeleteFailed,
                                              settings_.autoDeletePrevious, settings_.autoSplashscreen};
  readiness_ = std::make_unique<plugin::AppReadiness>(context, *reload_, readinessSettings, launchStartedAtMs_);
  updateCheckCall_ = std::make_unique<plugin::UpdateCheckCall>(context);
  selectionCall_ = std::make_unique<plugin::BundleSelectionCall>(context, *readiness_);
  cleanup_ = std::make_unique<plugin::StartupCleanup>(context, options_.cleanupTiming);
  context.setCleanupGate(cleanup_.get());

  // The automatic update cycle.
  directUpdatePolicy_ = std::make_unique<plugin::DirectUpdatePolicy>(settings_.autoUpdate, *logger_);
  downloadState_ = std::make_unique<plugin::DownloadState>(*platform.clock, *platform.dispatcher, host, *logger_);
  updateCycle_ = std::make_unique<plugin::UpdateCycle>(context, *readiness_, *reload_, *directUpdatePolicy_,
                                                       *downloadState_);
  lifecycle_ = std::make_unique<plugin::AppLifecycle>(
      context, *updateCycle_, *readiness_, *directUpdatePolicy_, *downloadState_,
      plugin::LifecycleSettings{settings_.autoSplashscreen, settings_.periodCheckDelay});
  downloadProgress_ = std::make_unique<plugin::DownloadProgress>(context);
  downloadCall_ = std::make_unique<plugin::DownloadCall>(context);
  splashscreen_ = std::make_unique<plugin::SplashscreenCoordination>(
      context, *directUpdatePolicy_,
      plugin::SplashscreenSettings{settings_.autoSplashscreenLoader, settings_.autoSplashscreenTimeout});
  splashscreenHooks_ = std::make_unique<SplashscreenHooks>(*splashscreen_);
  context.setSplashscreen(splashscreenHooks_.get());
  // Built before load's steps run: the channel persistence with them, since a preview that the
  // configuration no longer allows gives back its borrowed channel as soon as the app id is known.
  defaultChannel_ = makeDefaultChannelPersistence();
  context.setDefaultChannelPersistence(defaultChannel_.get());
  previewLoader_ = std::make_unique<plugin::PreviewTransitionLoader>(platform, *logger_);
  menu_ = std::make_unique<plugin::DeveloperMenu>(context, *readiness_);
  previewSession_ = std::make_unique<plugin::PreviewSession>(context, *readiness_, *reload_, *previewLoader_, *menu_);
  previewUpdate_ = std::make_unique<plugin::PreviewUpdate>(context, *previewSession_, *readiness_);
  previewSessionHooks_ = std::make_unique<PreviewSessionHooks>(*previewSession_);
  context.setPreviewSession(previewSessionHooks_.get());
  previewMenuSource_ = std::make_unique<plugin::PreviewMenuSource>(*previewSession_, *previewUpdate_);
  menu_->setPreviewActions(previewMenuSource_.get());
}

void LumorelPlugin::installMenuGesture() { menu_->reinstallGesture(); }

// The load sequence, one named step per line, in the order the steps must run: each step reads what
// the ones before it set up. A step that finds the configuration unusable reports a start-up error
// and ends the sequence.
void LumorelPlugin::load() {
  readConfiguration();
  mirrorLogToWebConsole();
  installWebViewErrorReporter();
  readiness_->beginAppReadyWait();
  loadPersistentDeviceId();
  restorePersistedCustomId();
  if (!readNativeVersion()) return;
  reload_->applyKeepUrlPathFlag(settings_.keepUrlPathAfterReload);
  useUpdateEndpoint();
  // The auto-update mode's problems were collected while reading the settings.
  for (const std::string& error : configErrors_) logger_->error(error);
  implementation_->setTimeout(settings_.responseTimeout);
  implementation_->setReportedPlatform(settings_.reportedPlatform);
  previewSession_->restoreAtStartup();
  scheduleMenuGesture();
  if (!loadPublicKey()) return;
  wireEngine();
  createDelayConditions();
  if (!applyAppId()) return;
  useStatisticsAndChannelEndpoints();
  restorePendingStatistics();

  const std::string storedBuild = plugin::storedNativeBuild(*platform_.defaults);
  const bool nativeBuildChanged = storedBuild != "0" && storedBuild != currentBuildVersion_;
  applyDefaultChannel(nativeBuildChanged);
  readiness_->reportLaunchStart();
  implementation_->autoReset();
  startAppHealthTracking();
  noteRecentInstallOrUpdate();
  if (nativeBuildChanged) previewSession_->clearPreviewForNativeBuildChange();
  const std::optional<std::string> launchUrl = host() ? host()->launchUrl() : std::nullopt;
  // A link that names its payload is opened once the app runs; any other preview link at launch
  // returns to the fallback first.
  if (!openPreviewLink(launchUrl)) previewSession_->checkPreviewLaunchLink(launchUrl);
  makeDownloadsWaitForCleanup();
  startStartupCleanup(storedBuild, nativeBuildChanged);
  reportNativeVersionChanges();

  if (!initialLoad()) logger_->error("unable to force reload, the plugin might fallback to the builtin version");
  registerLifecycleObservers();
  runFirstForeground();
  loaded_ = true;
}

void LumorelPlugin::readConfiguration() {
  configErrors_.clear();
  settings_ = plugin::readPluginSettings(config(), configErrors_);
  logger_ = plugin::makePluginLogger(settings_.osLogging, options_.logSink);
  context_->attach(platformWithHost(), logger_, settings_);
  buildSubsystems();
}

// Native log lines mirrored to the web console.
void LumorelPlugin::mirrorLogToWebConsole() {
  Host* const host = platformWithHost().host;
  if (!settings_.disableJSLogging && host && host->webView()) {
    logger_->setWebView([host] { return host->webView(); }, platform_.dispatcher);
    logger_->info("WebView set successfully for logging");
  } else {
    logger_->error("Failed to get webView for logging");
  }
}

void LumorelPlugin::restorePersistedCustomId() {
  OveloUpdater& engine = *implementation_;
  if (settings_.persistCustomId) {
    auto stored = platform_.defaults->string(kCustomIdDefaultsKey);
    if (stored && stored->size() > kMaxCustomIdBytes) {
      // Kept by a version that took any length: every request would be refused as too large.
      platform_.defaults->remove(kCustomIdDefaultsKey);
      platform_.defaults->synchronize();
      logger_->warn("Persisted customId longer than " + std::to_string(kMaxCustomIdBytes) + " bytes removed");
    } else if (stored && !stored->empty()) {
      engine.setCustomId(*stored);
      logger_->info("Loaded persisted customId");
    }
  }
  logger_->info("init for device " + engine.settings().deviceID);
}

// The native version name (configuration, then package) and build number.
bool LumorelPlugin::readNativeVersion() {
  const Platform platform = platformWithHost();
  std::optional<std::string> versionName = settings_.version;
  if (!versionName && platform.package) versionName = platform.package->versionName();
  if (!versionName) {
    stopStartup("Cannot get version name", "Cannot get version name");
    return false;
  }
  if (auto parsed = plugin::SemanticVersion::parse(*versionName)) {
    currentVersionNative_ = *parsed;
  } else {
    logger_->error("Cannot parse versionName " + *versionName);
  }
  currentBuildVersion_ = platform.package ? platform.package->buildNumber().value_or("0") : "0";
  logger_->info("version native " + currentVersionNative_.toString());
  implementation_->setVersionBuild(*versionName);
  return true;
}

void LumorelPlugin::useUpdateEndpoint() {
  std::string updateUrl = settings_.updateUrl;
  if (settings_.persistModifyUrl) {
    if (auto stored = platform_.defaults->string(kUpdateUrlDefaultsKey)) {
      updateUrl = *stored;
      logger_->info("Loaded persisted updateUrl");
    }
  }
  context_->setUpdateUrl(std::move(updateUrl));
}

// The gesture recogniser goes on the window once the main queue runs.
void LumorelPlugin::scheduleMenuGesture() {
  std::weak_ptr<bool> alive = alive_;
  platform_.dispatcher->main().async([this, alive] {
    if (alive.lock()) installMenuGesture();
  });
}

// A public key that does not load is a start-up configuration error.
bool LumorelPlugin::loadPublicKey() {
  if (auto keyError = implementation_->setPublicKey(settings_.publicKey)) {
    stopStartup(*keyError, *keyError);
    return false;
  }
  for (const std::string& warning :
       implementation_->configureReleaseStatements(settings_.releaseStatements, settings_.statementKeys))
    logger_->error(warning);
  return true;
}

// The engine's call-backs: events and download progress to the page.
void LumorelPlugin::wireEngine() {
  OveloUpdater& engine = *implementation_;
  std::weak_ptr<bool> alive = alive_;
  engine.setNotifyListeners([this, alive](const std::string& event, const Json& payload) {
    if (alive.lock()) notifyListenersOnMain(event, payload);
  });
  engine.setNotifyDownload([this, alive](const std::string& id, int percent, bool ignoreMultipleOfTen,
                                        const std::optional<BundleInfo>& bundle) {
    if (alive.lock()) downloadProgress_->notifyDownload(id, percent, ignoreMultipleOfTen, bundle);
  });
  engine.setPluginVersion(kPluginVersion);
  engine.setLogger(logger_);
  if (auto keyId = engine.getKeyId(); keyId && !keyId->empty()) logger_->info("Public key prefix: " + *keyId);
}

// The package identifier, then the host configuration, then the plug-in configuration.
bool LumorelPlugin::applyAppId() {
  const Platform platform = platformWithHost();
  const std::string appId =
      plugin::resolveAppId(platform.package ? platform.package->identifier() : std::nullopt,
                           platform.host ? platform.host->legacyConfigText("appId") : std::nullopt, settings_.appId);
  implementation_->setAppId(appId);
  if (appId.empty()) {
    stopStartup(kMissingAppIdMessage, kMissingAppIdMessage);
    return false;
  }
  if (auto unsafe = plugin::unsafeAppIdMessage(appId)) {
    stopStartup(*unsafe, *unsafe);
    return false;
  }
  previewSession_->applyConfigurationAtStartup();
  logger_->info("appId " + appId);
  return true;
}

void LumorelPlugin::useStatisticsAndChannelEndpoints() {
  OveloUpdater& engine = *implementation_;
  engine.setStatsUrl(settings_.statsUrl);
  engine.setChannelUrl(settings_.channelUrl);
  if (!settings_.persistModifyUrl) return;
  if (auto stored = platform_.defaults->string(kStatsUrlDefaultsKey)) {
    engine.setStatsUrl(*stored);
    logger_->info("Loaded persisted statsUrl");
  }
  if (auto stored = platform_.defaults->string(kChannelUrlDefaultsKey)) {
    engine.setChannelUrl(*stored);
    logger_->info("Loaded persisted channelUrl");
  }
}

void LumorelPlugin::noteRecentInstallOrUpdate() {
  auto latest = platform_.defaults->string(plugin::kLatestNativeBuildKey);
  wasRecentlyInstalledOrUpdated_ = !latest || *latest == "0" || *latest != currentBuildVersion_;
  directUpdatePolicy_->setWasRecentlyInstalledOrUpdated(wasRecentlyInstalledOrUpdated_);
}

void LumorelPlugin::makeDownloadsWaitForCleanup() {
  std::weak_ptr<bool> alive = alive_;
  implementation_->setBeforeDownload([this, alive] {
    if (alive.lock()) waitForCleanupIfNeeded();
  });
}

// A changed native build starts from the builtin bundle (when resetWhenUpdate); without the reset
// the new build is accepted at once. The clean-up thread then deletes what the old build downloaded.
void LumorelPlugin::startStartupCleanup(const std::string& storedBuild, bool nativeBuildChanged) {
  DefaultsStore& defaults = *platform_.defaults;
  bool startupResetDone = false;
  if (settings_.resetWhenUpdate) {
    if (nativeBuildChanged) {
      logger_->info("Native build version changed from " + storedBuild + " to " + currentBuildVersion_ +
                    ". Resetting startup bundle to builtin.");
      implementation_->reset(true);
      // A new native build starts over: a version rolled back under the old one may be tried again.
      readiness_->clearRolledBackBundle();
      startupResetDone = true;
    }
  } else {
    defaults.set(plugin::kLatestNativeBuildKey, currentBuildVersion_);
    defaults.synchronize();
  }
  cleanup_->start(settings_.resetWhenUpdate, startupResetDone, currentBuildVersion_);
}

void LumorelPlugin::reportNativeVersionChanges() {
  Host* const host = platformWithHost().host;
  OveloUpdater& engine = *implementation_;
  plugin::reportNativeVersionChanges(*platform_.defaults, engine, engine.versionBuild(), currentBuildVersion_,
                                     host ? host->osVersion() : engine.settings().versionOs);
  plugin::reportDamagedDefaultsStore(*platform_.defaults, engine);
}

// The launch counts as the first move to the foreground.
void LumorelPlugin::runFirstForeground() {
  // The previous run has ended, so a condition waiting for the app to be killed is met.
  delayUpdateUtils_->checkCancelDelay(plugin::CancelDelaySource::killed);
  lifecycle_->appMovedToForeground();
  lifecycle_->checkForUpdateAfterDelay();
  context_->schedulePreviewAlert();
}

void LumorelPlugin::installWebViewErrorReporter() {
  if (!engineStats_) engineStats_ = std::make_unique<plugin::EngineStatsReporter>(*implementation_);
  webViewStatsReporter_ = std::make_unique<plugin::WebViewStatsReporter>(*engineStats_, engineStats_->currentBundle());
  Host* h = platformWithHost().host;
  webViewStatsReporter_->install(h ? h->webView() : nullptr);
}

void LumorelPlugin::restorePendingStatistics() { implementation_->loadPendingStats(); }

void LumorelPlugin::applyDefaultChannel(bool nativeBuildChanged) {
  defaultChannel_->applyAtStartup(nativeBuildChanged, context_->isPreviewActive());
}

std::unique_ptr<plugin::DefaultChannelPersistence> LumorelPlugin::makeDefaultChannelPersistence() const {
  const Platform platform = platformWithHost();
  plugin::DefaultChannelPersistence::Dependencies deps;
  deps.files = platform.files;
  deps.defaults = platform.defaults;
  deps.logger = logger_.get();
  deps.setEngineDefaultChannel = [engine = implementation_.get()](std::string channel) {
    engine->setDefaultChannel(std::move(channel));
  };
  if (platform.container) deps.directory = platform.container->applicationSupport();
  deps.persistOnReinstall = settings_.persistDefaultChannelOnReinstall;
  deps.resetWhenUpdate = settings_.resetWhenUpdate;
  deps.configuredDefault = settings_.defaultChannel.value_or("");
  return std::make_unique<plugin::DefaultChannelPersistence>(std::move(deps));
}

void LumorelPlugin::handleOpenUrl(const Json& info) {
  std::optional<std::string> url;
  if (info.is_object()) {
    auto it = info.find("url");
    if (it != info.end() && it->is_string()) url = it->get<std::string>();
  }
  if (!openPreviewLink(url)) previewSession_->handleOpenUrl(url);
}

bool LumorelPlugin::openPreviewLink(const std::optional<std::string>& url) {
  if (!url || !settings_.allowPreview) return false;
  auto target = plugin::previewLinkTarget(*url);
  if (!target) return false;
  // From the main queue, so that a launch link starts only after load has shown the first page.
  std::weak_ptr<bool> alive = alive_;
  platform_.dispatcher->main().async([this, alive, target = *target] {
    if (!alive.lock()) return;
    platform_.dispatcher->global(QoS::UserInitiated).async([this, alive, target] {
      if (alive.lock()) previewUpdate_->openPreviewLink(target.payloadUrl, target.name);
    });
  });
  return true;
}

void LumorelPlugin::startAppHealthTracking() {
  const Platform platform = platformWithHost();
  if (!engineStats_) engineStats_ = std::make_unique<plugin::EngineStatsReporter>(*implementation_);
  appHealthTracker_ = std::make_unique<plugin::AppHealthTracker>(*engineStats_, engineStats_->currentBundle(),
                                                                 *platform.defaults, *platform.clock,
                                                                 plugin::AppHealthTracker::pluginKeys());
  context_->setAppHealthTracker(appHealthTracker_.get());
  appHealthTracker_->reportPreviousUncleanExit();
  appHealthTracker_->startSession();
}

bool LumorelPlugin::initialLoad() {
  Host* h = platformWithHost().host;
  if (!h) return false;
  if (settings_.keepUrlPathAfterReload) reload_->applyKeepUrlPathFlag(true);
  const std::string id = implementation_->getCurrentBundleId();
  std::filesystem::path folder = reload_->currentBundlePath();
  if (!platform_.files->exists(folder)) {
    logger_->error("Initial load fail - file at path " + folder.string() + " doesn't exist. Defaulting to buildin!! " +
                   id);
    folder = platform_.package->builtinBundleFolder();
  }
  logger_->info("Initial load " + id);
  h->setServerBasePath(folder.string());
  return true;
}

void LumorelPlugin::registerLifecycleObservers() {
  Host* h = platformWithHost().host;
  if (!h) return;
  std::weak_ptr<bool> alive = alive_;
  auto observe = [&](AppEvent event, std::function<void(const Json&)> action) {
    observers_.push_back(h->addObserver(event, [alive, action](const Json& info) {
      if (alive.lock()) action(info);
    }));
  };
  observe(AppEvent::DidEnterBackground, [this](const Json&) { lifecycle_->appMovedToBackground(); });
  observe(AppEvent::WillEnterForeground, [this](const Json&) { lifecycle_->appMovedToForeground(); });
  observe(AppEvent::WillTerminate, [this](const Json&) { appWillTerminate(); });
  observe(AppEvent::MemoryWarning, [this](const Json&) { appDidReceiveMemoryWarning(); });
  observe(AppEvent::OpenURL, [this](const Json& info) { handleOpenUrl(info); });
  observe(AppEvent::OpenUniversalLink, [this](const Json& info) { handleOpenUrl(info); });
  observe(AppEvent::WebContentProcessTerminated, [this](const Json& info) {
    if (!webViewStatsReporter_) return;
    webViewStatsReporter_->reportWebContentProcessTerminated(info.value("reason", ""), info.value("href", ""));
  });
}

void LumorelPlugin::createDelayConditions() {
  const Platform platform = platformWithHost();
  delayUpdateUtils_ = std::make_unique<plugin::DelayUpdateUtils>(*platform.defaults, *platform.clock, *logger_,
                                                                 currentVersionNative_);
  context_->setDelayUpdateUtils(delayUpdateUtils_.get());
}

// Without a keychain (a host that offers none) the engine keeps the id it was given.
void LumorelPlugin::loadPersistentDeviceId() {
  if (platform_.keychain) implementation_->loadDeviceId(logger_.get());
}

}  // namespace lumorel
