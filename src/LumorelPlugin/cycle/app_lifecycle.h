#pragma once
// What the automatic update cycle does when the application changes state: a check at every move
// to the foreground (and once at load), the install of a scheduled bundle at every move to the
// background, and the optional periodic check on a repeating timer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"

namespace lumorel {
class Logger;
class OveloUpdater;
}  // namespace lumorel

namespace lumorel::plugin {

class PluginContext;

class AppReadiness;
class DirectUpdatePolicy;
class DownloadState;
class UpdateCycle;

struct LifecycleSettings {
  bool autoSplashscreen = false;
  int64_t periodCheckDelaySeconds = 0;
};

class AppLifecycle {
 public:
  AppLifecycle(PluginContext& context, UpdateCycle& cycle, AppReadiness& readiness, DirectUpdatePolicy& policy,
               DownloadState& state, LifecycleSettings settings);
  ~AppLifecycle();

  void appMovedToForeground();  // main
  void appMovedToBackground();  // main
  // (Re)creates the periodic check timer.
  void checkForUpdateAfterDelay();
  // One tick of the periodic check (a utility queue).
  void runPeriodicCheck();

  // Delayed background work that a return to the foreground cancels while it runs.
  void setBackgroundWork(WorkItemPtr work, bool taskRunning);
  bool hasPeriodicTimer() const;

 private:
  OveloUpdater& engine_;
  Platform platform_;
  Logger& logger_;
  UpdateCycle& cycle_;
  AppReadiness& readiness_;
  DirectUpdatePolicy& policy_;
  DownloadState& state_;
  LifecycleSettings settings_;
  PluginContext& context_;
  mutable Mutex mutex_;
  RepeatingTimerPtr periodicUpdateTimer_ LUMOREL_GUARDED_BY(mutex_);
  WorkItemPtr backgroundWork_ LUMOREL_GUARDED_BY(mutex_);
  bool taskRunning_ LUMOREL_GUARDED_BY(mutex_) = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
