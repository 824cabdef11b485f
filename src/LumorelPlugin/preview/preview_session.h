#pragma once
// A tester's preview: the app runs a bundle the update service would not choose (maybe one published
// under another app id) and comes back afterwards. The session remembers the bundle to return to (the
// preview fallback) and every setting it changes (next bundle, app id, default channel, menu flags),
// persists itself so that it survives a restart, and restores all of it when it ends. While it is
// active, automatic updates, the rollback check and statistics stand still.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/bundle/bundle_pointers.h"
#include "LumorelPlugin/menu/preview_menu_actions.h"
#include "LumorelPlugin/preview/preview_records.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"
#include "platform/ui.h"

namespace lumorel {
class Logger;
class OveloUpdater;
}  // namespace lumorel

namespace lumorel::plugin {

class AppReadiness;
class BundleReload;
class DeveloperMenu;
class PluginContext;
class PreviewTransitionLoader;

class PreviewSession {
 public:
  PreviewSession(PluginContext& context, AppReadiness& readiness, BundleReload& reload,
                 PreviewTransitionLoader& loader, DeveloperMenu& menu);
  ~PreviewSession();

  bool allowPreview() const;
  OveloUpdater& engine() { return engine_; }
  Logger& logger() { return logger_; }
  bool sessionEnabled() const;
  PreviewRecords& records() { return records_; }
  PreviewTransitionLoader& loader() { return loader_; }
  // Expires with this object: work queued for later checks it first.
  std::weak_ptr<bool> lifetime() const { return alive_; }

  // ---- the session's life ----
  bool preparePreviewFallback();
  void activatePreviewSession();
  // After the fallback is prepared: the session's app id, payload URL, name and source become the
  // live context (an absent app id keeps the stored one) and the session starts.
  void startWithContext(const std::optional<std::string>& appId, const std::optional<std::string>& payloadUrl,
                        const std::optional<std::string>& name, const std::optional<std::string>& source);
  std::optional<BundleInfo> resolvePreviewFallback(const std::string& reason);
  bool leavePreviewSession();  // background
  void endPreviewSession(bool keepTransition);
  // resetPreview and the menu's "Leave test app" (background): back to the fallback under the
  // transition loader, the session ended, and the transition cleared when the page confirms or after
  // the app-ready time-out, whichever comes first. NoSession when no session is active (or another
  // leave is already under way): nothing changes.
  using LeaveOutcome = PreviewLeaveOutcome;
  LeaveOutcome leaveToFallback();
  void clearPreviewState();
  void restorePrePreviewNextBundle();
  void restorePrePreviewAppId();
  void applyPreviewContext(const Json& entry);
  // After a failed switch: the pointers as captured, and the web view back on their path.
  void restorePointers(const BundlePointers& pointers);
  // The bundle shown now joins the records (a JavaScript `set` while the session is active).
  void recordSwitch(const BundleInfo& bundle);

  // steps 4–9 of setPreview, shared with the menu; the reasons name the caller in the log.
  struct SelectReasons {
    std::string show, fallbackFailed, setFailed, reloadFailed;
  };
  // The failure text, none when the preview is shown.
  std::optional<std::string> applyPreview(const std::string& id, const Json& entry, const SelectReasons& reasons);
  bool selectPreview(const std::string& id);

  // ---- the leaving transition ----
  void clearPreviewTransition();
  void schedulePreviewTransitionClear();
  bool isLeavingForIncomingLink() const;
  void setLeavingForIncomingLink(bool leaving);

  // ---- the alert ----
  void schedulePreviewAlert();
  void dismissPreviewAlert();

  // ---- start-up, in the order load runs them ----
  // Before the app id is known: the session flags and menu settings from the store.
  void restoreAtStartup();
  // After the app id is known: a stored session no longer allowed ends; an allowed one gets its app id.
  void applyConfigurationAtStartup();
  void clearPreviewForNativeBuildChange();
  // A preview deep link that launched the app returns to the fallback before the first page load.
  void checkPreviewLaunchLink(const std::optional<std::string>& launchUrl);
  // A preview deep link that reached the running app.
  void handleOpenUrl(const std::optional<std::string>& url);
  bool leavePreviewForIncomingLink();  // background

 private:
  void disablePreviewByConfig();
  void restoreDefaultChannel();
  void resetMenuToConfiguration();
  void storeOrRemove(const char* key, const std::optional<std::string>& value);
  // A session turns the developer menu on and gives its flags back; the menu re-installs its gesture.
  void setMenuFlags(bool shakeMenuEnabled, bool shakeChannelSelectorEnabled);

  PluginContext& context_;
  OveloUpdater& engine_;
  Platform platform_;
  Logger& logger_;
  AppReadiness& readiness_;
  BundleReload& reload_;

 public:
  BundleReload& pageReload() { return reload_; }

 private:
  PreviewTransitionLoader& loader_;
  PreviewRecords records_;
  DeveloperMenu& menu_;
  std::atomic<bool> alertPending_{false};
  std::atomic<bool> leaving_{false};
  std::optional<AlertId> alertShown_;  // main
  Mutex transitionMutex_;
  WorkItemPtr transitionClear_ LUMOREL_GUARDED_BY(transitionMutex_);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
