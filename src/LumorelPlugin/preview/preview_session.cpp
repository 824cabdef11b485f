#include "LumorelPlugin/preview/preview_session.h"

#include "LumorelPlugin/menu/developer_menu.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/bundle/reported_version_name.h"
#include "LumorelPlugin/channels/default_channel_persistence.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/preview/preview_keys.h"
#include "LumorelPlugin/preview/preview_link.h"
#include "LumorelPlugin/preview/preview_text.h"
#include "LumorelPlugin/preview/preview_transition_loader.h"
#include "LumorelPlugin/readiness/app_readiness.h"
#include "LumorelPlugin/readiness/bundle_reload.h"
#include "LumorelPlugin/startup/app_identity.h"
#include "LumorelPlugin/startup/plugin_context.h"
#include "platform/host.h"
#include "platform/ui.h"

namespace lumorel::plugin {

namespace {

// The alert waits for the page that was just loaded to settle.
constexpr Millis kPreviewAlertDelay{600};

// Stored and recorded app ids went through the same checks when they were given; one that was
// changed behind the app's back cannot name a folder either.
std::optional<std::string> usableAppId(const std::optional<std::string>& appId) {
  if (!appId || appId->empty() || unsafeAppIdMessage(*appId)) return std::nullopt;
  return appId;
}

}  // namespace

PreviewSession::PreviewSession(PluginContext& context, AppReadiness& readiness, BundleReload& reload,
                               PreviewTransitionLoader& loader, DeveloperMenu& menu)
    : context_(context),
      engine_(context.engine()),
      platform_(context.platform()),
      logger_(context.logger()),
      readiness_(readiness),
      reload_(reload),
      loader_(loader),
      records_(*platform_.defaults, engine_, *platform_.clock),
      menu_(menu) {}

PreviewSession::~PreviewSession() {
  *alive_ = false;
  MutexLock lock(transitionMutex_);
  if (transitionClear_) transitionClear_->cancel();
}

bool PreviewSession::allowPreview() const { return context_.settings().allowPreview; }
bool PreviewSession::sessionEnabled() const { return context_.previewSessionEnabled(); }
bool PreviewSession::isLeavingForIncomingLink() const { return context_.isLeavingPreviewForIncomingLink(); }
void PreviewSession::setLeavingForIncomingLink(bool leaving) { context_.setLeavingPreviewForIncomingLink(leaving); }

// Removing the key for an absent value keeps the text of an earlier preview from showing through.
// Callers synchronise the store themselves, after their last write.
void PreviewSession::storeOrRemove(const char* key, const std::optional<std::string>& value) {
  if (value) {
    platform_.defaults->setString(key, *value);
  } else {
    platform_.defaults->remove(key);
  }
}

bool PreviewSession::preparePreviewFallback() {
  // Inside a session the snapshot is already there. Taking it again when switching from one
  // preview to another would save the first preview as the state to return to.
  if (sessionEnabled()) return true;
  DefaultsStore& defaults = *platform_.defaults;
  const BundleInfo current = engine_.getCurrentBundle();
  // The fallback pointer is saved first; without it there would be no recorded bundle to return
  // to, so a failure ends the preparation here.
  if (!engine_.setPreviewFallbackBundle(current.getId())) {
    logger_.error("Could not save current bundle as preview fallback");
    return false;
  }
  const BundleInfo next = engine_.getBundleInfo(defaults.string(std::string(OveloUpdater::NEXT_VERSION)));
  // A next bundle in error or deleted is not worth returning to. Its key is removed, and
  // restorePrePreviewNextBundle() then clears the engine's next entry instead.
  storeOrRemove(kPreviewPreviousNextBundleKey,
                next.isErrorStatus() || next.isDeleted() ? std::nullopt : std::optional(next.getId()));

  // The persisted channel is preferred; the engine's setting serves only while there is no
  // persistence object. An empty name counts as no channel.
  DefaultChannelPersistence* channels = context_.defaultChannelPersistence();
  std::optional<std::string> channel;
  if (channels) {
    channel = channels->readPersistedDefaultChannel();
  } else if (std::string engineChannel = engine_.settings().defaultChannel; !engineChannel.empty()) {
    channel = engineChannel;
  }
  if (channel && channel->empty()) channel.reset();
  if (channels && !channels->writePreviewSnapshot(channel)) {
    logger_.error("Could not durably save the default channel preview snapshot");
    return false;
  }
  defaults.setString(kPreviewPreviousAppIdKey, engine_.settings().appId);
  storeOrRemove(kPreviewPreviousDefaultChannelKey, channel);
  // With no channel the key above is removed, so this flag is what records that there was none to
  // save.
  defaults.setBool(kPreviewPreviousDefaultChannelWasSetKey, channel.has_value());
  defaults.setBool(kPreviewPreviousShakeMenuKey, menu_.shakeMenuEnabled());
  defaults.setBool(kPreviewPreviousShakeChannelSelectorKey, menu_.shakeChannelSelectorEnabled());
  defaults.synchronize();
  logger_.info("Preview session started with fallback bundle: " + current.toString());
  return true;
}

void PreviewSession::activatePreviewSession() {
  // This comes before the marks are set: outside a session it switches the engine's preview mark
  // off, and setPreviewSession(true) below switches it on again. It also cancels a timer left from
  // leaving an earlier preview.
  clearPreviewTransition();
  loader_.hide("preview-session-started");
  context_.setPreviewSessionEnabled(true);
  alertPending_.store(true);
  engine_.setPreviewSession(true);
  // The shake menu is switched on whatever the configuration says, while the channel selector
  // keeps its present value. The values to return to were saved by preparePreviewFallback().
  setMenuFlags(true, menu_.shakeChannelSelectorEnabled());
  platform_.defaults->setBool(kPreviewSessionKey, true);
  platform_.defaults->setBool(kPreviewSessionAlertPendingKey, true);
  platform_.defaults->synchronize();
}

// preparePreviewFallback() has to run before this, because it saves the engine's app id, which is
// replaced here. Without a given app id the engine keeps the one it has, whereas a missing payload
// URL, name or source removes its key.
void PreviewSession::startWithContext(const std::optional<std::string>& appId,
                                      const std::optional<std::string>& payloadUrl,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& source) {
  DefaultsStore& defaults = *platform_.defaults;
  if (appId) {
    engine_.setAppId(*appId);
    defaults.setString(kPreviewAppIdKey, *appId);
    logger_.info("Preview session using appId: " + *appId);
  }
  storeOrRemove(kPreviewPayloadUrlKey, payloadUrl);
  // The log says only that there is a payload URL, not which one.
  if (payloadUrl) logger_.info("Preview session using payload URL");
  storeOrRemove(kPreviewNameKey, name);
  storeOrRemove(kPreviewSourceKey, source);
  defaults.synchronize();
  activatePreviewSession();
}

// Picks the bundle to return to: the saved fallback if it is not in error and still exists, else
// the builtin one. The builtin bundle needs no existence check. Nothing is returned only when the
// builtin bundle is itself in error, and callers then cannot switch.
std::optional<BundleInfo> PreviewSession::resolvePreviewFallback(const std::string& reason) {
  const std::optional<BundleInfo> fb = engine_.getPreviewFallbackBundle();
  if (fb && !fb->isErrorStatus() && (fb->isBuiltin() || engine_.bundleExists(fb->getId()))) return fb;
  const std::string ending = ". Falling back to builtin bundle.";
  if (fb && fb->isErrorStatus()) {
    logger_.warn("Preview fallback bundle is in error state for " + reason + ending);
  } else if (fb) {
    logger_.warn("Preview fallback bundle is not installable for " + reason + ending);
  } else {
    logger_.warn("No preview fallback bundle available for " + reason + ending);
  }
  const BundleInfo builtin = engine_.getBundleInfo(std::string(BundleInfo::ID_BUILTIN));
  if (!builtin.isErrorStatus()) return builtin;
  logger_.error("Builtin bundle is not available to leave preview for " + reason);
  return std::nullopt;
}

bool PreviewSession::leavePreviewSession() {
  // The switch has to be followed by a reload, so without a web view nothing is touched.
  if (!platform_.host || !platform_.host->webView()) return false;
  const std::optional<BundleInfo> fb = resolvePreviewFallback("leave preview");
  if (!fb) return false;
  // Both the pointers and the version name are taken before the switch. The pointers allow a way
  // back, and afterwards the current bundle would be the fallback and no longer the preview named
  // in the statistics.
  const BundlePointers pointers = engine_.captureBundlePointers();
  const std::string previous = reportedVersionName(engine_.getCurrentBundle());
  logger_.info("Resetting to preview fallback bundle: " + fb->toString());
  if (engine_.trySetCurrentBundle(*fb) && readiness_.reload()) {
    // Dropped by the statistics queue while the engine still counts as previewing.
    engine_.sendResetStats(previous);
    context_.notify("set", Json{{"bundle", fb->toJSON()}}, true);
    return true;
  }
  // Reached when either the switch or the reload failed. The pointers go back first, so that the
  // path applied next is that of the preview again.
  engine_.restoreBundlePointers(pointers);
  reload_.reapplyCurrentPath();
  return false;
}

PreviewSession::LeaveOutcome PreviewSession::leaveToFallback() {
  bool idle = false;
  if (!sessionEnabled() || !leaving_.compare_exchange_strong(idle, true)) return LeaveOutcome::NoSession;
  LeaveOutcome outcome = LeaveOutcome::Failed;
  loader_.show("leave-preview-session");
  if (sessionEnabled() && leavePreviewSession()) {
    endPreviewSession(true);
    // The restored page may never call notifyAppReady: automatic updates, statistics and the
    // rollback check must not stay off for the rest of the run.
    schedulePreviewTransitionClear();
    outcome = LeaveOutcome::Left;
  } else {
    loader_.hide("leave-preview-session-failed");
  }
  leaving_.store(false);
  return outcome;
}

void PreviewSession::restoreDefaultChannel() {
  DefaultChannelPersistence* channels = context_.defaultChannelPersistence();
  // Without the persistence yet (early in load), its own start-up step restores a pending snapshot.
  if (channels && !channels->restoreDefaultChannelFromPreviewSnapshot()) {
    logger_.warn("Default channel preview restore will retry on next launch");
  }
}

void PreviewSession::endPreviewSession(bool keepTransition) {
  DefaultsStore& defaults = *platform_.defaults;
  // The saved flags are read now because clearPreviewState() below deletes their keys; a missing
  // one falls back to the configuration.
  const bool shake = defaults.boolean(kPreviewPreviousShakeMenuKey).value_or(context_.settings().shakeMenu);
  const bool selector =
      defaults.boolean(kPreviewPreviousShakeChannelSelectorKey).value_or(context_.settings().allowShakeChannelSelector);
  // The three restore steps also read saved state, so they have to run before clearPreviewState().
  restorePrePreviewNextBundle();
  restorePrePreviewAppId();
  restoreDefaultChannel();
  context_.setPreviewSessionEnabled(false);
  alertPending_.store(false);
  // A "Preview started" still on screen would tell of a session that is over.
  dismissPreviewAlert();
  // With keepTransition the engine stays marked as previewing although the context is not, until
  // clearPreviewTransition() runs. Otherwise the mark goes now; that call drops it only because
  // the context flag was cleared above.
  if (keepTransition) {
    engine_.setPreviewSession(true);
  } else {
    clearPreviewTransition();
  }
  setMenuFlags(shake, selector);
  clearPreviewState();
  logger_.info("Preview session ended");
}

void PreviewSession::clearPreviewState() {
  DefaultChannelPersistence* channels = context_.defaultChannelPersistence();
  // A snapshot still pending means the channel could not be restored yet.
  const bool pending = channels && channels->hasPendingPreviewSnapshot();
  DefaultsStore& defaults = *platform_.defaults;
  // The session marker goes first: a process killed in between then starts outside the session
  // (a stale fallback pointer only keeps that bundle from being deleted), never inside a session
  // that has lost the bundle it returns to.
  defaults.remove(kPreviewSessionKey);
  defaults.synchronize();
  engine_.setPreviewFallbackBundle(std::nullopt);
  for (const char* key : {kPreviewPreviousShakeMenuKey, kPreviewPreviousShakeChannelSelectorKey,
                          kPreviewPreviousNextBundleKey, kPreviewPreviousAppIdKey}) {
    defaults.remove(key);
  }
  // The saved channel stays in the store while its restore is pending, so that a later launch can
  // still use it. The preview records are not touched here either: they outlast the session.
  if (!pending) {
    defaults.remove(kPreviewPreviousDefaultChannelKey);
    defaults.remove(kPreviewPreviousDefaultChannelWasSetKey);
  }
  for (const char* key : {kPreviewAppIdKey, kPreviewPayloadUrlKey, kPreviewNameKey, kPreviewSourceKey,
                          kPreviewSessionAlertPendingKey}) {
    defaults.remove(key);
  }
  defaults.synchronize();
}

void PreviewSession::restorePrePreviewNextBundle() {
  const auto prev = platform_.defaults->string(kPreviewPreviousNextBundleKey);
  // A missing saved id and one the engine refuses end the same way: the next entry is removed, so
  // a bundle queued during the preview does not stay queued after it.
  if (prev && !prev->empty()) {
    if (engine_.setNextBundle(*prev)) return;
    logger_.warn("Could not restore pre-preview next bundle: " + *prev);
  }
  platform_.defaults->remove(std::string(OveloUpdater::NEXT_VERSION));
  platform_.defaults->synchronize();
}

void PreviewSession::restorePrePreviewAppId() {
  const auto appId = platform_.defaults->string(kPreviewPreviousAppIdKey);
  // Without a saved id the engine keeps the one it has.
  if (!appId || appId->empty()) return;
  engine_.setAppId(*appId);
  logger_.info("Restored appId after preview: " + *appId);
}

// Replaces the whole context of the previous preview with that of the entry. Fields the entry
// lacks are removed, so two previews do not mix.
void PreviewSession::applyPreviewContext(const Json& entry) {
  auto text = [&entry](const char* key) -> std::optional<std::string> {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return normalizedPreviewText(it->get<std::string>());
  };
  DefaultsStore& defaults = *platform_.defaults;
  if (auto appId = usableAppId(text("appId"))) {
    engine_.setAppId(*appId);
    defaults.setString(kPreviewAppIdKey, *appId);
  } else {
    // A preview recorded without a usable app id runs under the id from before the session, not
    // under that of the preview shown last.
    restorePrePreviewAppId();
    defaults.remove(kPreviewAppIdKey);
  }
  storeOrRemove(kPreviewPayloadUrlKey, text("payloadUrl"));
  storeOrRemove(kPreviewNameKey, text("name"));
  storeOrRemove(kPreviewSourceKey, text("source"));
  defaults.synchronize();
}

void PreviewSession::restorePointers(const BundlePointers& pointers) {
  engine_.restoreBundlePointers(pointers);
  reload_.reapplyCurrentPath();
}

void PreviewSession::recordSwitch(const BundleInfo& bundle) { records_.upsert(bundle, std::nullopt, sessionEnabled()); }

// Returns nothing on success and the error text on failure, which is why selectPreview() negates
// the result. Each failure hides the loader with its own reason.
std::optional<std::string> PreviewSession::applyPreview(const std::string& id, const Json& entry,
                                                        const SelectReasons& reasons) {
  if (!preparePreviewFallback()) {
    loader_.hide(reasons.fallbackFailed);
    return "Could not save current bundle as preview fallback";
  }
  // The switch to the preview is already part of the session: statistics stand still from here,
  // or the switch itself would be reported for a bundle the update service never chose.
  const bool wasMarked = engine_.settings().previewSession;
  engine_.setPreviewSession(true);
  if (!engine_.set(id)) {
    // The mark is taken back only if this call set it. When switching between two previews it was
    // on before, and the running session still needs it after a failed switch.
    if (!wasMarked) engine_.setPreviewSession(false);
    loader_.hide(reasons.setFailed);
    return "Preview " + id + " cannot be applied";
  }
  const BundleInfo info = engine_.getBundleInfo(id);
  // The order matters: the context is written to the store first, because upsert() copies it from
  // there into the record. The other way round, the record would get the previous preview's name
  // and payload URL.
  applyPreviewContext(entry);
  activatePreviewSession();
  records_.upsert(info, std::nullopt, true);
  if (!readiness_.reload()) {
    loader_.hide(reasons.reloadFailed);
    return "Reload failed after setting preview " + id;
  }
  context_.notify("set", Json{{"bundle", info.toJSON()}}, true);
  // The alert is scheduled only after a successful reload, so it appears over the page of the
  // preview.
  schedulePreviewAlert();
  return std::nullopt;
}

bool PreviewSession::selectPreview(const std::string& id) {
  if (!allowPreview()) return false;
  auto entry = records_.find(id, sessionEnabled());
  // Nothing is found for an unknown id or a bundle that is no longer usable. The loader is not up
  // yet, so there is nothing to hide.
  if (!entry) return false;
  loader_.show("set-preview-menu");
  return !applyPreview(id, *entry,
                       {"set-preview-menu", "set-preview-menu-fallback-failed", "set-preview-menu-failed",
                        "set-preview-menu-reload-failed"});
}

void PreviewSession::clearPreviewTransition() {
  {
    // The lock covers the timer alone and is released before the context and the engine are
    // called.
    MutexLock lock(transitionMutex_);
    if (transitionClear_) transitionClear_->cancel();
    transitionClear_.reset();
  }
  setLeavingForIncomingLink(false);
  // During a session the engine's mark belongs to the session and stays on, so a timer firing late
  // does not switch it off.
  if (!sessionEnabled()) engine_.setPreviewSession(false);
}

void PreviewSession::schedulePreviewTransitionClear() {
  std::weak_ptr<bool> alive = alive_;
  MutexLock lock(transitionMutex_);
  // One timer runs at a time: a new transition cancels the older one and starts the full wait
  // again.
  if (transitionClear_) transitionClear_->cancel();
  // The fallback page gets the app-ready timeout, in milliseconds, to come up before the
  // transition is declared over and new links are accepted again.
  transitionClear_ = platform_.dispatcher->main().asyncAfter(Millis(context_.settings().appReadyTimeout),
                                                             [this, alive] {
                                                               if (alive.lock()) clearPreviewTransition();
                                                             });
}

void PreviewSession::schedulePreviewAlert() {
  if (!sessionEnabled() || !alertPending_.exchange(false)) return;
  // The stored mark stays until the alert is on screen: an app killed during the delay shows it at
  // its next start.
  std::weak_ptr<bool> alive = alive_;
  platform_.dispatcher->main().asyncAfter(kPreviewAlertDelay, [this, alive] {
    if (!alive.lock() || !sessionEnabled()) return;
    Host* host = platform_.host;
    if (!host || host->ui().isAlertPresented()) {
      // Another alert is up: the next reload shows this one.
      alertPending_.store(true);
      return;
    }
    platform_.defaults->setBool(kPreviewSessionAlertPendingKey, false);
    platform_.defaults->synchronize();
    Alert alert;
    alert.title = "Preview started";
    alert.message = menu_.gesture() == "threeFingerPinch" ? "Three-finger pinch to open menu."
                                                                 : "Shake to open menu.";
    alert.actions.push_back(AlertAction{"Got it", AlertActionStyle::Default, nullptr});
    alertShown_ = host->ui().presentAlert(std::move(alert));
  });
}

void PreviewSession::dismissPreviewAlert() {
  std::weak_ptr<bool> alive = alive_;
  // The alert handle is set on the main queue, so it is read and reset there too.
  platform_.dispatcher->onMain([this, alive] {
    if (!alive.lock() || !alertShown_) return;
    if (Host* host = platform_.host) host->ui().dismissAlert(*alertShown_);
    alertShown_.reset();
  });
}

void PreviewSession::restoreAtStartup() {
  DefaultsStore& defaults = *platform_.defaults;
  const bool stored = defaults.boolean(kPreviewSessionKey).value_or(false);
  // A stored session counts only while previews are allowed. If they are not, the marker stays in
  // the store, where applyConfigurationAtStartup() finds it and cleans up.
  const bool active = stored && allowPreview();
  context_.setPreviewSessionEnabled(active);
  engine_.setPreviewSession(active);
  if (!active) return;
  // With no stored flag the alert counts as still to be shown.
  alertPending_.store(defaults.boolean(kPreviewSessionAlertPendingKey).value_or(true));
  setMenuFlags(true, defaults.boolean(kPreviewPreviousShakeChannelSelectorKey)
                         .value_or(context_.settings().allowShakeChannelSelector));
}

void PreviewSession::applyConfigurationAtStartup() {
  DefaultsStore& defaults = *platform_.defaults;
  const bool stored = defaults.boolean(kPreviewSessionKey).value_or(false);
  // After the clean-up the session flag is off, so the next check returns and the app id restored
  // by it is not replaced.
  if (stored && !allowPreview()) disablePreviewByConfig();
  if (!sessionEnabled()) return;
  if (auto appId = usableAppId(defaults.string(kPreviewAppIdKey))) {
    engine_.setAppId(*appId);
    logger_.info("Using preview appId " + *appId);
  }
}

void PreviewSession::resetMenuToConfiguration() {
  setMenuFlags(context_.settings().shakeMenu, context_.settings().allowShakeChannelSelector);
}

void PreviewSession::setMenuFlags(bool shakeMenuEnabled, bool shakeChannelSelectorEnabled) {
  menu_.setShakeMenuEnabled(shakeMenuEnabled);
  menu_.setShakeChannelSelectorEnabled(shakeChannelSelectorEnabled);
  // The gesture is reinstalled once, after both flags have their new values.
  menu_.reinstallGesture();
}

// The startup way out of a session that the settings no longer allow. Only the current bundle is
// switched, with no reload, and the rest is undone even if no fallback could be found. As in
// endPreviewSession(), the restore steps come before clearPreviewState() deletes what they read.
void PreviewSession::disablePreviewByConfig() {
  logger_.info("Preview session disabled by config; restoring preview fallback");
  if (auto fb = resolvePreviewFallback("preview disabled")) {
    engine_.trySetCurrentBundle(*fb);
  } else {
    logger_.warn("Could not restore preview fallback while disabling preview");
  }
  restorePrePreviewNextBundle();
  restorePrePreviewAppId();
  restoreDefaultChannel();
  context_.setPreviewSessionEnabled(false);
  alertPending_.store(false);
  setLeavingForIncomingLink(false);
  engine_.setPreviewSession(false);
  loader_.hide("preview-session-disabled");
  resetMenuToConfiguration();
  clearPreviewState();
}

void PreviewSession::clearPreviewForNativeBuildChange() {
  // Any one trace is enough to go on: a running session, a fallback pointer or a stored record.
  // With none of them there is nothing to clear.
  if (!sessionEnabled() && !engine_.getPreviewFallbackBundle() && records_.load().empty()) return;
  logger_.info("Native build changed; clearing preview session state");
  context_.setPreviewSessionEnabled(false);
  alertPending_.store(false);
  setLeavingForIncomingLink(false);
  engine_.setPreviewSession(false);
  resetMenuToConfiguration();
  restorePrePreviewAppId();
  restoreDefaultChannel();
  DefaultsStore& defaults = *platform_.defaults;
  engine_.setPreviewFallbackBundle(std::nullopt);
  // The next bundle saved before the preview is not restored here, unlike when a session ends: the
  // entry is simply dropped.
  defaults.remove(std::string(OveloUpdater::NEXT_VERSION));
  defaults.synchronize();
  clearPreviewState();
  // clearPreviewState() keeps the records, so they are removed separately.
  defaults.remove(kPreviewSessionsKey);
  defaults.synchronize();
}

// Handles a preview link that launched the app. The first page has not loaded yet, so making the
// fallback the current bundle is enough and no reload is needed. If that fails, the session goes
// on and the leaving flag is cleared for later links.
void PreviewSession::checkPreviewLaunchLink(const std::optional<std::string>& launchUrl) {
  if (!sessionEnabled() || isLeavingForIncomingLink()) return;
  if (!launchUrl || !isPreviewDeepLink(*launchUrl)) return;
  setLeavingForIncomingLink(true);
  loader_.show("preview-launch-deeplink");
  logger_.info(
      "Preview deeplink launch detected while preview session is active; restoring fallback before initial load");
  const std::optional<BundleInfo> fb = resolvePreviewFallback("preview deeplink launch");
  if (fb && engine_.trySetCurrentBundle(*fb)) {
    // Ending without a kept transition also clears the leaving flag, through
    // clearPreviewTransition().
    endPreviewSession(false);
    return;
  }
  if (fb) logger_.error("Could not stage preview fallback bundle");
  logger_.error("Could not leave preview session before initial preview deeplink routing");
  setLeavingForIncomingLink(false);
  loader_.hide("preview-launch-deeplink-failed");
}

void PreviewSession::handleOpenUrl(const std::optional<std::string>& url) {
  if (!sessionEnabled() || isLeavingForIncomingLink() || !url || !isPreviewDeepLink(*url)) return;
  // The flag is set before the work is queued, so a second link arriving meanwhile is ignored
  // instead of starting another switch.
  setLeavingForIncomingLink(true);
  loader_.show("incoming-preview-deeplink");
  logger_.info("Preview deeplink received while preview session is active; restoring fallback before routing");
  std::weak_ptr<bool> alive = alive_;
  // Leaving reloads the page and needs the outcome before it can go on, so it runs on a background
  // queue.
  platform_.dispatcher->global(QoS::UserInitiated).async([this, alive] {
    if (!alive.lock() || leavePreviewForIncomingLink()) return;
    logger_.error("Could not leave preview session before routing incoming preview deeplink");
    setLeavingForIncomingLink(false);
    loader_.hide("incoming-preview-deeplink-failed");
  });
}

bool PreviewSession::leavePreviewForIncomingLink() {
  loader_.show("incoming-preview-deeplink");
  std::string reason = "incoming-preview-deeplink-failed";
  if (const std::optional<BundleInfo> fb = resolvePreviewFallback("incoming preview deeplink")) {
    const BundlePointers pointers = engine_.captureBundlePointers();
    if (!engine_.trySetCurrentBundle(*fb)) {
      logger_.error("Could not stage preview fallback bundle");
    } else if (readiness_.reload()) {
      // The session ends only after the reload succeeded, while a failure can still go back to the
      // preview. The engine's preview mark is kept for now, and the timer started next takes it
      // away.
      endPreviewSession(true);
      schedulePreviewTransitionClear();
      return true;
    } else {
      // The bundle was switched but the page did not reload, so pointers and path return to the
      // preview. When the switch itself failed there is nothing to put back.
      engine_.restoreBundlePointers(pointers);
      reload_.reapplyCurrentPath();
      reason = "incoming-preview-deeplink-reload-failed";
    }
  }
  // Both failures and a missing fallback end here. The session is still on, so this clears the
  // leaving flag but keeps the engine's preview mark.
  clearPreviewTransition();
  loader_.hide(reason);
  return false;
}

}  // namespace lumorel::plugin
