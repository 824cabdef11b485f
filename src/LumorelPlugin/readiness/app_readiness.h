#pragma once
// A newly switched bundle is on probation until the web application confirms that it started. Each
// reload arms a timer; when it fires before the confirmation, the bundle is marked failed, recorded
// as the last failed update, the plug-in rolls back to the last good bundle and (optionally) deletes
// the failed one. The same hand-off delivers "appReady" after each automatic check and the launch
// timing statistics.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host.h"
#include "platform/json.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"

namespace lumorel {
class BundleInfo;
class Logger;
class OveloUpdater;
}  // namespace lumorel

namespace lumorel::plugin {

class PluginContext;

class AppReadySignal;
class BundleReload;

inline constexpr const char* kLastFailedBundleKey = "Lumorel.lastFailedBundle";
// The record (status error) of the last bundle rolled back for want of a confirmation. Unlike the
// last failed bundle it is not consumed by a read: it stays until the service names another version
// or the app resets, and the automatic check refuses its version meanwhile.
inline constexpr const char* kRolledBackBundleKey = "Lumorel.rolledBackBundle";

struct ReadinessSettings {
  int64_t appReadyTimeoutMs = 10000;
  bool autoDeleteFailed = true;
  bool autoDeletePrevious = true;
  bool autoSplashscreen = false;
};

class AppReadiness {
 public:
  AppReadiness(PluginContext& context, BundleReload& reload, ReadinessSettings settings, int64_t launchStartedAtMs);
  ~AppReadiness();

  void beginAppReadyWait();
  // Completion (optional) runs with whether the confirmation came in time.
  void waitForAppReady(int64_t milliseconds, std::function<void(bool)> completion = nullptr);
  bool pendingNotifyAppReady() const { return pendingNotifyAppReady_.load(); }
  void clearPendingNotifyAppReady() { pendingNotifyAppReady_.store(false); }

  void scheduleAppReadyCheck();
  // Reloads the page on the current bundle: arms the app-ready wait first, schedules its check and
  // sends "appReloaded" once the page reloads.
  bool reload();
  // The same without arming the wait (a preview switch: no confirmation is expected).
  bool reloadWithoutWait();
  void runAppReadyCheck();  // main
  // The reload primitive, for the methods that answer before it (see AnswerBeforeReload).
  BundleReload& pageReload() { return reload_; }
  bool resetToLastSuccessful(bool toLastSuccessful, bool usePendingBundle, bool isInternal);
  void sendReadyToJs(const BundleInfo& bundle, const std::string& status);

  void reportLaunchStart();
  // The last bundle that was rolled back, if any.
  std::optional<BundleInfo> lastFailedBundle() const;
  std::optional<BundleInfo> rolledBackBundle() const;
  void clearRolledBackBundle();

  // The page confirmed that the current bundle started: it is marked successful, the probation
  // ends and the launch timing is reported once. Returns that bundle.
  BundleInfo confirmAppReady();
  // The last bundle rolled back, read once: the record is gone after it is handed out.
  std::optional<BundleInfo> takeLastFailedBundle();
  // The page asked for a reload: a pending bundle (outside a preview) becomes current first, and
  // goes back if the reload fails. Returns the failure text, none when the page reloaded.
  std::optional<std::string> reloadApplyingPendingBundle();

 private:
  bool statsEnabled() const;
  bool storeRecord(const char* key, const BundleInfo& bundle);
  std::optional<BundleInfo> readRecord(const char* key) const;
  void storeLastFailedBundle(const BundleInfo& bundle);

  OveloUpdater& engine_;
  Platform platform_;
  Logger& logger_;
  BundleReload& reload_;
  ReadinessSettings settings_;
  int64_t launchStartedAtMs_;
  // The same moment on the monotonic clock: durations are measured there, so that a wall clock set
  // back or forward during the launch does not change them.
  int64_t launchStartedMonotonicMs_;
  int64_t launchDurationMs() const;
  PluginContext& context_;
  std::shared_ptr<AppReadySignal> semaphoreReady_;
  std::atomic<bool> pendingNotifyAppReady_{false};
  std::atomic<bool> launchStartReported_{false};
  std::atomic<bool> launchReadyReported_{false};
  Mutex checkMutex_;
  WorkItemPtr appReadyCheck_ LUMOREL_GUARDED_BY(checkMutex_);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
