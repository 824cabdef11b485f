#pragma once
// Reports operating-system and native-build changes to the statistics endpoint. The stored values
// move forward only once the event that reports them has been accepted, so a change whose event was
// never delivered is reported again at the next launch.
#include <string>

namespace lumorel {
class DefaultsStore;
class OveloUpdater;
}  // namespace lumorel

namespace lumorel::plugin {

inline constexpr const char* kLastVersionOsKey = "Lumorel.lastVersionOs";
inline constexpr const char* kLastVersionBuildKey = "Lumorel.lastVersionBuild";
inline constexpr const char* kLastVersionCodeKey = "Lumorel.lastVersionCode";
inline constexpr const char* kOsVersionChangedAction = "os_version_changed";
inline constexpr const char* kNativeAppVersionChangedAction = "native_app_version_changed";
inline constexpr const char* kDefaultsStoreResetAction = "defaults_store_reset";

// The events carry the current bundle's version name. The defaults store must outlive any event still
// waiting to be sent.
void reportNativeVersionChanges(DefaultsStore& defaults, OveloUpdater& engine, const std::string& versionName, const std::string& versionCode,
                                const std::string& osVersion);

// A defaults store that started afresh because its file was damaged (kDamagedDefaultsStoreKey) is
// reported once: warn "Started from a fresh defaults store, the damaged one was kept as <name>" and the
// statistics action "defaults_store_reset" (metadata "kept_as"), after whose delivery the key goes.
void reportDamagedDefaultsStore(DefaultsStore& defaults, OveloUpdater& engine);

}  // namespace lumorel::plugin
