/*
 * Answers whether a check should apply its bundle at once, from the fixed settings and three
 * changing flags: a recent install, a splash screen timeout and a used launch chance. Asking can
 * change the answer in "atInstall" mode, so callers keep the result.
 */
#include "LumorelPlugin/cycle/direct_update_policy.h"

#include "LumorelPlugin/diagnostics/logger.h"

namespace lumorel::plugin {

DirectUpdatePolicy::DirectUpdatePolicy(AutoUpdateSettings settings, Logger& logger)
    : settings_(std::move(settings)), logger_(logger) {}

bool DirectUpdatePolicy::downloadOnly() const {
  return settings_.autoUpdateMode == "off" || settings_.autoUpdateMode == "onlyDownload";
}

bool DirectUpdatePolicy::shouldUseDirectUpdate() {
  if (!settings_.autoUpdate || settings_.autoUpdateMode == "onlyDownload" || autoSplashscreenTimedOut_.load())
    return false;
  const std::string& mode = settings_.directUpdateMode;
  if (mode == "false") return false;
  if (mode == "always") return true;
  // Reads and clears the flag in one atomic step, so of two simultaneous callers only one gets
  // true.
  if (mode == "atInstall") return wasRecentlyInstalledOrUpdated_.exchange(false);
  if (mode == "onLaunch") {
    MutexLock lock(onLaunchDirectUpdateStateLock_);
    // Only looks; the chance is spent by markOnLaunchUsedIfPlanned().
    return !onLaunchDirectUpdateUsed_;
  }
  logger_.error("Invalid directUpdateMode: \"" + mode +
                "\". Supported values are: \"false\", \"always\", \"atInstall\", \"onLaunch\". Defaulting to "
                "\"false\" behavior.");
  return false;
}

void DirectUpdatePolicy::markOnLaunchUsedIfPlanned(bool plannedDirectUpdate) {
  if (!plannedDirectUpdate || settings_.directUpdateMode != "onLaunch") return;
  MutexLock lock(onLaunchDirectUpdateStateLock_);
  onLaunchDirectUpdateUsed_ = true;
}

bool DirectUpdatePolicy::onLaunchDirectUpdateUsed() const {
  MutexLock lock(onLaunchDirectUpdateStateLock_);
  return onLaunchDirectUpdateUsed_;
}

}  // namespace lumorel::plugin
