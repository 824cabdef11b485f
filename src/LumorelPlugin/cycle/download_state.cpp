/*
 * Keeps one in-progress flag with its start time, and the id of the host's background task, all
 * under downloadLock_. A download claims the flag through tryMarkStarted or markStarted and gives
 * it up through clear or finishUnderLock; a claim older than the timeout is dropped when someone
 * next asks. Methods ending in Locked expect the caller to hold the lock.
 */
#include "LumorelPlugin/cycle/download_state.h"

#include <charconv>
#include <cmath>
#include <string>

#include "LumorelPlugin/diagnostics/logger.h"
#include "platform/main_thread_call.h"

namespace lumorel::plugin {

// Whole numbers gain ".0", so 3600 gives "3600.0", while 3600.5 and the exponent form "1e+05" stay
// as they are. NaN and infinity leave early, or "inf" would become "inf.0".
std::string doubleText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

DownloadState::DownloadState(const Clock& clock, Dispatcher& dispatcher, Host* host, Logger& logger)
    : clock_(clock), dispatcher_(dispatcher), host_(host), logger_(logger) {}

bool DownloadState::isDownloadInProgress() {
  MutexLock lock(downloadLock_);
  return inProgressLocked();
}

// Test and claim share one lock, so of two simultaneous callers only one gets true.
bool DownloadState::tryMarkStarted() {
  MutexLock lock(downloadLock_);
  if (inProgressLocked()) return false;
  downloadInProgress_ = true;
  downloadStartTimeMs_ = clock_.monotonicMs();
  return true;
}

bool DownloadState::inProgressLocked() {
  if (!downloadInProgress_) return false;
  if (!downloadStartTimeMs_) return true;
  // The monotonic clock keeps wall-clock changes out of the age: a start at 5000 ms read at 65500
  // ms gives 60.5 seconds.
  const double elapsed = static_cast<double>(clock_.monotonicMs() - *downloadStartTimeMs_) / 1000.0;
  if (elapsed > kDownloadTimeoutSeconds) {
    logger_.warn("Download has been in progress for " + doubleText(elapsed) +
                 " seconds, exceeding timeout of " + doubleText(kDownloadTimeoutSeconds) +
                 " seconds. Clearing stuck state.");
    downloadInProgress_ = false;
    downloadStartTimeMs_.reset();
    return false;
  }
  return true;
}

// Unlike tryMarkStarted, this claims the flag even when it is already set, and restarts the
// timeout.
void DownloadState::markStarted() {
  MutexLock lock(downloadLock_);
  downloadInProgress_ = true;
  downloadStartTimeMs_ = clock_.monotonicMs();
}

void DownloadState::clear() {
  MutexLock lock(downloadLock_);
  downloadInProgress_ = false;
  downloadStartTimeMs_.reset();
}

void DownloadState::beginBackgroundTask() {
  if (!host_) return;
  std::weak_ptr<bool> alive = alive_;
  Host* host = host_;
  // The lock is taken only after the main-thread call returns. The expiry handler needs the same
  // lock, so waiting for the main thread while holding it could deadlock.
  auto id = callOnMain<BackgroundTaskId>(dispatcher_, [this, alive, host] {
    return host->beginBackgroundTask(kBackgroundTaskName, [this, alive] {
      if (!alive.lock()) return;
      MutexLock lock(downloadLock_);
      endBackgroundTaskLocked();
    });
  });
  MutexLock lock(downloadLock_);
  backgroundTaskID_ = id.value_or(kInvalidBackgroundTask);
}

void DownloadState::endBackgroundTask() {
  MutexLock lock(downloadLock_);
  endBackgroundTaskLocked();
}

// Resetting the id makes a second call harmless, as when the expiry handler and the normal end
// both arrive.
void DownloadState::endBackgroundTaskLocked() {
  if (host_ && backgroundTaskID_ != kInvalidBackgroundTask) host_->endBackgroundTask(backgroundTaskID_);
  backgroundTaskID_ = kInvalidBackgroundTask;
}

void DownloadState::finishUnderLock(const std::function<void()>& whileLocked) {
  MutexLock lock(downloadLock_);
  downloadInProgress_ = false;
  downloadStartTimeMs_.reset();
  // The callback runs before another caller can claim the flag and before the background task
  // ends. Slow work in it blocks the other methods that need the lock.
  whileLocked();
  endBackgroundTaskLocked();
}

// Gives the raw flag without applying the timeout, so it can still be true where
// isDownloadInProgress would clear it and answer false.
bool DownloadState::inProgressFlag() const {
  MutexLock lock(downloadLock_);
  return downloadInProgress_;
}

std::optional<int64_t> DownloadState::startTimeMs() const {
  MutexLock lock(downloadLock_);
  return downloadStartTimeMs_;
}

BackgroundTaskId DownloadState::backgroundTaskId() const {
  MutexLock lock(downloadLock_);
  return backgroundTaskID_;
}

}  // namespace lumorel::plugin
