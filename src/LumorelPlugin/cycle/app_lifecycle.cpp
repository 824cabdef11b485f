/*
 * Turns foreground moves, background moves and timer ticks into steps of the update cycle. Coming
 * forward starts a background download, or reports the cycle as disabled, and then schedules the
 * readiness check. Leaving settles the splash screen first, the delay conditions next, and
 * installs the next bundle last. The periodic timer only compares version names and leaves the
 * real work to the same startBackgroundDownload. mutex_ guards the timer and the cancellable work
 * item, while ticks refer to the object weakly through alive_.
 */
#include "LumorelPlugin/cycle/app_lifecycle.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/readiness/app_readiness.h"
#include "LumorelPlugin/cycle/direct_update_policy.h"
#include "LumorelPlugin/cycle/download_state.h"
#include "LumorelPlugin/cycle/update_cycle.h"
#include "LumorelPlugin/delay/delay_update_utils.h"
#include "LumorelPlugin/service/url_text.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

// Only platform_ and settings_ are copies. The engine, logger, cycle, readiness, policy, state and
// context are held by reference and must outlive this object.
AppLifecycle::AppLifecycle(PluginContext& context, UpdateCycle& cycle, AppReadiness& readiness,
                           DirectUpdatePolicy& policy, DownloadState& state, LifecycleSettings settings)
    : engine_(context.engine()),
      platform_(context.platform()),
      logger_(context.logger()),
      cycle_(cycle),
      readiness_(readiness),
      policy_(policy),
      state_(state),
      settings_(settings),
      context_(context) {}

AppLifecycle::~AppLifecycle() {
  *alive_ = false;
  MutexLock lock(mutex_);
  // This stops further ticks; a check still waiting in the utility queue finds alive_ expired and
  // returns.
  if (periodicUpdateTimer_) periodicUpdateTimer_->invalidate();
}

// The work and its flag change together under the lock, so a foreground move never pairs a new
// item with an old flag.
void AppLifecycle::setBackgroundWork(WorkItemPtr work, bool taskRunning) {
  MutexLock lock(mutex_);
  backgroundWork_ = std::move(work);
  taskRunning_ = taskRunning;
}

bool AppLifecycle::hasPeriodicTimer() const {
  MutexLock lock(mutex_);
  // An invalidated timer can stay in the member, so the pointer alone does not prove that checks
  // are scheduled.
  return periodicUpdateTimer_ && periodicUpdateTimer_->isValid();
}

void AppLifecycle::appMovedToForeground() {
  context_.recordAppHealthForeground(true);
  context_.splashscreenAppMoved(true);
  const BundleInfo current = engine_.getCurrentBundle();
  engine_.sendStats("app_moved_to_foreground", reportedVersionName(current));
  if (DelayUpdateUtils* delay = context_.delayUpdateUtils()) {
    // Keep this order: the cancel check runs while the timestamp of the last background move is
    // still set, and the next call removes it.
    delay->checkCancelDelay(CancelDelaySource::foreground);
    delay->unsetBackgroundTimestamp();
  }
  {
    MutexLock lock(mutex_);
    if (backgroundWork_ && taskRunning_) {
      backgroundWork_->cancel();
      logger_.info("Background Timer Task canceled, Activity resumed before timer completes");
    }
  }
  if (cycle_.autoUpdateEnabled()) {
    cycle_.startBackgroundDownload();
  } else {
    if (cycle_.hostServesRemoteUrl())
      engine_.sendStats("blocked_by_server_url", reportedVersionName(current));
    logger_.info("Auto update is disabled");
    // startBackgroundDownload is skipped on this path, so JavaScript gets its ready message from
    // here.
    readiness_.sendReadyToJs(current, "disabled");
  }
  readiness_.scheduleAppReadyCheck();
}

void AppLifecycle::appMovedToBackground() {
  // Cleared before shouldUseDirectUpdate is asked below, since a splash screen time-out from the
  // last stay in the foreground would still rule direct updates out.
  policy_.setAutoSplashscreenTimedOut(false);
  context_.splashscreenAppMoved(false);
  context_.recordAppHealthForeground(false);
  engine_.sendStats("app_moved_to_background", reportedVersionName(engine_.getCurrentBundle()));
  context_.persistStatisticsQueue();
  logger_.info("Check for pending update");

  if (settings_.autoSplashscreen) {
    // shouldUseDirectUpdate can use up the "atInstall" chance, so each path through these branches
    // asks it just once.
    if (!cycle_.autoUpdateEnabled()) {
      logger_.warn(
          "autoSplashscreen is enabled but autoUpdate is disabled. Splashscreen will not be shown. Enable "
          "autoUpdate "
          "or disable autoSplashscreen.");
      if (policy_.shouldUseDirectUpdate()) context_.showSplashscreen();
    } else if (policy_.shouldUseDirectUpdate()) {
      context_.showSplashscreen();
    } else if (policy_.settings().directUpdateMode == "false") {
      logger_.warn(
          "autoSplashscreen is enabled but directUpdate is not configured for immediate updates. Set "
          "directUpdate to "
          "'always' or disable autoSplashscreen.");
    } else {
      logger_.info("autoSplashscreen is enabled but directUpdate is set to \"" +
                   policy_.settings().directUpdateMode +
                   "\". This is normal. Skipping autoSplashscreen logic.");
    }
  }

  if (DelayUpdateUtils* delay = context_.delayUpdateUtils()) {
    delay->setBackgroundTimestamp(platform_.clock->wallMs());
    delay->checkCancelDelay(CancelDelaySource::background);
  }
  // Runs after checkCancelDelay, so a delay that this move lifts is gone before the install
  // starts.
  cycle_.installNextBundle();
}

void AppLifecycle::checkForUpdateAfterDelay() {
  // A period of zero seconds turns the periodic check off.
  if (settings_.periodCheckDelaySeconds == 0 || !cycle_.autoUpdateEnabled()) return;
  if (!parsesAsUrl(context_.updateUrl())) {
    logger_.error(kWrongUrlMessage);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  Dispatcher* dispatcher = platform_.dispatcher;
  MutexLock lock(mutex_);
  // A repeated call replaces the old timer; leaving it running would double the checks.
  if (periodicUpdateTimer_) periodicUpdateTimer_->invalidate();
  // The tick reaches its own timer weakly: the timer keeps the tick, not the other way round.
  auto timerSlot = std::make_shared<std::weak_ptr<RepeatingTimer>>();
  // The setting is in seconds and the timer takes milliseconds: 600 becomes 600000.
  periodicUpdateTimer_ = dispatcher->scheduleRepeating(
      Millis(settings_.periodCheckDelaySeconds * 1000), [this, alive, dispatcher, timerSlot] {
        if (!alive.lock()) {
          if (auto timer = timerSlot->lock()) timer->invalidate();
          return;
        }
        // The tick only passes the check on, so the request in getLatest does not hold up the
        // timer's own thread. The object can go away before the queued block runs, hence the
        // second test of alive.
        dispatcher->global(QoS::Utility).async([this, alive] {
          if (alive.lock()) runPeriodicCheck();
        });
      });
  *timerSlot = periodicUpdateTimer_;
}

void AppLifecycle::runPeriodicCheck() {
  auto preview = [this] { return context_.isPreviewActive(); };
  if (preview()) {
    logger_.info(kPreviewSkipMessage);
    return;
  }
  AppVersion latest;
  try {
    latest = engine_.getLatest(context_.updateUrl());
  } catch (const std::exception& e) {
    latest.error = e.what();
  }
  const BundleInfo current = engine_.getCurrentBundle();
  // A preview may have begun while getLatest was waiting for its answer, so this is asked again
  // before a download can start.
  if (preview()) {
    logger_.info(kPreviewSkipMessage);
    return;
  }
  // Any difference counts, not just a higher version: with "1.2.0" running, an answer of "1.1.9"
  // starts a download too.
  if (latest.version != reportedVersionName(current)) {
    logger_.info("New version found: " + latest.version);
    cycle_.startBackgroundDownload();
  }
}

}  // namespace lumorel::plugin
