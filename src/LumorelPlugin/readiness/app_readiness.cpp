/*
 * Takes a bundle switch from page reload to verdict. reload() clears stale confirmations, reloads
 * on the main thread and arms one timer. confirmAppReady() marks the bundle successful, and the
 * timer's runAppReadyCheck() looks for that status: the verdict rests on the engine's bundle
 * status, while the semaphore only holds back the "appReady" event in sendReadyToJs(). A bundle
 * without the mark is recorded as failed, then resetToLastSuccessful() moves off it through
 * another reload, which arms the next check. The timer and the background work hold alive_ weakly
 * and return early once it is gone.
 */
#include "LumorelPlugin/readiness/app_readiness.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/readiness/app_ready_signal.h"
#include "LumorelPlugin/readiness/bundle_reload.h"
#include "LumorelPlugin/bundle/reported_version_name.h"
#include "LumorelPlugin/startup/plugin_context.h"
#include "platform/main_thread_call.h"

namespace lumorel::plugin {

// The launch moment is carried over to the monotonic clock by subtracting the wall time elapsed
// since it. With wall clock 5000, launch stamp 4200 and monotonic clock 900, the result is 900 -
// 800 = 100. A launch stamp ahead of the wall clock counts as zero elapsed. platform_ must stay
// declared before this field, because its clock is read here.
AppReadiness::AppReadiness(PluginContext& context, BundleReload& reload, ReadinessSettings settings,
                           int64_t launchStartedAtMs)
    : engine_(context.engine()),
      platform_(context.platform()),
      logger_(context.logger()),
      reload_(reload),
      settings_(settings),
      launchStartedAtMs_(launchStartedAtMs),
      launchStartedMonotonicMs_(platform_.clock->monotonicMs() -
                                std::max<int64_t>(0, platform_.clock->wallMs() - launchStartedAtMs)),
      context_(context),
      semaphoreReady_(std::make_shared<AppReadySignal>(*platform_.dispatcher, logger_)) {}

AppReadiness::~AppReadiness() {
  MutexLock lock(checkMutex_);
  if (appReadyCheck_) appReadyCheck_->cancel();
}

// Must run before the page is reloaded: a drain after that could swallow the new page's own
// confirmation. The flag set here is taken by the next sendReadyToJs(), which then waits for the
// confirmation before it sends "appReady".
void AppReadiness::beginAppReadyWait() {
  pendingNotifyAppReady_.store(true);
  // Drop every confirmation left over from before this point, here and now: only one that arrives
  // later counts, and one that arrives right after the reload must not be dropped by a late drain.
  // Finding none is the normal case at every launch and switch: a trace for debugging, no error.
  if (semaphoreReady_->drain() == 0) logger_.debug("Semaphore wait timed out after 0ms");
}

void AppReadiness::waitForAppReady(int64_t milliseconds, std::function<void(bool)> completion) {
  semaphoreReady_->wait(Millis(milliseconds), std::move(completion));
}

// Counts from the launch of the app, not from the latest reload.
int64_t AppReadiness::launchDurationMs() const {
  return std::max<int64_t>(0, platform_.clock->monotonicMs() - launchStartedMonotonicMs_);
}

bool AppReadiness::statsEnabled() const { return !engine_.settings().statsUrl.empty(); }

void AppReadiness::reportLaunchStart() {
  // The statistics setting is tested first, so while it is off the flag stays clear and a later
  // call can still report.
  if (!statsEnabled() || launchStartReported_.exchange(true)) return;
  engine_.sendStats("app_launch_start", reportedVersionName(engine_.getCurrentBundle()), std::nullopt,
                    StatsMetadata{{"launch_started_at", std::to_string(launchStartedAtMs_)}, {"source", "plugin_load"}},
                    nullptr);
}

BundleInfo AppReadiness::confirmAppReady() {
  // Wakes the oldest parked wait or, with none parked, is counted for a later one. The check timer
  // is not cancelled here: it still fires and ends quietly when it finds the success status.
  semaphoreReady_->signal();
  const BundleInfo current = engine_.getCurrentBundle();
  if (context_.previewSessionEnabled()) {
    // A preview confirms only itself. The fallback keeps naming the bundle of the normal app, so
    // that neither it (which the session returns to) nor a preview shown before this one is deleted
    // as the "previous" bundle, and a later rollback never lands on a preview.
    engine_.setBundleStatus(current.getId(), BundleStatus::SUCCESS);
    logger_.info("Preview bundle confirmed; the fallback bundle stays " + engine_.getFallbackBundle().toString());
  } else {
    // A preview the tester left stays on the device for the next visit, even when an older run
    // left the fallback pointing at it.
    const bool keepPrevious = context_.isRecordedPreview(engine_.getFallbackBundle().getId());
    // The fallback had to be read before this call, which can make the confirmed bundle its own
    // fallback. With autoDeletePrevious on and a recorded preview as fallback, the argument is
    // true && false, so the previous bundle is kept.
    engine_.setSuccess(current, settings_.autoDeletePrevious && !keepPrevious);
  }
  // Reported for the first confirmation only; bundles confirmed later in the same run add no
  // launch figure.
  if (statsEnabled() && !launchReadyReported_.exchange(true)) {
    const int64_t duration = launchDurationMs();
    engine_.sendStats("app_launch_ready", reportedVersionName(current), std::nullopt,
                      StatsMetadata{{"duration_ms", std::to_string(duration)},
                                    {"launch_started_at", std::to_string(launchStartedAtMs_)},
                                    {"source", "notify_app_ready"}},
                      nullptr);
  }
  logger_.info("Current bundle loaded successfully. [notifyAppReady was called] " + current.toString());
  context_.clearPreviewTransition();
  context_.hidePreviewTransitionLoader("notify-app-ready");
  return current;
}

// Keeps at most one check pending. With the default 10000 ms, reloads at 0 s and 4 s lead to a
// single check at 14 s. It judges whichever bundle is current when it fires, not the one that was
// current when it was armed.
void AppReadiness::scheduleAppReadyCheck() {
  std::weak_ptr<bool> alive = alive_;
  MutexLock lock(checkMutex_);
  if (appReadyCheck_) appReadyCheck_->cancel();
  logger_.info("Wait for " + std::to_string(settings_.appReadyTimeoutMs) + " ms, then check for notifyAppReady");
  appReadyCheck_ = platform_.dispatcher->main().asyncAfter(Millis(settings_.appReadyTimeoutMs), [this, alive] {
    if (alive.lock()) runAppReadyCheck();
  });
}

bool AppReadiness::storeRecord(const char* key, const BundleInfo& bundle) {
  const std::string encoded = bundle.encodeStored();
  return platform_.defaults->set(key, Bytes(encoded.begin(), encoded.end()));
}

// A missing record and one that cannot be decoded look the same to callers: both give no bundle.
std::optional<BundleInfo> AppReadiness::readRecord(const char* key) const {
  auto data = platform_.defaults->data(key);
  if (!data) return std::nullopt;
  auto decoded = BundleInfo::decodeStored(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

void AppReadiness::storeLastFailedBundle(const BundleInfo& bundle) {
  if (!storeRecord(kLastFailedBundleKey, bundle)) {
    logger_.error("Failed to persist failed bundle info " + std::string("Unable to encode object into data"));
  }
}

std::optional<BundleInfo> AppReadiness::lastFailedBundle() const { return readRecord(kLastFailedBundleKey); }

std::optional<BundleInfo> AppReadiness::rolledBackBundle() const { return readRecord(kRolledBackBundleKey); }

// Returns early when there is no record, which spares a needless synchronize.
void AppReadiness::clearRolledBackBundle() {
  if (!platform_.defaults->contains(kRolledBackBundleKey)) return;
  platform_.defaults->remove(kRolledBackBundleKey);
  platform_.defaults->synchronize();
}

// Ends without a rollback for the builtin bundle, an active preview or a bundle already marked
// successful. Any other status counts as a missing confirmation. The bundle is copied at the
// start, so the later steps still name the failed one after the reset has moved the current
// pointer.
void AppReadiness::runAppReadyCheck() {
  const BundleInfo current = engine_.getCurrentBundle();
  if (current.isBuiltin()) {
    logger_.info("Built-in bundle is active. We skip the check for notifyAppReady.");
    return;
  }
  if (context_.isPreviewActive()) {
    logger_.info("Preview session is active. We skip the check for notifyAppReady.");
    return;
  }
  logger_.info("Current bundle is: " + current.toString());
  if (current.getStatus() == "success") {
    logger_.info("notifyAppReady was called. This is fine: " + current.toString());
    return;
  }
  logger_.error("notifyAppReady was not called, roll back current bundle: " + current.toString());
  logger_.error(
      "Did you forget to call 'notifyAppReady()' in your web app's code? The lumorel-shell host needs it to keep "
      "a new bundle.");
  // The page hears of the bundle as it stands from now on (list() says "error" too), not as it was
  // while on probation.
  const BundleInfo failed = current.setStatus(BundleStatus::ERROR);
  context_.notifyOnMain("updateFailed", Json{{"bundle", failed.toJSON()}}, false);
  storeLastFailedBundle(failed);
  if (statsEnabled()) {
    const int64_t duration = launchDurationMs();
    engine_.sendStats("app_launch_timeout", reportedVersionName(current), std::nullopt,
                      StatsMetadata{{"duration_ms", std::to_string(duration)},
                                    {"launch_started_at", std::to_string(launchStartedAtMs_)},
                                    {"timeout_ms", std::to_string(settings_.appReadyTimeoutMs)},
                                    {"source", "app_ready_timeout"}},
                      nullptr);
  }
  engine_.sendStats("update_fail", reportedVersionName(current), std::nullopt, std::nullopt, nullptr);
  // Has to come before the reset, which reads the fallback's status: a bundle confirmed in an
  // earlier run can be its own fallback, and this mark makes the reset pass it over.
  engine_.setBundleStatus(current.getId(), BundleStatus::ERROR);
  // The failed record outlives the bundle's folder (and its DELETED mark), so that the automatic
  // check keeps refusing this version.
  if (!storeRecord(kRolledBackBundleKey, current.setStatus(BundleStatus::ERROR))) {
    logger_.error("Failed to persist rolled back bundle info");
  }
  platform_.defaults->synchronize();
  // As an internal reset it goes on to builtin when the fallback does not load, and does not
  // restore the failed bundle. The result is ignored because the test below compares ids to see
  // whether the bundle was really left.
  resetToLastSuccessful(true, false, true);
  if (settings_.autoDeleteFailed && engine_.getCurrentBundleId() == current.getId()) {
    // The reset could not move away from it: a served bundle is never marked for deletion.
    logger_.error("Failed bundle is still current, its files are kept: " + current.toString());
  } else if (settings_.autoDeleteFailed && !current.isBuiltin()) {
    logger_.info("Deleting failing bundle: " + current.toString());
    // The mark is written out before the deletion is queued, so it is on record even if the
    // process ends before the background work runs.
    engine_.saveBundleInfo(current.getId(), current.setStatus(BundleStatus::DELETING));
    platform_.defaults->synchronize();
    const std::string id = current.getId();
    std::weak_ptr<bool> alive = alive_;
    platform_.dispatcher->global(QoS::Utility).async([this, alive, id] {
      if (!alive.lock()) return;
      if (engine_.deleteBundle(id, false)) {
        logger_.info("Failed bundle deleted: " + id);
      } else {
        logger_.error("Failed to delete failed bundle: " + id);
      }
    });
  }
}

// Tries one target, or falls through from the last good bundle to builtin, and returns true only
// when the page was reloaded on it. The pointers and the reported version are captured first,
// since clearToBuiltin() changes what the engine calls current.
bool AppReadiness::resetToLastSuccessful(bool toLastSuccessful, bool usePendingBundle, bool isInternal) {
  if (!platform_.host) return false;
  const BundleInfo fallback = engine_.getFallbackBundle();
  const BundleInfo next = engine_.getNextBundle();
  const BundlePointers pointers = engine_.captureBundlePointers();
  const std::string previous = reportedVersionName(engine_.getCurrentBundle());
  // Undoes a failed switch. The page is pointed back through reapplyCurrentPath() rather than
  // reload(), so no new wait or check is armed for the old bundle.
  auto restore = [&] {
    engine_.restoreBundlePointers(pointers);
    reload_.reapplyCurrentPath();
  };

  const std::string currentId = engine_.getCurrentBundleId();

  if (usePendingBundle) {
    if (next.isErrorStatus()) {
      logger_.error("No pending bundle available to reset to");
      return false;
    }
    // Both refusals come before the pointers are touched, so they need no restore.
    if (!next.isBuiltin() && !engine_.bundleExists(next.getId())) {
      logger_.error("Pending bundle is not installable");
      return false;
    }
    bool ok = engine_.clearToBuiltin();
    logger_.info("Resetting to pending bundle: " + next.toString());
    ok = ok && (next.isBuiltin() || engine_.set(next.getId()));
    if (ok && reload()) {
      engine_.sendResetStats(previous);
      context_.notify("set", Json{{"bundle", next.toJSON()}}, true);
      // The pending bundle is given up only after the reload has worked; the failure path below
      // does not clear it.
      engine_.setNextBundle(std::nullopt);
      platform_.defaults->synchronize();
      return true;
    }
    restore();
    return false;
  }

  if (toLastSuccessful && !fallback.isBuiltin()) {
    // After its first confirmation a bundle is its own fallback: rolled back, it is in error (or, if
    // that mark could not be stored, still the one served) and must not come straight back.
    const bool failed = fallback.isErrorStatus() || (isInternal && fallback.getId() == currentId);
    // An unusable fallback does not end the reset: control goes on to the builtin step below, for
    // internal resets and others alike.
    if (failed || !engine_.bundleExists(fallback.getId())) {
      logger_.warn("Fallback bundle is not installable, resetting to builtin instead");
    } else {
      const bool cleared = engine_.clearToBuiltin();
      logger_.info("Resetting to: " + fallback.toString());
      if (cleared && engine_.set(fallback.getId()) && reload()) {
        engine_.sendResetStats(previous);
        context_.notify("set", Json{{"bundle", fallback.toJSON()}}, true);
        return true;
      }
      // Only an internal reset tries builtin after a failed switch; any other caller gets the
      // earlier bundle back and a false result.
      if (!isInternal) {
        restore();
        return false;
      }
      logger_.warn("Fallback reload failed during internal reset, resetting to builtin instead");
    }
  }

  // Reached when builtin was asked for, when the fallback is builtin or unusable, or when an
  // internal switch to it failed. Unlike the branches above, it sends no "set" event.
  const bool cleared = engine_.clearToBuiltin();
  logger_.info("Resetting to builtin version");
  if (cleared && reload()) {
    engine_.sendResetStats(previous);
    return true;
  }
  // An internal reset stays on builtin: there is nothing better to go back to.
  if (!isInternal) restore();
  return false;
}

void AppReadiness::sendReadyToJs(const BundleInfo& bundle, const std::string& status) {
  logger_.info("sendReadyToJs");
  std::weak_ptr<bool> alive = alive_;
  Json payload{{"bundle", bundle.toJSON()}, {"status", status}};
  platform_.dispatcher->global(QoS::Default).async([this, alive, payload] {
    if (!alive.lock()) return;
    // The outcome of the wait is ignored: a page that never confirms still gets "appReady" and has
    // its splash screen hidden, only later. alive is tested again because the wait may end long
    // after it began.
    auto finish = [this, alive, payload](bool) {
      if (!alive.lock()) return;
      context_.notify("appReady", payload, true);
      if (settings_.autoSplashscreen) context_.hideSplashscreen();
      context_.hidePreviewTransitionLoader("app-ready");
    };
    // The exchange lets one caller take the wait. Of two calls after one reload, the first waits
    // for up to appReadyTimeoutMs and the second sends at once.
    if (pendingNotifyAppReady_.exchange(false)) {
      waitForAppReady(settings_.appReadyTimeoutMs, finish);
    } else {
      finish(true);
    }
  });
}

// A record that decodes to an unknown bundle is reported as none and is not removed.
std::optional<BundleInfo> AppReadiness::takeLastFailedBundle() {
  auto failed = lastFailedBundle();
  if (!failed || failed->isUnknown()) return std::nullopt;
  platform_.defaults->remove(kLastFailedBundleKey);
  platform_.defaults->synchronize();
  return failed;
}


bool AppReadiness::reload() {
  if (!platform_.host) return false;
  beginAppReadyWait();
  auto ok = callOnMain<bool>(*platform_.dispatcher, [this] {
    bool reloaded = reload_.reloadWebView();
    if (reloaded) {
      scheduleAppReadyCheck();
      context_.previewPageReloaded();
      context_.notify("appReloaded", Json::object());
    } else {
      // The page did not change, so no confirmation is coming and the next sendReadyToJs() must
      // not wait for one.
      clearPendingNotifyAppReady();
    }
    return reloaded;
  });
  // No result from the main thread counts as a failed reload.
  return ok.value_or(false);
}

// The check is still scheduled, which replaces the timer of the bundle shown before. It ends
// without a verdict if a preview is active when it fires.
bool AppReadiness::reloadWithoutWait() {
  if (!platform_.host) return false;
  auto ok = callOnMain<bool>(*platform_.dispatcher, [this] {
    bool reloaded = reload_.reloadWebView();
    if (reloaded) {
      scheduleAppReadyCheck();
      context_.previewPageReloaded();
      context_.notify("appReloaded", Json::object());
    }
    return reloaded;
  });
  return ok.value_or(false);
}

std::optional<std::string> AppReadiness::reloadApplyingPendingBundle() {
  const BundleInfo current = engine_.getCurrentBundle();
  const BundleInfo next = engine_.getNextBundle();
  const bool previewActive = context_.isPreviewActive();
  // With current A and next B the switch is made first; with next equal to A, in error, or during
  // a preview, the page is simply reloaded on A.
  if (!previewActive && !next.isErrorStatus() && next.getId() != current.getId()) {
    const BundlePointers pointers = engine_.captureBundlePointers();
    const std::string previous = current.getVersionName();
    logger_.info("Applying pending bundle before reload: " + next.toString());
    const bool switched = next.isBuiltin() ? engine_.clearToBuiltin() : engine_.switchCurrentBundle(next);
    if (switched && reload()) {
      if (next.isBuiltin()) {
        engine_.sendResetStats(previous);
      } else {
        engine_.sendSetStats(next, previous);
      }
      context_.notify("set", Json{{"bundle", next.toJSON()}}, true);
      engine_.setNextBundle(std::nullopt);
      platform_.defaults->synchronize();
      context_.schedulePreviewAlert();
      return std::nullopt;
    }
    // The pointers go back before the path is reapplied, because the reload takes its folder from
    // the current bundle id.
    engine_.restoreBundlePointers(pointers);
    reload_.reapplyCurrentPath();
    logger_.error("Reload failed after applying pending bundle: " + next.toString());
    return "Reload failed after applying pending bundle";
  }
  // A plain reload arms the wait and the check too; a bundle already marked successful passes that
  // check without confirming again.
  if (!reload()) {
    logger_.error("Reload failed");
    return "Reload failed";
  }
  context_.schedulePreviewAlert();
  return std::nullopt;
}

}  // namespace lumorel::plugin
