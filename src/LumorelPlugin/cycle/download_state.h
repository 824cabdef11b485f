#pragma once
// Whether an automatic check with its download is under way, guarded by the download lock together
// with the background task that keeps the process alive for it. A mark older than the stuck limit
// is treated as left over from a check that never finished.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/thread_annotations.h"

namespace lumorel {
class Logger;
}

namespace lumorel::plugin {

// The default decimal form of a double: shortest round-trip digits, ".0" added to whole numbers.
std::string doubleText(double value);

class DownloadState {
 public:
  static constexpr double kDownloadTimeoutSeconds = 600;
  static constexpr const char* kBackgroundTaskName = "Finish Download Tasks";

  // host may be null (headless): there is then no background task to keep.
  DownloadState(const Clock& clock, Dispatcher& dispatcher, Host* host, Logger& logger);

  // In progress, unless the mark is older than the stuck limit (then it is cleared with a warning).
  bool isDownloadInProgress();
  // The test and the mark in one step under the lock, so that two triggers at once (the periodic
  // tick, the foreground, JavaScript) start one check: false when a check is already in progress.
  bool tryMarkStarted();
  void markStarted();
  void clear();

  // Begins the background task on the main queue (waiting for it when called elsewhere).
  void beginBackgroundTask();
  void endBackgroundTask();

  // The end of a check: under the download lock, clears the mark, runs `whileLocked`, then ends the
  // background task.
  void finishUnderLock(const std::function<void()>& whileLocked);

  bool inProgressFlag() const;
  std::optional<int64_t> startTimeMs() const;
  BackgroundTaskId backgroundTaskId() const;

 private:
  void endBackgroundTaskLocked() LUMOREL_REQUIRES(downloadLock_);
  bool inProgressLocked() LUMOREL_REQUIRES(downloadLock_);

  const Clock& clock_;
  Dispatcher& dispatcher_;
  Host* host_;
  Logger& logger_;
  mutable Mutex downloadLock_;
  bool downloadInProgress_ LUMOREL_GUARDED_BY(downloadLock_) = false;
  std::optional<int64_t> downloadStartTimeMs_ LUMOREL_GUARDED_BY(downloadLock_);  // monotonic
  BackgroundTaskId backgroundTaskID_ LUMOREL_GUARDED_BY(downloadLock_) = kInvalidBackgroundTask;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
