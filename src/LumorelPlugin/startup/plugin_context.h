#pragma once
// What every subsystem of the plug-in shares: the engine, the platform, the logger, the settings,
// the one way to send events to the page, the live update endpoint, the preview state and the
// start-up clean-up gate. The plug-in owns it and hands it to each subsystem it builds, so that no
// subsystem needs a callable standing in for another one.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/startup/plugin_config.h"
#include "platform/json.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"

namespace lumorel {
class Logger;
class OveloUpdater;
}  // namespace lumorel

namespace lumorel::plugin {

class DefaultChannelPersistence;
class DelayUpdateUtils;
class StartupCleanup;
class AppHealthTracker;

// What the context passes on to the preview session, which sits above it and is made after it: the
// plug-in hands the session in through this, so the context names none of the preview's classes.
class PreviewHooks {
 public:
  virtual ~PreviewHooks() = default;
  virtual void schedulePreviewAlert() = 0;
  virtual void recordSwitch(const BundleInfo& bundle) = 0;
  virtual void clearPreviewTransition() = 0;
  virtual void hideTransitionLoader(const std::string& reason) = 0;
  virtual void transitionPageReloaded(Millis appReadyTimeout) = 0;
  // The id has a preview record.
  virtual bool isRecorded(const std::string& id) const = 0;
};

// The same for the splash screen over a direct update.
class SplashHooks {
 public:
  virtual ~SplashHooks() = default;
  virtual void showSplashscreen() = 0;
  virtual void hideSplashscreen() = 0;
  virtual void appMovedToForeground() = 0;
  virtual void appMovedToBackground() = 0;
};

class PluginContext {
 public:
  // Hands an event to the page's listeners; called on whichever thread sends it.
  using PageEvents = std::function<void(const std::string& event, const Json& payload, bool retain)>;

  PluginContext(OveloUpdater& engine, Platform platform, std::shared_ptr<Logger> logger, PageEvents pageEvents);
  ~PluginContext();

  OveloUpdater& engine() const { return engine_; }
  // With the host the plug-in was attached to, once load has run.
  const Platform& platform() const { return platform_; }
  Logger& logger() const { return *logger_; }
  const PluginSettings& settings() const { return settings_; }

  // Load sets these before it builds the subsystems.
  void attach(Platform platform, std::shared_ptr<Logger> logger, PluginSettings settings);
  void setCleanupGate(StartupCleanup* cleanup) { cleanup_ = cleanup; }
  void setAppHealthTracker(AppHealthTracker* tracker) { health_ = tracker; }

  // From the calling thread.
  void notify(const std::string& event, const Json& payload, bool retain = false) const;
  // From the main thread (directly when already there); dropped once the context is gone.
  void notifyOnMain(const std::string& event, const Json& payload, bool retain = false) const;
  // Expires (or reads false) once the context is going away: background work that reaches the engine
  // checks it before it starts.
  std::weak_ptr<bool> lifetime() const { return alive_; }

  // The update endpoint in use; any thread.
  std::string updateUrl() const;
  void setUpdateUrl(std::string url);

  // A preview session shows a bundle of its own: no automatic update, rollback or reload-time
  // switch may touch it.
  bool isPreviewActive() const;
  bool previewSessionEnabled() const { return previewSessionEnabled_.load(); }
  void setPreviewSessionEnabled(bool enabled) { previewSessionEnabled_.store(enabled); }
  bool isLeavingPreviewForIncomingLink() const { return isLeavingPreviewForIncomingLink_.load(); }
  void setLeavingPreviewForIncomingLink(bool leaving) { isLeavingPreviewForIncomingLink_.store(leaving); }

  // Downloads and checks wait for the start-up clean-up before they touch the bundle folders.
  void waitForCleanupIfNeeded() const;

  // The update delay conditions, from the load step that creates them on (null before).
  void setDelayUpdateUtils(DelayUpdateUtils* delay) { delay_ = delay; }
  DelayUpdateUtils* delayUpdateUtils() const { return delay_; }

  // The channel override's durable copy, from the load step that creates it on (null before).
  void setDefaultChannelPersistence(DefaultChannelPersistence* persistence) { defaultChannel_ = persistence; }
  DefaultChannelPersistence* defaultChannelPersistence() const { return defaultChannel_; }

  // The splash screen over a direct update; nothing until load has created it.
  void setSplashscreen(SplashHooks* splash) { splash_ = splash; }
  void showSplashscreen() const;
  void hideSplashscreen() const;
  // Tells the splash screen's time-out of the app's moves (it counts in the foreground only).
  void splashscreenAppMoved(bool toForeground) const;

  // The session marker follows the app into and out of the foreground (main thread).
  void recordAppHealthForeground(bool foreground) const;
  // The statistics queue saved to its file (the app may be killed in the background).
  void persistStatisticsQueue() const;

  // The preview session, from the load step that creates it on (null before: nothing to do).
  void setPreviewSession(PreviewHooks* session) { preview_ = session; }
  void schedulePreviewAlert() const;
  // The bundle a JavaScript `set` switched to joins the session's records.
  void recordPreviewSwitch(const BundleInfo& bundle) const;
  void clearPreviewTransition() const;
  void hidePreviewTransitionLoader(const std::string& reason) const;
  // After every reload: a transition loader over the page waits no longer than the app-ready time-out.
  void previewPageReloaded() const;
  // A bundle a tester previewed (it has a preview record): it stays on the device until the tester
  // deletes the preview, whatever the normal bundles do.
  bool isRecordedPreview(const std::string& id) const;

 private:
  OveloUpdater& engine_;
  Platform platform_;
  std::shared_ptr<Logger> logger_;
  PageEvents pageEvents_;
  PluginSettings settings_;
  StartupCleanup* cleanup_ = nullptr;
  // Set by load and cleared by the plug-in's destruction, read from any queue in between.
  std::atomic<DelayUpdateUtils*> delay_{nullptr};
  std::atomic<SplashHooks*> splash_{nullptr};
  std::atomic<DefaultChannelPersistence*> defaultChannel_{nullptr};
  std::atomic<PreviewHooks*> preview_{nullptr};
  AppHealthTracker* health_ = nullptr;
  mutable Mutex urlMutex_;
  std::string updateUrl_ LUMOREL_GUARDED_BY(urlMutex_);
  std::atomic<bool> previewSessionEnabled_{false};
  std::atomic<bool> isLeavingPreviewForIncomingLink_{false};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
