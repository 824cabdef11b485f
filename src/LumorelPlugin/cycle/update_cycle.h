#pragma once
// One automatic update check and what follows it: ask the service, download and verify a new
// bundle, then apply it at once, schedule it for the next move to the background, or only announce
// it, by the configured mode; every outcome ends with events, the "appReady" report and the end of
// the background task. Also the install of a scheduled bundle at background and the JavaScript
// trigger of a check.
#include <functional>
#include <optional>
#include <string>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/bundle/reported_version_name.h"
#include "LumorelPlugin/service/app_version.h"
#include "platform/json.h"
#include "platform/platform.h"

namespace lumorel {
class Logger;
class OveloUpdater;
}  // namespace lumorel

namespace lumorel::plugin {

class PluginContext;

class AppReadiness;
class BundleReload;
class DirectUpdatePolicy;
class DownloadState;

inline constexpr const char* kPreviewSkipMessage =
    "Preview session is active. Skipping normal auto-update work.";
inline constexpr const char* kDuplicateDownloadMessage =
    "Download already in progress, skipping duplicate download request";
inline constexpr const char* kWrongUrlMessage = "Error no url or wrong format";
// The statistic of a check that refused the version the service named because that version already
// failed on this device: nothing was downloaded, so it is no "download_fail".
inline constexpr const char* kFailedVersionRefusedAction = "failed_version_refused";
// The version whose refusal was reported last, so that a service still naming it is reported once,
// not at every launch.
inline constexpr const char* kRefusedVersionReportedKey = "Lumorel.refusedVersionReported";

class UpdateCycle {
 public:
  UpdateCycle(PluginContext& context, AppReadiness& readiness, BundleReload& reload, DirectUpdatePolicy& policy,
              DownloadState& state);
  ~UpdateCycle();

  // Automatic updates are on, an update URL is set, no preview runs and the host serves no remote URL.
  bool autoUpdateEnabled();
  bool hostServesRemoteUrl() const;

  // Marks a check as running and runs it on a utility queue. False (logged) when a check is
  // already running, a preview is active or the update URL is not one.
  bool startBackgroundDownload();
  // The check itself (blocking; a utility queue).
  void runBackgroundDownload(const std::string& url, bool plannedDirectUpdate,
                             const std::string& messageUpdate);
  // Switches to the bundle and reloads; on failure the previous pointers and page come back.
  bool stageDirectUpdate(const BundleInfo& bundle);
  // Applies the scheduled next bundle (at background).
  void installNextBundle();
  void endUpdateCheckWithError(const std::string& errorText, const AppVersion& latest,
                               const BundleInfo& current, bool plannedDirectUpdate);
  void notifyBreakingAvailable(const AppVersion& latest, const std::string& version);
  // "unavailable", "preview_session", "already_running" or "queued".
  std::string triggerBackgroundUpdateCheck();

 private:
  // What one check knows as it goes through its steps.
  struct Check {
    AppVersion latest;                      // the service's answer
    BundleInfo current;                     // the bundle running when the service answered
    bool planned;                           // a direct update was planned for this check
    std::optional<BundleInfo> rolledBack;   // the rolled-back version the service still names
  };
  struct Obtained {
    BundleInfo bundle;
    bool downloaded = false;  // false: kept from an earlier download
  };
  // The steps of a check, in order; each that ends the check has sent its events and returns false
  // (or nothing).
  std::optional<Check> askService(const std::string& url, bool planned);
  // Never download a rolled-back version again: it stays refused (and is returned) while the service
  // names it; naming another version lifts the refusal.
  std::optional<BundleInfo> rolledBackVersionStillRefused(const AppVersion& latest);
  // Whether the answer asks for a download at all (not builtin, a URL, a new version, a statement that holds).
  bool decide(const Check& check, const std::string& messageUpdate);
  void updateToBuiltin(const Check& check);
  std::optional<Obtained> obtain(const Check& check);
  // A version that already failed on this device is not installed again (true: refused).
  bool refuseFailedVersion(const Check& check, const BundleInfo& bundle);
  bool verifyKeptBundle(const Check& check, const BundleInfo& bundle);
  void endWithDownloadError(const Check& check, const std::string& description);
  // Applies the bundle now, at the next background, or only announces it, by the configured mode.
  void stage(const Check& check, const BundleInfo& bundle);
  void stageNow(const Check& check, const BundleInfo& bundle);

  struct Ending {
    std::function<void()> events;  // sent under the download lock, in order
    BundleInfo reported;           // the bundle "appReady" reports
    std::string text;              // the "appReady" status
  };
  void finish(const Ending& ending, const AppVersion& latest, bool plannedDirectUpdate);
  // The three events of a failed download, checksum or URL.
  std::function<void()> failureEvents(const BundleInfo& current, const std::string& latestVersion);
  // The refusal of a version in error state: one statistic per refused version, no failed download.
  std::function<void()> refusalEvents(const BundleInfo& current, const BundleInfo& refused);
  std::function<void()> noNeedUpdateEvent(const BundleInfo& bundle);
  // A service naming another version ends the refusal that was reported; a later one is new.
  void forgetReportedRefusal(const std::string& namedVersion);
  void send(const std::string& event, const Json& payload, bool retain = false);
  void stats(const std::string& action, const std::string& versionName);
  bool previewActive() const;
  void leaveForPreview(bool endTask);

  OveloUpdater& engine_;
  Platform platform_;
  Logger& logger_;
  AppReadiness& readiness_;
  BundleReload& reload_;
  DirectUpdatePolicy& policy_;
  DownloadState& state_;
  PluginContext& context_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
