/*
 * Holds the state that the plug-in's subsystems share and passes calls on to the ones attached
 * later. Events go out through one callable, either directly on the calling thread or through the
 * dispatcher's main thread. The preview and splash screen forwarders load their atomic pointer
 * once and do nothing while it is null, so callers need not know how far load has got.
 */
#include "LumorelPlugin/startup/plugin_context.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/startup/startup_cleanup.h"
#include "LumorelPlugin/stats/app_health_tracker.h"

namespace lumorel::plugin {

PluginContext::PluginContext(OveloUpdater& engine, Platform platform, std::shared_ptr<Logger> logger,
                             PageEvents pageEvents)
    : engine_(engine), platform_(platform), logger_(std::move(logger)), pageEvents_(std::move(pageEvents)) {}

// The value turns false before the members go, so background work that still holds the flag
// through lock() can read that the context is ending.
PluginContext::~PluginContext() { *alive_ = false; }

// These members have no lock, so this must finish before other threads read them. The update
// endpoint is not taken from the settings here: updateUrl() stays empty until setUpdateUrl() is
// called.
void PluginContext::attach(Platform platform, std::shared_ptr<Logger> logger, PluginSettings settings) {
  platform_ = platform;
  logger_ = std::move(logger);
  settings_ = std::move(settings);
}

void PluginContext::notify(const std::string& event, const Json& payload, bool retain) const {
  if (pageEvents_) pageEvents_(event, payload, retain);
}

void PluginContext::notifyOnMain(const std::string& event, const Json& payload, bool retain) const {
  std::weak_ptr<bool> alive = alive_;
  // Event and payload are captured by copy because the call may run after the sender has returned.
  // The flag is captured weakly, so a queued event does not keep it alive.
  platform_.dispatcher->onMain([this, alive, event, payload, retain] {
    if (alive.lock()) notify(event, payload, retain);
  });
}

std::string PluginContext::updateUrl() const {
  MutexLock lock(urlMutex_);
  return updateUrl_;
}

void PluginContext::setUpdateUrl(std::string url) {
  MutexLock lock(urlMutex_);
  updateUrl_ = std::move(url);
}

bool PluginContext::isPreviewActive() const {
  // Any one of the three is enough: clearing the session flag does not end the preview state while
  // the engine's own setting is still true.
  return previewSessionEnabled_.load() || isLeavingPreviewForIncomingLink_.load() || engine_.settings().previewSession;
}

void PluginContext::schedulePreviewAlert() const {
  if (PreviewHooks* preview = preview_.load()) preview->schedulePreviewAlert();
}

void PluginContext::recordPreviewSwitch(const BundleInfo& bundle) const {
  if (PreviewHooks* preview = preview_.load()) preview->recordSwitch(bundle);
}

void PluginContext::clearPreviewTransition() const {
  if (PreviewHooks* preview = preview_.load()) preview->clearPreviewTransition();
}

void PluginContext::hidePreviewTransitionLoader(const std::string& reason) const {
  if (PreviewHooks* preview = preview_.load()) preview->hideTransitionLoader(reason);
}

void PluginContext::previewPageReloaded() const {
  if (PreviewHooks* preview = preview_.load()) preview->transitionPageReloaded(Millis(settings_.appReadyTimeout));
}

bool PluginContext::isRecordedPreview(const std::string& id) const {
  // One load serves both the null check and the call, so the pointer cannot turn null in between.
  // Without a session no id counts as recorded.
  PreviewHooks* preview = preview_.load();
  return preview && preview->isRecorded(id);
}

void PluginContext::showSplashscreen() const {
  if (SplashHooks* splash = splash_.load()) splash->showSplashscreen();
}

void PluginContext::hideSplashscreen() const {
  if (SplashHooks* splash = splash_.load()) splash->hideSplashscreen();
}

void PluginContext::splashscreenAppMoved(bool toForeground) const {
  SplashHooks* splash = splash_.load();
  if (!splash) return;
  if (toForeground) {
    splash->appMovedToForeground();
  } else {
    splash->appMovedToBackground();
  }
}

void PluginContext::waitForCleanupIfNeeded() const {
  if (cleanup_) cleanup_->waitForCleanupIfNeeded();
}

void PluginContext::recordAppHealthForeground(bool foreground) const {
  if (health_) health_->markForeground(foreground);
}

void PluginContext::persistStatisticsQueue() const { engine_.persistStats(false); }

}  // namespace lumorel::plugin
