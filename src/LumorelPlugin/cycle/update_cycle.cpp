#include "LumorelPlugin/cycle/update_cycle.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/bundle/checksum_refusal.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/readiness/app_readiness.h"
#include "LumorelPlugin/cycle/breaking_update_notice.h"
#include "LumorelPlugin/readiness/bundle_reload.h"
#include "LumorelPlugin/cycle/direct_update_policy.h"
#include "LumorelPlugin/cycle/download_state.h"
#include "LumorelPlugin/delay/delay_condition.h"
#include "LumorelPlugin/service/url_text.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

namespace {

bool nonEmpty(const std::optional<std::string>& text) {
  return text && !text->empty();
}

Json bundlePayload(const BundleInfo& bundle) {
  return Json{{"bundle", bundle.toJSON()}};
}

}  // namespace

UpdateCycle::UpdateCycle(PluginContext& context, AppReadiness& readiness, BundleReload& reload,
                         DirectUpdatePolicy& policy, DownloadState& state)
    : engine_(context.engine()),
      platform_(context.platform()),
      logger_(context.logger()),
      readiness_(readiness),
      reload_(reload),
      policy_(policy),
      state_(state),
      context_(context) {}

UpdateCycle::~UpdateCycle() {
  *alive_ = false;
}

void UpdateCycle::send(const std::string& event, const Json& payload, bool retain) {
  context_.notify(event, payload, retain);
}

void UpdateCycle::stats(const std::string& action, const std::string& versionName) {
  engine_.sendStats(action, versionName);
}

bool UpdateCycle::previewActive() const {
  return context_.isPreviewActive();
}

// Gives up a check without sending any event. `endTask` is false when the background task has not
// been begun yet.
void UpdateCycle::leaveForPreview(bool endTask) {
  logger_.info(kPreviewSkipMessage);
  state_.clear();
  if (endTask) state_.endBackgroundTask();
}

bool UpdateCycle::hostServesRemoteUrl() const {
  return platform_.host && platform_.host->configuredServerUrl().has_value();
}

bool UpdateCycle::autoUpdateEnabled() {
  if (previewActive()) return false;
  // Read once, so that the warning and the result agree.
  const bool remote = hostServesRemoteUrl();
  if (remote) logger_.warn("AutoUpdate is automatic disabled when serverUrl is set.");
  return policy_.settings().autoUpdate && !context_.updateUrl().empty() && !remote;
}

bool UpdateCycle::startBackgroundDownload() {
  if (previewActive()) {
    logger_.info(kPreviewSkipMessage);
    return false;
  }
  if (!state_.tryMarkStarted()) {
    logger_.info(kDuplicateDownloadMessage);
    return false;
  }
  // Asked only after the mark is taken: in "atInstall" mode the question uses up the chance, and a
  // duplicate trigger must not spend it. The answer travels with the check because asking again
  // could give another one.
  const bool planned = policy_.shouldUseDirectUpdate();
  const std::string messageUpdate = planned ? "Update will occur now."
                                    : policy_.downloadOnly()
                                        ? "Update will be downloaded and made available."
                                        : "Update will occur next time app moves to background.";
  const std::string url = context_.updateUrl();
  if (!parsesAsUrl(url)) {
    logger_.error(kWrongUrlMessage);
    // No work will be queued to release the mark, so it is released here.
    state_.clear();
    return false;
  }
  std::weak_ptr<bool> alive = alive_;
  platform_.dispatcher->global(QoS::Utility).async([this, alive, url, planned, messageUpdate] {
    if (alive.lock()) runBackgroundDownload(url, planned, messageUpdate);
  });
  return true;
}

// Builds the events of a failed update for finish() to send later. The bundle and version are
// captured by value, so the result does not depend on the caller's locals.
std::function<void()> UpdateCycle::failureEvents(const BundleInfo& current,
                                                 const std::string& latestVersion) {
  return [this, current, latestVersion] {
    stats("download_fail", reportedVersionName(current));
    send("downloadFailed", Json{{"version", latestVersion}});
    send("noNeedUpdate", bundlePayload(current));
  };
}

std::function<void()> UpdateCycle::refusalEvents(const BundleInfo& current, const BundleInfo& refused) {
  return [this, current, refused] {
    const std::string version = reportedVersionName(refused);
    if (platform_.defaults->string(kRefusedVersionReportedKey) != version) {
      engine_.sendStats(kFailedVersionRefusedAction, version, reportedVersionName(current));
      platform_.defaults->setString(kRefusedVersionReportedKey, version);
      platform_.defaults->synchronize();
    }
    send("noNeedUpdate", bundlePayload(current));
  };
}

std::function<void()> UpdateCycle::noNeedUpdateEvent(const BundleInfo& bundle) {
  return [this, bundle] { send("noNeedUpdate", bundlePayload(bundle)); };
}

void UpdateCycle::forgetReportedRefusal(const std::string& namedVersion) {
  const auto reported = platform_.defaults->string(kRefusedVersionReportedKey);
  if (!reported || *reported == namedVersion) return;
  platform_.defaults->remove(kRefusedVersionReportedKey);
  platform_.defaults->synchronize();
}

// The common end of a check. Everything in the callback happens under the download lock: the
// launch chance is spent and the events go out before another check can take the mark.
void UpdateCycle::finish(const Ending& ending, const AppVersion& latest, bool plannedDirectUpdate) {
  state_.finishUnderLock([&] {
    policy_.markOnLaunchUsedIfPlanned(plannedDirectUpdate);
    // May be null: an ending can have nothing to send besides the ready event.
    if (ending.events) ending.events();
    readiness_.sendReadyToJs(ending.reported, ending.text);
    logger_.info("endBackGroundTaskWithNotif " + ending.text + " current: " +
                 reportedVersionName(ending.reported) + " latestVersionName: " + latest.version);
  });
}

// The check in its steps: ask the service, decide whether a download is wanted at all, refuse a
// version this device already failed with, obtain the bundle (download or one kept from earlier),
// and stage it by the configured mode. Each step that ends the check sends its events and returns
// false (or nothing).
void UpdateCycle::runBackgroundDownload(const std::string& url, bool planned,
                                        const std::string& messageUpdate) {
  context_.waitForCleanupIfNeeded();
  if (previewActive()) {
    leaveForPreview(false);
    return;
  }
  state_.beginBackgroundTask();
  logger_.info("Check for update via " + context_.updateUrl());

  std::optional<Check> asked = askService(url, planned);
  if (!asked) return;
  Check& check = *asked;
  check.rolledBack = rolledBackVersionStillRefused(check.latest);
  if (!decide(check, messageUpdate)) return;
  const std::optional<Obtained> obtained = obtain(check);
  if (!obtained) return;
  if (refuseFailedVersion(check, obtained->bundle)) return;
  if (previewActive()) {
    leaveForPreview(true);
    return;
  }
  if (!obtained->downloaded && !verifyKeptBundle(check, obtained->bundle)) return;
  if (previewActive()) {
    leaveForPreview(true);
    return;
  }
  stage(check, obtained->bundle);
}

std::optional<UpdateCycle::Check> UpdateCycle::askService(const std::string& url, bool planned) {
  AppVersion latest;
  try {
    latest = engine_.getLatest(url);
  } catch (const std::exception& e) {
    // No service client: the check fails like an unreachable service.
    latest.error = e.what();
    latest.kind = "failed";
  }
  Check check{latest, engine_.getCurrentBundle(), planned, std::nullopt};
  if (previewActive()) {
    leaveForPreview(true);
    return std::nullopt;
  }
  if (nonEmpty(latest.error) || nonEmpty(latest.kind)) {
    endUpdateCheckWithError(latest.error.value_or(""), latest, check.current, planned);
    return std::nullopt;
  }
  return check;
}

std::optional<BundleInfo> UpdateCycle::rolledBackVersionStillRefused(const AppVersion& latest) {
  // A version rolled back for want of a confirmation stays refused until the service names another.
  std::optional<BundleInfo> rolledBack = readiness_.rolledBackBundle();
  if (rolledBack && rolledBack->getVersionName() != latest.version && !latest.version.empty()) {
    readiness_.clearRolledBackBundle();
    rolledBack.reset();
  }
  if (!latest.version.empty()) forgetReportedRefusal(latest.version);
  return rolledBack;
}

bool UpdateCycle::decide(const Check& check, const std::string& messageUpdate) {
  const AppVersion& latest = check.latest;
  const BundleInfo& current = check.current;
  if (latest.version == BundleInfo::ID_BUILTIN) {
    updateToBuiltin(check);
    return false;
  }
  if (!parsesAsUrl(latest.url)) {
    notifyBreakingAvailable(latest, latest.version);
    logger_.error(kWrongUrlMessage);
    finish({failureEvents(current, latest.version), current, kWrongUrlMessage}, latest, check.planned);
    return false;
  }
  if (latest.version.empty() || latest.version == reportedVersionName(current)) {
    const std::string text = "No need to update, " + current.getId() + " is the latest bundle.";
    logger_.info(text);
    finish({noNeedUpdateEvent(current), current, text}, latest, check.planned);
    return false;
  }
  logger_.info("New bundle: " + latest.version + " found. Current is: " + reportedVersionName(current) +
               ". " + messageUpdate);
  // A release whose statement does not hold is not fetched at all (the refusal is logged and
  // reported as "statement_fail").
  if (!engine_.admitReleaseStatement(latest).ok()) {
    finish({[this, current, version = latest.version] {
              send("downloadFailed", Json{{"version", version}});
              send("noNeedUpdate", bundlePayload(current));
            },
            current, "Release statement refused"},
           latest, check.planned);
    return false;
  }
  return true;
}

void UpdateCycle::updateToBuiltin(const Check& check) {
  const AppVersion& latest = check.latest;
  const BundleInfo& current = check.current;
  const bool planned = check.planned;
  logger_.info("Latest version is builtin");
  if (planned && !policy_.autoSplashscreenTimedOut()) {
    logger_.info("Direct update to builtin version");
    readiness_.resetToLastSuccessful(false, false, false);
    const BundleInfo now = engine_.getCurrentBundle();
    finish({noNeedUpdateEvent(now), now, "Updated to builtin version"}, latest, planned);
    return;
  }
  if (policy_.downloadOnly()) {
    logger_.info("autoUpdate is set to onlyDownload, builtin version will not be set as next bundle");
    if (!current.isBuiltin()) send("updateAvailable", bundlePayload(engine_.getBundleInfo("builtin")), true);
    finish({[this, current] {
              if (current.isBuiltin()) send("noNeedUpdate", bundlePayload(current));
            },
            current, "Latest version is builtin, autoUpdate onlyDownload"},
           latest, planned);
    return;
  }
  if (planned)
    logger_.info("Direct update skipped because splashscreen timeout occurred. Update will apply later.");
  logger_.info("Setting next bundle to builtin");
  engine_.setNextBundle(std::string(BundleInfo::ID_BUILTIN));
  finish({noNeedUpdateEvent(current), current, "Next update will be to builtin version"}, latest, planned);
}

std::optional<UpdateCycle::Obtained> UpdateCycle::obtain(const Check& check) {
  const AppVersion& latest = check.latest;
  // Its folder may be gone with the rollback, so the folder-based lookup alone would download it again.
  std::optional<BundleInfo> existing =
      check.rolledBack ? check.rolledBack : engine_.getBundleInfoByVersionName(latest.version);
  if (existing && !existing->isDeleted()) return Obtained{*existing, false};
  if (existing) {
    logger_.info("Latest bundle already exists and will be deleted, download will overwrite it.");
    if (engine_.deleteBundle(existing->getId(), true)) {
      logger_.info("Failed bundle deleted: " + existing->toString());
    } else {
      logger_.error("Failed to delete failed bundle: " + existing->toString());
    }
  }
  policy_.markOnLaunchUsedIfPlanned(check.planned);
  // The archive is verified before it is unpacked (a refused one is already gone); a manifest's files
  // are verified one by one as they arrive, against hashes the release's signature binds.
  try {
    OveloUpdater::ReleaseDownload release{latest.url,      latest.version,           latest.sessionKey.value_or(""),
                                          latest.checksum, latest.manifest,          latest.manifestSignature,
                                          latest.link,     latest.comment,           latest.statement,
                                          latest.statementSignature};
    return Obtained{engine_.downloadRelease(release), true};
  } catch (const ChecksumRefusal&) {
    finish({failureEvents(check.current, latest.version), check.current, "Error checksum"}, latest,
           check.planned);
  } catch (const std::exception& e) {
    endWithDownloadError(check, e.what());
  }
  return std::nullopt;
}

bool UpdateCycle::refuseFailedVersion(const Check& check, const BundleInfo& bundle) {
  if (!bundle.isErrorStatus()) return false;
  // The refusal protects the device as designed; it is no fault of this launch.
  logger_.warn("Latest bundle already exists and is in error state. Aborting update.");
  finish({refusalEvents(check.current, bundle), check.current, "Latest version is in error state. Aborting update."},
         check.latest, check.planned);
  return true;
}

bool UpdateCycle::verifyKeptBundle(const Check& check, const BundleInfo& bundle) {
  if (check.latest.manifest && !check.latest.manifest->empty()) return true;
  // A bundle kept from earlier meets the same rule; one that fails it is not kept.
  auto discard = [&] {
    if (!engine_.deleteBundle(bundle.getId(), true)) {
      logger_.error("Delete failed, id " + bundle.getId() + " doesn't exist");
    }
  };
  try {
    engine_.verifyChecksum(reportedVersionName(bundle), bundle.getChecksum(), check.latest.checksum);
  } catch (const ChecksumRefusal&) {
    discard();
    finish({failureEvents(check.current, check.latest.version), check.current, "Error checksum"}, check.latest,
           check.planned);
    return false;
  } catch (const std::exception& e) {
    discard();
    endWithDownloadError(check, e.what());
    return false;
  }
  return true;
}

void UpdateCycle::endWithDownloadError(const Check& check, const std::string& description) {
  logger_.error("Error downloading file " + description);
  const BundleInfo now = engine_.getCurrentBundle();
  finish({failureEvents(now, check.latest.version), now, "Error downloading file"}, check.latest, check.planned);
}

void UpdateCycle::stage(const Check& check, const BundleInfo& bundle) {
  const AppVersion& latest = check.latest;
  const bool planned = check.planned;
  if (planned && !policy_.autoSplashscreenTimedOut()) {
    stageNow(check, bundle);
    return;
  }
  if (policy_.downloadOnly()) {
    logger_.info("autoUpdate is set to onlyDownload, downloaded update will not be set as next bundle");
    send("updateAvailable", bundlePayload(bundle), true);
    finish({nullptr, check.current, "update downloaded, autoUpdate onlyDownload"}, latest, planned);
    return;
  }
  if (planned) {
    logger_.info(
        "Direct update skipped because splashscreen timeout occurred. Update will install on next app "
        "background.");
  }
  send("updateAvailable", bundlePayload(bundle));
  engine_.setNextBundle(bundle.getId());
  finish({noNeedUpdateEvent(check.current), check.current, "update downloaded, will install next background"},
         latest, planned);
}

void UpdateCycle::stageNow(const Check& check, const BundleInfo& bundle) {
  if (hasStoredDelayConditions(*platform_.defaults)) {
    logger_.info("Update delayed until delay conditions met");
    finish({noNeedUpdateEvent(bundle), bundle, "Update delayed until delay conditions met"}, check.latest,
           check.planned);
    return;
  }
  if (stageDirectUpdate(bundle)) {
    send("set", bundlePayload(bundle), true);
    finish({noNeedUpdateEvent(bundle), bundle, "update installed"}, check.latest, check.planned);
    return;
  }
  engine_.setNextBundle(bundle.getId());
  send("updateAvailable", bundlePayload(bundle));
  const BundleInfo now = engine_.getCurrentBundle();
  finish({noNeedUpdateEvent(now), now, "Direct update reload failed, update will install next background"},
         check.latest, check.planned);
}

// Switches to the bundle and reloads at once; on false the previous pointers have been restored.
// The pointers and the previous version name are taken before the switch, because afterwards the
// engine would give the new ones.
bool UpdateCycle::stageDirectUpdate(const BundleInfo& bundle) {
  const BundlePointers pointers = engine_.captureBundlePointers();
  const std::string previous = reportedVersionName(engine_.getCurrentBundle());
  if (engine_.switchCurrentBundle(bundle)) {
    if (readiness_.reload()) {
      engine_.sendSetStats(bundle, previous);
      // Drops any scheduled bundle, which the next move to the background could otherwise install
      // over this one.
      engine_.setNextBundle(std::nullopt);
      platform_.defaults->synchronize();
      return true;
    }
    engine_.restoreBundlePointers(pointers);
    // The reload may already have moved to the new path, so the path is applied again, after the
    // pointers are back.
    reload_.reapplyCurrentPath();
    logger_.error("Direct update reload failed after staging bundle: " + bundle.toString());
    return false;
  }
  // No reload was attempted here, so restoring the pointers is enough.
  engine_.restoreBundlePointers(pointers);
  logger_.error("Direct update failed to stage downloaded bundle: " + bundle.toString());
  return false;
}

// Called on the move to the background. It does nothing during a preview, under a stored delay
// condition, or when the next bundle is in error state or has the same version name as the current
// one.
void UpdateCycle::installNextBundle() {
  if (previewActive()) {
    logger_.info(kPreviewSkipMessage);
    return;
  }
  if (hasStoredDelayConditions(*platform_.defaults)) {
    logger_.info("Update delayed until delay conditions met");
    return;
  }
  const BundleInfo current = engine_.getCurrentBundle();
  const BundleInfo next = engine_.getNextBundle();
  if (next.isErrorStatus() || reportedVersionName(next) == reportedVersionName(current)) return;
  logger_.info("Next bundle is: " + next.toString());
  // The reload is tried only after the engine has accepted the bundle.
  if (engine_.set(next.getId()) && readiness_.reload()) {
    logger_.info("Updated to bundle: " + next.toString());
    send("set", bundlePayload(next), true);
    // Cleared only on success; the failure path leaves the next bundle as it is.
    engine_.setNextBundle(std::nullopt);
    platform_.defaults->synchronize();
  } else {
    logger_.error("Update to bundle: " + next.toString() + " Failed!");
  }
}

// Ends a check whose answer carried an error or a kind. "up_to_date" and "blocked" are orderly
// endings; only "failed" adds the failure statistic and the "downloadFailed" event.
void UpdateCycle::endUpdateCheckWithError(const std::string& errorText, const AppVersion& latest,
                                          const BundleInfo& current, bool planned) {
  // An absent or unknown kind becomes "failed", so JavaScript sees one of three values: an answer
  // with just an error text is reported as "failed".
  const std::string kind =
      latest.kind && (*latest.kind == "up_to_date" || *latest.kind == "blocked" || *latest.kind == "failed")
          ? *latest.kind
          : "failed";
  // The service's own message comes first, then the error text, then a fixed sentence, so the
  // message is not empty.
  const std::string message = nonEmpty(latest.message) ? *latest.message
                              : !errorText.empty()     ? errorText
                                                       : "server did not provide a message";
  // With no version in the answer, the current bundle's name is reported, and "builtin" if that is
  // empty too.
  std::string version = latest.version;
  if (version.empty()) version = current.getVersionName();
  if (version.empty()) version = "builtin";

  send("updateCheckResult", Json{{"kind", kind},
                                 {"error", errorText},
                                 {"message", message},
                                 {"statusCode", latest.statusCode},
                                 {"version", version},
                                 {"bundle", current.toJSON()}});
  notifyBreakingAvailable(latest, latest.version);
  if (kind == "up_to_date") {
    logger_.info("No new version available");
  } else if (kind == "blocked") {
    logger_.info("Update check blocked with error: " + errorText);
  } else {
    logger_.error("getLatest failed with error: " + errorText);
  }
  state_.finishUnderLock([&] {
    policy_.markOnLaunchUsedIfPlanned(planned);
    if (kind == "failed") {
      stats("download_fail", reportedVersionName(current));
      send("downloadFailed", Json{{"version", version}});
    }
    send("noNeedUpdate", bundlePayload(current));
    readiness_.sendReadyToJs(current, message);
    logger_.info("endBackGroundTaskWithNotif " + message + " current: " + reportedVersionName(current) +
                 " latestVersionName: " + version);
  });
}

void UpdateCycle::notifyBreakingAvailable(const AppVersion& latest, const std::string& version) {
  // The namespace has to be spelled out: inside the class the plain name finds this two-argument
  // member and hides the free function.
  plugin::notifyBreakingAvailable(
      latest, version, engine_.getCurrentBundle().getVersionName(),
      [this](const std::string& event, const Json& payload) { send(event, payload); });
}

// Starts a check on request and says in one word what became of it. "queued" means the work was
// handed to the queue, not that an update was found.
std::string UpdateCycle::triggerBackgroundUpdateCheck() {
  const std::string url = context_.updateUrl();
  // Tested before the preview, so an unusable URL gives "unavailable" even while a preview is
  // active.
  if (url.empty() || !parsesAsUrl(url)) {
    logger_.error(kWrongUrlMessage);
    return "unavailable";
  }
  if (previewActive()) {
    logger_.info(kPreviewSkipMessage);
    return "preview_session";
  }
  // Preview and URL were checked above, so a refused start means a check is already running.
  return startBackgroundDownload() ? "queued" : "already_running";
}

}  // namespace lumorel::plugin
