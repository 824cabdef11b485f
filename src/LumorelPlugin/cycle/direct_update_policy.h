#pragma once
// Whether a check applies its bundle at once: by the configured direct-update mode, once after a
// fresh install or native update ("atInstall"), once per process ("onLaunch"), always, or never —
// and never after the splash screen gave up waiting.
#include <atomic>
#include <mutex>
#include <string>

#include "LumorelPlugin/startup/plugin_config.h"
#include "platform/thread_annotations.h"

namespace lumorel {
class Logger;
}

namespace lumorel::plugin {

class DirectUpdatePolicy {
 public:
  DirectUpdatePolicy(AutoUpdateSettings settings, Logger& logger);

  // Consumes the "atInstall" chance when it answers from it.
  bool shouldUseDirectUpdate();
  // A check planned as direct in "onLaunch" mode uses the launch's one chance, whatever its outcome.
  void markOnLaunchUsedIfPlanned(bool plannedDirectUpdate);
  bool onLaunchDirectUpdateUsed() const;

  void setWasRecentlyInstalledOrUpdated(bool value) { wasRecentlyInstalledOrUpdated_.store(value); }
  bool wasRecentlyInstalledOrUpdated() const { return wasRecentlyInstalledOrUpdated_.load(); }
  void setAutoSplashscreenTimedOut(bool value) { autoSplashscreenTimedOut_.store(value); }
  bool autoSplashscreenTimedOut() const { return autoSplashscreenTimedOut_.load(); }

  const AutoUpdateSettings& settings() const { return settings_; }
  // "off" and "onlyDownload" announce a downloaded bundle without scheduling it.
  bool downloadOnly() const;

 private:
  AutoUpdateSettings settings_;
  Logger& logger_;
  std::atomic<bool> wasRecentlyInstalledOrUpdated_{false};
  std::atomic<bool> autoSplashscreenTimedOut_{false};
  mutable Mutex onLaunchDirectUpdateStateLock_;
  bool onLaunchDirectUpdateUsed_ LUMOREL_GUARDED_BY(onLaunchDirectUpdateStateLock_) = false;
};

}  // namespace lumorel::plugin
