/*
 * Runs the start-up housekeeping on its own thread and keeps the gate at which downloads wait for
 * it. start() closes the gate and launches run(), which works through the passes, checks for a
 * stop request between them and opens the gate on its way out, even when it was interrupted.
 * waitForCleanupIfNeeded() waits for a limited time, then asks the thread to stop and waits once
 * more. stateMutex_ guards the gate and threadMutex_ the thread handle; run() itself never takes
 * threadMutex_, so the thread can be joined while that lock is held.
 */
#include "LumorelPlugin/startup/startup_cleanup.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/channels/default_channel_persistence.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/startup/plugin_context.h"
#include "platform/clock.h"
#include "platform/defaults_store.h"
#include "platform/host.h"

namespace lumorel::plugin {

// "0" stands for no recorded build, and run() does not treat it as a change: a first launch
// deletes no bundles.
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
    // weak_from_this() needs an owning shared_ptr, hence the make_shared in run(). The weak
    // capture lets the handler do nothing once the task object is gone.
    std::weak_ptr<OnceEndedBackgroundTask> weak = weak_from_this();
    auto id = host_->beginBackgroundTask(name, [weak] {
      if (auto self = weak.lock()) self->end();
    });
    MutexLock lock(mutex_);
    // The expiry handler can run before the id is stored here. end() then had no id to end, so the
    // task is ended now with the fresh one.
    if (!ended_) id_ = id;
    else host_->endBackgroundTask(id);
  }
  void end() {
    MutexLock lock(mutex_);
    if (ended_) return;
    ended_ = true;
    if (host_ && id_ != kInvalidBackgroundTask) host_->endBackgroundTask(id_);
    id_ = kInvalidBackgroundTask;
  }

 private:
  Host* host_;
  Mutex mutex_;
  BackgroundTaskId id_ LUMOREL_GUARDED_BY(mutex_) = kInvalidBackgroundTask;
  bool ended_ LUMOREL_GUARDED_BY(mutex_) = false;
};

}  // namespace

StartupCleanup::StartupCleanup(PluginContext& context, CleanupTiming timing)
    : context_(context), timing_(std::move(timing)) {
  if (!timing_.pause) {
    Clock* clock = context_.platform().clock;
    timing_.pause = [clock](Millis duration, std::stop_token stop) { clock->sleepFor(duration, std::move(stop)); };
  }
}

StartupCleanup::~StartupCleanup() {
  MutexLock lock(threadMutex_);
  // The thread works on this object's members, so it has to be joined before they are destroyed.
  if (cleanupThread_ && cleanupThread_->joinable()) {
    cleanupThread_->requestStop();
    cleanupThread_->join();
  }
}

void StartupCleanup::start(bool resetWhenUpdate, bool startupResetDone, std::string currentBuildVersion) {
  {
    // Counted here and not on the new thread: a download arriving before that thread gets going
    // would otherwise find a count of 0 and pass the gate.
    MutexLock lock(stateMutex_);
    cleanupComplete_ = false;
    ++groupCount_;
  }
  MutexLock lock(threadMutex_);
  // Replacing a previous thread stops and joins it first.
  cleanupThread_ = context_.platform().dispatcher->startThread(
      [this, resetWhenUpdate, startupResetDone, build = std::move(currentBuildVersion)](std::stop_token stop) {
        run(stop, resetWhenUpdate, startupResetDone, build);
      });
}

bool StartupCleanup::mustRetryDefaultChannelCleanup() const {
  const DefaultChannelPersistence* persistence = context_.defaultChannelPersistence();
  return persistence && persistence->cleanupMustRetry();
}

void StartupCleanup::run(std::stop_token stop, bool resetWhenUpdate, bool startupResetDone,
                         const std::string& currentBuild) {
  OveloUpdater& engine = context_.engine();
  DefaultsStore& defaults = *context_.platform().defaults;
  Logger& logger = context_.logger();
  // The task lives on the heap: its expiry handler may still be queued on the main queue after
  // this thread has ended.
  auto task = std::make_shared<OnceEndedBackgroundTask>(context_.platform().host);
  task->begin("OveloBundleCleanup");
  {
    // A run started while an earlier one is still working waits here until that one has left the
    // passes.
    MutexLock cleanupGuard(cleanupLock_);
    const std::string stored = storedNativeBuild(defaults);
    bool interrupted = false;
    // With "41" stored and "42" running, the bundles go if resetWhenUpdate is set. With it off
    // they stay, yet the passes below still run and "42" can be recorded.
    if (stored != "0" && stored != currentBuild && resetWhenUpdate) {
      if (!startupResetDone) {
        logger.info("Native build version changed from " + stored + " to " + currentBuild +
                     ". Resetting current bundle to builtin.");
        engine.reset(true);
      }
      for (const BundleInfo& bundle : engine.list(false)) {
        // Bundles deleted so far stay deleted. The interrupted run skips recording the build, so
        // the next launch sees the change again and goes on with the rest.
        if (stop.stop_requested()) {
          interrupted = true;
          break;
        }
        const std::string id = bundle.getId();
        logger.info("Deleting obsolete bundle: " + id);
        if (!engine.deleteBundle(id, true)) logger.error("Delete failed, id " + id + " doesn't exist");
        // The pause follows each deletion: at the default 75 ms, 20 bundles add 1.5 seconds to the
        // time downloads may have to wait.
        timing_.pause(timing_.deletePace, stop);
      }
      if (!interrupted) engine.storage().cleanupDeltaCache(stop);
    }
    if (!interrupted && !stop.stop_requested()) {
      engine.storage().drainPendingDeletes(stop);
      if (!stop.stop_requested()) {
        engine.storage().cleanupDownloadDirectories(engine.storage().allowedBundleIdsForCleanup(), stop);
        if (!stop.stop_requested()) {
          engine.storage().cleanupOrphanedTempFolders(stop);
          // After the working-file pass, so that a record stays while a download could resume from its files.
          if (!stop.stop_requested()) engine.storage().cleanupAbandonedDownloadRecords(stop);
          // After the passes that delete bundles: the cache entries only they shared go with them.
          if (!stop.stop_requested()) engine.storage().evictUnusedCacheEntries(stop);
          // After the passes that may remove bundles: a population whose bundle is gone ends at once.
          if (!stop.stop_requested()) engine.resumeCachePopulation();
          if (mustRetryDefaultChannelCleanup()) {
            logger.warn("Keeping the previous native build version so default channel cleanup retries");
          } else {
            // Only the current key is written. It is read before the legacy one, so an older value
            // there no longer counts, and the next launch with the same build finds no change.
            defaults.set(kLatestNativeBuildKey, currentBuild);
            defaults.synchronize();
          }
        }
      }
    }
    MutexLock lock(stateMutex_);
    // Set after an interrupted run too: complete means that the run is over, not that every pass
    // ran. Later downloads then skip the wait.
    cleanupComplete_ = true;
  }
  // leaveGroup() locks stateMutex_ itself, so it is called after the scope above has released it.
  leaveGroup();
  task->end();
  logger.info("Cleanup complete");
}

void StartupCleanup::leaveGroup() {
  MutexLock lock(stateMutex_);
  if (groupCount_ > 0) --groupCount_;
  groupDone_.notify_all();
}

bool StartupCleanup::waitForGroup(int64_t deadline) {
  Clock& clock = *context_.platform().clock;
  MutexLock lock(stateMutex_);
  // The count is tested before the deadline, so a clean-up that has already left gives true even
  // when time is up. The deadline is absolute: waking early does not lengthen the wait.
  while (groupCount_ != 0) {
    if (clock.monotonicMs() >= deadline) return false;
    clock.waitUntil(groupDone_, stateMutex_, deadline);
  }
  return true;
}

bool StartupCleanup::isComplete() const {
  MutexLock lock(stateMutex_);
  return cleanupComplete_;
}

void StartupCleanup::waitForCleanupIfNeeded() {
  // Before start() this is false, but the group count is 0, so the wait below returns at once.
  if (isComplete()) return;
  Clock& clock = *context_.platform().clock;
  // The wait counts from the download's request, before anything else takes time.
  const int64_t firstDeadline = clock.monotonicMs() + timing_.firstWait.count();
  Logger& logger = context_.logger();
  logger.info("Waiting for cleanup to complete before starting download...");
  if (waitForGroup(firstDeadline)) {
    logger.info("Cleanup finished, proceeding with download");
    return;
  }
  logger.warn("Cleanup wait timed out after 60s, cancelling leftover cleanup");
  {
    MutexLock lock(threadMutex_);
    // Only asks for the stop and releases the lock. The thread ends at its next check, which the
    // second wait allows for.
    if (cleanupThread_) cleanupThread_->requestStop();
  }
  // The result is ignored: the download goes ahead either way, after at most 60 + 60 seconds of
  // waiting with the default timing.
  waitForGroup(clock.monotonicMs() + timing_.secondWait.count());
}

void StartupCleanup::cancel() {
  MutexLock lock(threadMutex_);
  if (cleanupThread_ && cleanupThread_->joinable()) cleanupThread_->requestStop();
}

// Differs from !isComplete() before the first start(), when both are false.
bool StartupCleanup::isRunning() const {
  MutexLock lock(stateMutex_);
  return groupCount_ > 0;
}

void StartupCleanup::join() {
  MutexLock lock(threadMutex_);
  // The lock is held for the whole join, so a cancel() from another thread blocks until the
  // clean-up has ended. Call cancel() first to end it early.
  if (cleanupThread_ && cleanupThread_->joinable()) cleanupThread_->join();
}

}  // namespace lumorel::plugin
