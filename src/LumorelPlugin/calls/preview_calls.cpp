/*
 * Answers the page's preview calls in two stages. Configuration, options and local records are
 * checked on the calling thread, where a bad call is rejected at once; applying, leaving or
 * updating a preview then goes through onUserQueue, which saves the call, checks that the session
 * still exists and hands the work a SavedCall to answer through. Starting, listing and deleting
 * have no queued stage. Showing or leaving a preview may reload the page, so there
 * AnswerBeforeReload is set up before the session does its work.
 */
#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/calls/preview_calls.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/calls/saved_call.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/preview/preview_keys.h"
#include "LumorelPlugin/preview/preview_link.h"
#include "LumorelPlugin/preview/preview_session.h"
#include "LumorelPlugin/preview/preview_text.h"
#include "LumorelPlugin/preview/preview_transition_loader.h"
#include "LumorelPlugin/preview/preview_update.h"
#include "LumorelPlugin/readiness/bundle_reload.h"
#include "LumorelPlugin/startup/app_identity.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

namespace {

std::string notAllowed(const std::string& what) {
  return what + " not allowed. Set allowPreview to true in your config to enable it.";
}

// Runs `work` on a user-initiated global queue with the call saved; it answers through the saved call.
template <typename Work>
void onUserQueue(PluginContext& context, PreviewSession& session, const PluginCallPtr& call, Work work) {
  const Platform& platform = context.platform();
  const SavedCall saved(call, platform.host, *platform.dispatcher);
  // Held weakly so that queued work does not prolong the token's life; once the token is gone, the
  // block rejects with UNAVAILABLE and `work`, which may refer to the session, is not run.
  std::weak_ptr<bool> alive = session.lifetime();
  platform.dispatcher->global(QoS::UserInitiated).async([alive, saved, work] {
    if (!alive.lock()) {
      saved.rejectOnMain("Lumorel is no longer loaded", code::kUnavailable);
      return;
    }
    work(saved);
  });
}

// A missing id and an empty one are the same to the callers: both come back as nullopt.
std::optional<std::string> idOption(const PluginCall& call) {
  auto id = call.getString("id");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

}  // namespace

// Each refusal hides the transition loader first, so a rejected start does not leave it showing.
// The fallback is saved and the session started only after the option checks have passed.
void handleStartPreviewSession(PreviewSession& session, const PluginCallPtr& call) {
  Logger& logger = session.logger();
  if (!session.allowPreview()) {
    session.loader().hide("preview-session-not-allowed");
    logger.error("startPreviewSession called without allowPreview");
    return call->reject(notAllowed("startPreviewSession"), std::string(code::kNotAllowed));
  }
  const auto appId = normalizedPreviewText(call->getString("appId"));
  const auto raw = call->getString("payloadUrl");
  const auto url = validatedPayloadUrl(raw);
  // A payloadUrl that is absent, empty or only whitespace counts as not given, so "  " passes,
  // while a non-blank text that fails validation is refused. The missing case is tested first
  // because the search dereferences raw.
  const bool blank = !raw || raw->find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  if (!blank && !url) {
    session.loader().hide("preview-session-invalid-payload");
    logger.error("startPreviewSession called with invalid payloadUrl");
    return call->reject("Invalid preview payloadUrl", std::string(code::kInvalidArgument));
  }
  // The app id names the app's folder: one that could not name a folder is refused like a bad URL.
  if (appId && unsafeAppIdMessage(*appId)) {
    session.loader().hide("preview-session-invalid-app-id");
    logger.error("startPreviewSession called with invalid appId");
    return call->reject("Invalid preview appId", std::string(code::kInvalidArgument));
  }
  // The fallback has to be in place before the session starts, since leaving a preview goes back
  // to it; if it cannot be saved, no session is started.
  if (!session.preparePreviewFallback()) {
    session.loader().hide("preview-session-fallback-failed");
    return call->reject("Could not save current bundle as preview fallback", std::string(code::kStorageFailed));
  }
  session.startWithContext(appId, url, normalizedPreviewText(call->getString("name")),
                           normalizedPreviewText(call->getString("source")));
  call->resolve();
}

void handleListPreviews(PreviewSession& session, const PluginCallPtr& call) {
  if (!session.allowPreview()) return call->reject(notAllowed("listPreviews"), std::string(code::kNotAllowed));
  OveloUpdater& engine = session.engine();
  const std::vector<Json> entries = session.records().entries(session.sessionEnabled());
  Json result = {{"previews", entries}, {"currentBundle", engine.getCurrentBundle().toJSON()}};
  // Only the first entry marked active becomes "current"; with none the key is left out, as is
  // "liveBundle" when there is no fallback bundle.
  for (const Json& entry : entries) {
    if (entry.value("isActive", false)) {
      result["current"] = entry;
      break;
    }
  }
  if (auto live = engine.getPreviewFallbackBundle()) result["liveBundle"] = live->toJSON();
  call->resolve(result);
}

void handleSetPreview(PluginContext& context, PreviewSession& session, const PluginCallPtr& call) {
  if (!session.allowPreview()) return call->reject(notAllowed("setPreview"), std::string(code::kNotAllowed));
  const auto id = idOption(*call);
  if (!id) return call->reject("setPreview called without id", std::string(code::kInvalidArgument));
  auto entry = session.records().find(*id, session.sessionEnabled());
  if (!entry) return call->reject("Preview " + *id + " is not available locally", std::string(code::kNotFound));
  session.loader().show("set-preview");
  // The id and the entry are copied into the work, so it applies the record as it was found here,
  // even if the records change while it waits.
  onUserQueue(context, session, call, [&session, call, id = *id, entry = *entry](const SavedCall& saved) {
    // Created before applyPreview because applying may reload the page, and the call then has to
    // be answered ahead of that reload; answered() tells afterwards whether it was.
    AnswerBeforeReload answerFirst(session.pageReload(), call);
    auto failure = session.applyPreview(
        id, entry, {"set-preview", "set-preview-fallback-failed", "set-preview-failed", "set-preview-reload-failed"});
    // A failure can be reported only while the call is still open; after an early answer, control
    // falls through to the line that releases the call.
    if (failure && !answerFirst.answered()) return saved.rejectOnMain(*failure, code::kPreviewFailed);
    saved.resolveOnMain(Json());  // after an answer given before the reload, this only lets the call go
  });
}

void handleResetPreview(PluginContext& context, PreviewSession& session, const PluginCallPtr& call) {
  // allowPreview is not consulted, so a session can be left even when the configuration does not
  // permit previews. Without a session there is nothing to leave and the call simply succeeds.
  if (!session.sessionEnabled()) return call->resolve();
  onUserQueue(context, session, call, [&session, call](const SavedCall& saved) {
    AnswerBeforeReload answerFirst(session.pageReload(), call);
    if (session.leaveToFallback() == PreviewSession::LeaveOutcome::Failed) {
      return saved.rejectOnMain("Could not leave preview session", code::kPreviewFailed);
    }
    saved.resolveOnMain(Json());
  });
}

void handleDeletePreview(PluginContext& context, PreviewSession& session, const PluginCallPtr& call) {
  if (!session.allowPreview()) return call->reject(notAllowed("deletePreview"), std::string(code::kNotAllowed));
  const auto id = idOption(*call);
  if (!id) return call->reject("deletePreview called without id", std::string(code::kInvalidArgument));
  OveloUpdater& engine = context.engine();
  if (session.sessionEnabled() && *id == engine.getCurrentBundleId()) {
    return call->reject("Cannot delete the active preview", std::string(code::kRefused));
  }
  // The record goes first, and the bundle is considered only if there was one. An unknown id
  // therefore resolves with both flags false instead of being rejected.
  const bool removed = session.records().remove(*id);
  bool deleted = false;
  if (removed) {
    const auto fallback = engine.getPreviewFallbackBundle();
    const BundleInfo next = engine.getNextBundle();
    // These bundles are kept even though the preview record is gone: the fallback, the next bundle
    // unless it is in error, and the builtin one. Deleting a preview whose bundle is the fallback
    // answers removed true and deleted false.
    const bool protectedId = (fallback && fallback->getId() == *id) || (!next.isErrorStatus() && next.getId() == *id) ||
                             *id == BundleInfo::ID_BUILTIN;
    if (!protectedId) deleted = engine.deleteBundle(*id, false);
  }
  call->resolve(Json{{"removed", removed}, {"deleted", deleted}});
}

void handlePreviewUpdate(PluginContext& context, PreviewSession& session, PreviewUpdate& update,
                         const PluginCallPtr& call, bool apply) {
  if (!session.allowPreview()) return call->reject(notAllowed("Preview updates"), std::string(code::kNotAllowed));
  const auto id = idOption(*call);
  if (!id) {
    // Without an id, a session's own payload: a tester's app can bring up the first preview bundle
    // of a session, before any id exists.
    const auto sessionUrl = session.sessionEnabled()
                                ? validatedPayloadUrl(context.platform().defaults->string(kPreviewPayloadUrlKey))
                                : std::nullopt;
    if (!sessionUrl) return call->reject("Preview update called without id", std::string(code::kInvalidArgument));
    return onUserQueue(context, session, call, [&update, url = *sessionUrl, apply, call](const SavedCall& saved) {
      auto result = update.checkOrUpdateSession(url, apply, apply ? call : nullptr);
      if (!result) return saved.rejectOnMain(result.status().message(), code::kPreviewFailed);
      saved.resolveOnMain(*result);
    });
  }
  auto entry = session.records().find(*id, session.sessionEnabled());
  std::optional<std::string> url;
  // The type is tested before get, which throws on a JSON value that is not a string; a payloadUrl
  // of another kind is treated like a missing one.
  if (entry && entry->contains("payloadUrl") && (*entry)["payloadUrl"].is_string()) {
    url = validatedPayloadUrl((*entry)["payloadUrl"].get<std::string>());
  }
  if (!entry || !url) return call->reject("Preview " + *id + " has no payloadUrl to update from", std::string(code::kNotFound));
  onUserQueue(context, session, call, [&update, call, id = *id, entry = *entry, url = *url, apply](const SavedCall& saved) {
    auto result = update.checkOrUpdate(id, entry, url, apply, call);
    if (!result) return saved.rejectOnMain(result.status().message(), code::kPreviewFailed);
    saved.resolveOnMain(*result);
  });
}

}  // namespace lumorel::plugin
