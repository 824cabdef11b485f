#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/LumorelPlugin.h"

#include "LumorelPlugin/startup/app_identity.h"
#include "LumorelPlugin/startup/native_version_report.h"
#include "LumorelPlugin/calls/auto_update_calls.h"
#include "LumorelPlugin/calls/bundle_query_calls.h"
#include "LumorelPlugin/calls/plugin_methods.h"
#include "LumorelPlugin/plugin_startup.h"

namespace lumorel {

namespace {

// How long destruction waits for background work that a host did not stop beforehand.
constexpr Millis kStopDeadline{10000};

}  // namespace

LumorelPlugin::LumorelPlugin(Platform platform, Options options)
    : work_(std::make_unique<plugin::BackgroundWork>(platform)),
      platform_(work_->wrap(platform)),
      launchStartedAtMs_(platform.clock->wallMs()),
      logger_(plugin::makePluginLogger(true, options.logSink)),
      implementation_(std::make_unique<OveloUpdater>(platform_, options.remoteBlock)),
      options_(std::move(options)),
      context_(std::make_unique<plugin::PluginContext>(
          *implementation_, platform_, logger_,
          [this](const std::string& event, const Json& payload, bool retain) {
            notifyListeners(event, payload, retain);
          })) {}

LumorelPlugin::~LumorelPlugin() {
  // Done already when the host stopped the plug-in first. Otherwise the wait cannot run the main
  // queue: a task that needs it meanwhile gets no answer past that call's own deadline.
  stop();
  if (!work_->isIdle() && !work_->waitIdle(kStopDeadline)) {
    logger_->error("Background work still running after " + std::to_string(kStopDeadline.count()) +
                   " ms; destroying the plug-in anyway");
  }
  *alive_ = false;
  alive_.reset();
  if (Host* h = platformWithHost().host) {
    for (ObserverId id : observers_) h->removeObserver(id);
  }
  // The cycle's objects use the readiness, reload and engine: they go first (the periodic timer with them).
  lifecycle_.reset();
  context_->setSplashscreen(nullptr);
  context_->setDelayUpdateUtils(nullptr);
  context_->setDefaultChannelPersistence(nullptr);
  context_->setPreviewSession(nullptr);
  // The sessions change the menu's flags: they go before it.
  previewMenuSource_.reset();
  previewUpdate_.reset();
  previewSession_.reset();
  previewLoader_.reset();
  menu_.reset();
  splashscreen_.reset();
  downloadCall_.reset();
  updateCycle_.reset();
  updateCheckCall_.reset();
  context_->setAppHealthTracker(nullptr);
  implementation_->setNotifyDownload(nullptr);
  implementation_->shutdown();
  // The clean-up thread uses the engine: stop it before the engine goes.
  cleanup_.reset();
}

void LumorelPlugin::stop() {
  work_->stop();
  if (cleanup_) cleanup_->cancel();
}

bool LumorelPlugin::isStopped() const {
  return work_->isIdle() && (!cleanup_ || !cleanup_->isRunning());
}

void LumorelPlugin::motionShakeEnded() {
  if (loaded_ && !startupError_ && menu_) menu_->motionShakeEnded();
}

std::vector<PluginMethod> LumorelPlugin::pluginMethods() const { return plugin::lumorelPluginMethods(); }

Platform LumorelPlugin::platformWithHost() const {
  Platform p = platform_;
  if (host()) p.host = host();
  return p;
}

void LumorelPlugin::notifyListenersOnMain(const std::string& event, const Json& payload, bool retain) {
  context_->notifyOnMain(event, payload, retain);
}

void LumorelPlugin::waitForCleanupIfNeeded() {
  if (cleanup_) cleanup_->waitForCleanupIfNeeded();
}

void LumorelPlugin::appWillTerminate() {
  if (appHealthTracker_) appHealthTracker_->markForeground(false);
}

void LumorelPlugin::appDidReceiveMemoryWarning() {
  if (appHealthTracker_) appHealthTracker_->reportMemoryWarning();
}

void LumorelPlugin::handleCall(const PluginCallPtr& call) {
  const std::string& method = call->methodName();
  if (startupError_) {
    call->reject("Lumorel did not start: " + *startupError_, std::string(plugin::code::kUnavailable));
    return;
  }
  if (!loaded_) {
    call->reject("Lumorel is not loaded yet", std::string(plugin::code::kUnavailable));
    return;
  }
  plugin::LumorelCalls calls{*implementation_, *logger_,       *reload_,
                             *readiness_,      *updateCycle_,  *updateCheckCall_,
                             *selectionCall_,  *downloadCall_, webViewStatsReporter_.get(),
                             currentVersionNative_.toString(), *context_,
                             *previewSession_, *previewUpdate_, *menu_};
  if (plugin::lumorelMethodTable().dispatch(calls, call)) return;
  call->reject("Not implemented yet: " + method, std::string(plugin::code::kUnimplemented));
}

}  // namespace lumorel
