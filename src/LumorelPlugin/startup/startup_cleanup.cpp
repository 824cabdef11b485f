#include "LumorelPlugin/startup/startup_cleanup.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "platform/clock.h"
#include "platform/defaults_store.h"
#include "platform/host.h"

namespace lumorel::plugin {

std::string storedNativeBuild(const DefaultsStore& defaults) {
  if (auto v = defaults.string(kLatestNativeBuildKey)) return *v;
  if (auto v = defaults.string(kLegacyLatestNativeBuildKey)) return *v;
  return "0";
}

namespace {

// A background task that is ended exactly once, by whichever of its expiry and the clean-up's end
// comes first.
class OnceEndedBackgroundTask : public std::enable_shared_from_this<OnceEndedBackgroundTask> {
 public:
  explicit OnceEndedBackgroundTask(Host* host) : host_(host) {}
  void begin(const std::string& name) {
    if (!host_) return;
    std::weak_ptr<OnceEndedBackgroundTask> weak = weak_from_this();
    auto id = host_->beginBackgroundTask(name, [weak] {
      if (auto self = weak.lock()) self->end();
    });
    std::lock_guard lock(mutex_);
    if (!ended_) id_ = id;
    else host_->endBackgroundTask(id);
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    if (host_ && id_ != kInvalidBackgroundTask) host_->endBackgroundTask(id_);
    id_ = kInvalidBackgroundTask;
  }

 private:
  Host* host_;
  std::mutex mutex_;
  BackgroundTaskId id_ = kInvalidBackgroundTask;
  bool ended_ = false;
};

}  // namespace

StartupCleanup::StartupCleanup(OveloUpdater& engine, Host* host, DefaultsStore& defaults, Clock& clock,
                               Logger& logger, CleanupTiming timing)
    : engine_(engine), host_(host), defaults_(defaults), logger_(logger), timing_(std::move(timing)) {
  if (!timing_.pause) {
    timing_.pause = [&clock](Millis duration, std::stop_token stop) { clock.sleepFor(duration, std::move(stop)); };
  }
}

StartupCleanup::~StartupCleanup() {
  std::lock_guard lock(threadMutex_);
  if (cleanupThread_.joinable()) {
    cleanupThread_.request_stop();
    cleanupThread_.join();
  }
}

void StartupCleanup::start(bool resetWhenUpdate, bool startupResetDone, std::string currentBuildVersion,
                           std::function<bool()> mustRetryDefaultChannelCleanup) {
  {
    std::lock_guard lock(stateMutex_);
    cleanupComplete_ = false;
    ++groupCount_;
  }
  std::lock_guard lock(threadMutex_);
  cleanupThread_ = std::jthread([this, resetWhenUpdate, startupResetDone, build = std::move(currentBuildVersion),
                                 mustRetry = std::move(mustRetryDefaultChannelCleanup)](std::stop_token stop) {
    run(stop, resetWhenUpdate, startupResetDone, build, mustRetry);
  });
}

void StartupCleanup::run(std::stop_token stop, bool resetWhenUpdate, bool startupResetDone,
                         const std::string& currentBuild, const std::function<bool()>& mustRetry) {
  // The task lives on the heap: its expiry handler may still be queued on the main queue after
  // this thread has ended.
  auto task = std::make_shared<OnceEndedBackgroundTask>(host_);
  task->begin("OveloBundleCleanup");
  {
    std::lock_guard cleanupGuard(cleanupLock_);
    const std::string stored = storedNativeBuild(defaults_);
    bool interrupted = false;
    if (stored != "0" && stored != currentBuild && resetWhenUpdate) {
      if (!startupResetDone) {
        logger_.info("Native build version changed from " + stored + " to " + currentBuild +
                     ". Resetting current bundle to builtin.");
        engine_.reset(true);
      }
      for (const BundleInfo& bundle : engine_.list(false)) {
        if (stop.stop_requested()) {
          interrupted = true;
          break;
        }
        const std::string id = bundle.getId();
        logger_.info("Deleting obsolete bundle: " + id);
        if (!engine_.deleteBundle(id, true)) logger_.error("Delete failed, id " + id + " doesn't exist");
        timing_.pause(timing_.deletePace, stop);
      }
      if (!interrupted) engine_.cleanupDeltaCache(stop);
    }
    if (!interrupted && !stop.stop_requested()) {
      engine_.drainPendingDeletes(stop);
      if (!stop.stop_requested()) {
        engine_.cleanupDownloadDirectories(engine_.allowedBundleIdsForCleanup(), stop);
        if (!stop.stop_requested()) {
          engine_.cleanupOrphanedTempFolders(stop);
          // After the working-file pass, so that a record stays while a download could resume from its files.
          if (!stop.stop_requested()) engine_.cleanupAbandonedDownloadRecords(stop);
          if (mustRetry && mustRetry()) {
            logger_.warn("Keeping the previous native build version so default channel cleanup retries");
          } else {
            defaults_.set(kLatestNativeBuildKey, currentBuild);
            defaults_.synchronize();
          }
        }
      }
    }
    std::lock_guard lock(stateMutex_);
    cleanupComplete_ = true;
  }
  leaveGroup();
  task->end();
  logger_.info("Cleanup complete");
}

void StartupCleanup::leaveGroup() {
  std::lock_guard lock(stateMutex_);
  if (groupCount_ > 0) --groupCount_;
  groupDone_.notify_all();
}

bool StartupCleanup::waitForGroup(Millis timeout) {
  std::unique_lock lock(stateMutex_);
  return groupDone_.wait_for(lock, timeout, [this] { return groupCount_ == 0; });
}

bool StartupCleanup::isComplete() const {
  std::lock_guard lock(stateMutex_);
  return cleanupComplete_;
}

void StartupCleanup::waitForCleanupIfNeeded() {
  if (isComplete()) return;
  logger_.info("Waiting for cleanup to complete before starting download...");
  if (waitForGroup(timing_.firstWait)) {
    logger_.info("Cleanup finished, proceeding with download");
    return;
  }
  logger_.warn("Cleanup wait timed out after 60s, cancelling leftover cleanup");
  {
    std::lock_guard lock(threadMutex_);
    cleanupThread_.request_stop();
  }
  waitForGroup(timing_.secondWait);
}

void StartupCleanup::cancel() {
  std::lock_guard lock(threadMutex_);
  if (cleanupThread_.joinable()) cleanupThread_.request_stop();
}

bool StartupCleanup::isRunning() const {
  std::lock_guard lock(stateMutex_);
  return groupCount_ > 0;
}

void StartupCleanup::join() {
  std::lock_guard lock(threadMutex_);
  if (cleanupThread_.joinable()) cleanupThread_.join();
}

}  // namespace lumorel::plugin
