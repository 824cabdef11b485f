/*
 * Compares the system and app versions stored by an earlier launch with the present ones and sends
 * a statistics event for each kind of change; a second function does the same for a defaults store
 * that was replaced. Values without a pending event are written at once, the others in the
 * callback given to sendStats. Those callbacks hold a plain pointer to the store and copies of the
 * values, since they may run after the function has returned.
 */
#include "LumorelPlugin/startup/native_version_report.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "platform/defaults_store.h"

namespace lumorel::plugin {

void reportNativeVersionChanges(DefaultsStore& defaults, OveloUpdater& engine, const std::string& versionName, const std::string& versionCode,
                                const std::string& osVersion) {
  const std::string storedOs = defaults.string(kLastVersionOsKey).value_or("");
  const std::string storedBuild = defaults.string(kLastVersionBuildKey).value_or("");
  const std::string storedCode = defaults.string(kLastVersionCodeKey).value_or("");
  DefaultsStore* store = &defaults;
  const std::string currentBundleVersionName = engine.getCurrentBundle().getVersionName();

  // An empty stored value means that no earlier launch is known, so a first launch sends nothing.
  // Stored "14.1" against "14.2" now is a change.
  const bool osChanged = !osVersion.empty() && !storedOs.empty() && osVersion != storedOs;
  if (osChanged) {
    engine.sendStats(kOsVersionChangedAction, currentBundleVersionName, std::nullopt,
                    StatsMetadata{{"previous_version_os", storedOs}, {"current_version_os", osVersion}},
                    [store, osVersion] {
                      store->set(kLastVersionOsKey, osVersion);
                      store->synchronize();
                    });
  }

  // The "build" key holds the version name and the "code" key the version code. One stored value
  // is enough to compare: "1.4.0" with "52" stored and "1.4.0" with "53" now is a change.
  const bool nativeChanged = (!storedBuild.empty() || !storedCode.empty()) &&
                             (storedBuild != versionName || storedCode != versionCode);
  if (nativeChanged) {
    engine.sendStats(kNativeAppVersionChangedAction, currentBundleVersionName, std::nullopt,
                    StatsMetadata{{"previous_version_build", storedBuild},
                                  {"current_version_build", versionName},
                                  {"previous_version_code", storedCode},
                                  {"current_version_code", versionCode}},
                    [store, versionName, versionCode] {
                      store->set(kLastVersionBuildKey, versionName);
                      store->set(kLastVersionCodeKey, versionCode);
                      store->synchronize();
                    });
    // With an OS event pending, its callback moves this key; writing it here would lose the change
    // if the event failed. The return below keeps the build and code keys from being written early
    // for the same reason.
    if (!osChanged) defaults.set(kLastVersionOsKey, osVersion);
    defaults.synchronize();
    return;
  }

  if (!osChanged) defaults.set(kLastVersionOsKey, osVersion);
  defaults.set(kLastVersionBuildKey, versionName);
  defaults.set(kLastVersionCodeKey, versionCode);
  defaults.synchronize();
}

void reportDamagedDefaultsStore(DefaultsStore& defaults, OveloUpdater& engine) {
  const std::optional<std::string> keptAs = defaults.string(kDamagedDefaultsStoreKey);
  if (!keptAs) return;
  if (const auto logger = engine.logger())
    logger->warn("Started from a fresh defaults store, the damaged one was kept as " + *keptAs);
  DefaultsStore* store = &defaults;
  engine.sendStats(kDefaultsStoreResetAction, engine.getCurrentBundle().getVersionName(), std::nullopt,
                   StatsMetadata{{"kept_as", *keptAs}}, [store] {
                     // Removed only here, so until the event gets through, each launch logs the
                     // warning and sends the event again.
                     store->remove(kDamagedDefaultsStoreKey);
                     store->synchronize();
                   });
}

}  // namespace lumorel::plugin
