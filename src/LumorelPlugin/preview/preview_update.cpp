#include "LumorelPlugin/preview/preview_update.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/bundle/reported_version_name.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/preview/preview_keys.h"
#include "LumorelPlugin/preview/preview_link.h"
#include "LumorelPlugin/preview/preview_session.h"
#include "LumorelPlugin/preview/preview_transition_loader.h"
#include "LumorelPlugin/readiness/app_readiness.h"
#include "LumorelPlugin/readiness/bundle_reload.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

namespace {

// An empty manifest counts as none, so it needs a URL beside it.
bool hasDownloadInformation(const PreviewPayload& payload) {
  return payload.url || (payload.manifest && !payload.manifest->empty());
}

}  // namespace

PreviewUpdate::PreviewUpdate(PluginContext& context, PreviewSession& session, AppReadiness& readiness)
    : context_(context),
      engine_(context.engine()),
      logger_(context.logger()),
      session_(session),
      readiness_(readiness) {}

StatusOr<PreviewPayload> PreviewUpdate::fetch(const std::string& url) {
  HttpClient* http = context_.platform().http;
  if (!http) return failedPreconditionError("Preview payload request failed: no HTTP client");
  return fetchPreviewPayload(*http, url);
}

StatusOr<PreviewPayload> PreviewUpdate::fetchVersioned(const std::string& url) {
  auto payload = fetch(url);
  if (payload && payload->version.value_or("").empty()) return dataLossError("Preview payload is missing a version");
  return payload;
}

StatusOr<Json> PreviewUpdate::updateFailed(const std::string& description) {
  const std::string message = "Could not update preview: " + description;
  logger_.error(message);
  return internalError(message);
}

StatusOr<BundleInfo> PreviewUpdate::download(const PreviewPayload& payload, const std::string& version) {
  if (!hasDownloadInformation(payload)) return dataLossError("Preview payload is missing download information");
  context_.waitForCleanupIfNeeded();
  const std::string sessionKey = payload.sessionKey.value_or("");
  try {
    // A manifest-only payload has no archive to fall back to: without a key its manifest is taken, with
    // one only when its signature binds it.
    OveloUpdater::ReleaseDownload release{payload.url.value_or(""), version, sessionKey,
                                          payload.checksum.value_or(""), payload.manifest, payload.manifestSignature};
    release.statement = payload.statement;
    release.statementSignature = payload.statementSignature;
    release.onDeviceChannel = false;
    return engine_.downloadRelease(release);
  } catch (const std::exception& e) {
    return internalError(e.what());
  }
}

StatusOr<Json> PreviewUpdate::checkOrUpdate(const std::string& id, const Json& entry, const std::string& payloadUrl,
                                            bool apply, const PluginCallPtr& call) {
  auto fail = [this](const std::string& description) { return updateFailed(description); };
  auto payload = fetchVersioned(payloadUrl);
  if (!payload) return fail(payload.status().message());
  const std::string latest = *payload->version;
  const BundleInfo current = engine_.getBundleInfo(id);
  const bool upToDate = reportedVersionName(current) == latest;
  if (upToDate || !apply) {
    return Json{{"preview", entry}, {"latestVersion", latest}, {"upToDate", upToDate}, {"updated", false},
                {"bundle", current.toJSON()}};
  }
  if (session_.sessionEnabled() && engine_.getCurrentBundleId() == id) {
    auto switched = switchToFresh(*payload, latest, id, call);
    if (!switched) return fail(switched.status().message());
    return switched;
  }
  auto fresh = download(*payload, latest);
  if (!fresh) return fail(fresh.status().message());
  const Json newEntry = session_.records().upsert(*fresh, id, session_.sessionEnabled());
  return Json{{"preview", newEntry}, {"latestVersion", latest}, {"upToDate", false}, {"updated", true},
              {"bundle", fresh->toJSON()}};
}

std::optional<std::string> PreviewUpdate::shownPreviewId() const {
  // Only a recorded preview hands its record on; the normal bundle has none to give.
  const std::string current = engine_.getCurrentBundleId();
  if (session_.records().load().contains(current)) return current;
  return std::nullopt;
}

StatusOr<Json> PreviewUpdate::switchToFresh(const PreviewPayload& payload, const std::string& latest,
                                            const std::optional<std::string>& previousId, const PluginCallPtr& call) {
  auto fresh = download(payload, latest);
  if (!fresh) return fresh.status();
  if (!engine_.set(fresh->getId())) return failedPreconditionError("Downloaded preview bundle cannot be applied");
  Json entry = session_.records().upsert(*fresh, previousId, session_.sessionEnabled());
  const Json result{{"preview", entry}, {"latestVersion", latest}, {"upToDate", false}, {"updated", true},
                    {"bundle", fresh->toJSON()}};
  // The page that asked is about to be replaced: it gets its answer first, or never.
  std::optional<AnswerBeforeReload> answerFirst;
  if (call) answerFirst.emplace(readiness_.pageReload(), call, result);
  if (!readiness_.reload() && !(answerFirst && answerFirst->answered()))
    return internalError("Reload failed after updating preview");
  context_.notify("set", Json{{"bundle", fresh->toJSON()}}, true);
  session_.schedulePreviewAlert();
  return result;
}

StatusOr<Json> PreviewUpdate::checkOrUpdateSession(const std::string& payloadUrl, bool apply, const PluginCallPtr& call) {
  auto fail = [this](const std::string& description) { return updateFailed(description); };
  auto payload = fetchVersioned(payloadUrl);
  if (!payload) return fail(payload.status().message());
  const std::string latest = *payload->version;
  const BundleInfo current = engine_.getCurrentBundle();
  const bool upToDate = reportedVersionName(current) == latest;
  if (upToDate || !apply) {
    Json result = {{"latestVersion", latest}, {"upToDate", upToDate}, {"updated", false}, {"bundle", current.toJSON()}};
    if (auto entry = session_.records().find(current.getId(), session_.sessionEnabled())) result["preview"] = *entry;
    return result;
  }
  auto switched = switchToFresh(*payload, latest, shownPreviewId(), call);
  if (!switched) return fail(switched.status().message());
  return switched;
}

bool PreviewUpdate::refreshFromPayload(const std::string& url) {
  auto fail = [this](const std::string& description) {
    logger_.error("Could not refresh preview session: " + description);
    return false;
  };
  auto payload = fetchVersioned(url);
  if (!payload) return fail(payload.status().message());
  const std::string latest = *payload->version;
  if (!hasDownloadInformation(*payload)) return fail("Preview payload is missing download information");
  const BundleInfo current = engine_.getCurrentBundle();
  if (reportedVersionName(current) == latest) {
    logger_.info("Preview payload unchanged, reloading current bundle");
    return readiness_.reload();
  }
  auto switched = switchToFresh(*payload, latest, shownPreviewId());
  return switched ? true : fail(switched.status().message());
}

bool PreviewUpdate::servedByUpdateService(const std::string& url) const {
  const EngineSettings fields = engine_.settings();
  for (const std::string& endpoint : {context_.updateUrl(), fields.channelUrl, fields.statsUrl}) {
    if (!endpoint.empty() && sameOrigin(url, endpoint)) return true;
  }
  return false;
}

bool PreviewUpdate::openPreviewLink(const std::string& payloadUrl, const std::optional<std::string>& name) {
  // The cover is shown and hidden from the main queue, in order: the session's start hides it from
  // there, and a hide asked for from here could otherwise run before the show it is meant to undo.
  std::weak_ptr<bool> alive = session_.lifetime();
  auto cover = [this, alive](bool show, std::string reason) {
    context_.platform().dispatcher->main().async([this, alive, show, reason] {
      if (!alive.lock()) return;
      if (show) {
        session_.loader().show(reason);
      } else {
        session_.loader().hide(reason);
      }
    });
  };
  auto fail = [this, &cover](const std::string& description) {
    logger_.error("Could not open preview link: " + description);
    cover(false, "preview-link-failed");
    return false;
  };
  if (!session_.allowPreview()) {
    logger_.info("Preview link ignored because allowPreview is off");
    return false;
  }
  if (!servedByUpdateService(payloadUrl)) return fail("the payload URL is not served by the update service");
  logger_.info("Preview link received; opening its payload");
  auto payload = fetchVersioned(payloadUrl);
  if (!payload) return fail(payload.status().message());
  const std::string latest = *payload->version;
  if (!hasDownloadInformation(*payload)) return fail("Preview payload is missing download information");

  // The shown preview's record moves to the fresh bundle only when it came from this same payload.
  std::optional<std::string> previous = shownPreviewId();
  if (previous) {
    auto entry = session_.records().find(*previous, session_.sessionEnabled());
    if (!entry || entry->value("payloadUrl", std::string()) != payloadUrl) previous.reset();
  }
  if (previous && reportedVersionName(engine_.getCurrentBundle()) == latest) {
    logger_.info("Preview link names the preview already shown");
    return true;
  }
  const bool started = !session_.sessionEnabled();
  if (!session_.preparePreviewFallback()) return fail("Could not save current bundle as preview fallback");
  Json context = {{"payloadUrl", payloadUrl}, {"source", "link"}};
  if (name) context["name"] = *name;
  session_.applyPreviewContext(context);
  session_.activatePreviewSession();
  cover(true, "preview-link");

  const BundlePointers pointers = engine_.captureBundlePointers();
  auto switched = switchToFresh(*payload, latest, previous);
  if (switched) return true;  // the cover goes when the page confirms (or after the app-ready time-out)
  session_.restorePointers(pointers);
  if (started) session_.endPreviewSession(false);
  return fail(switched.status().message());
}

bool PreviewUpdate::refreshPreviewSession() {
  session_.loader().show("reload-preview-session");
  const auto url = validatedPayloadUrl(context_.platform().defaults->string(kPreviewPayloadUrlKey));
  // Without a valid stored URL a plain reload is the whole refresh; a failed payload refresh does
  // not fall back to one.
  if (url ? refreshFromPayload(*url) : readiness_.reload()) return true;
  // Only failure hides the cover here. After success it stays up until another caller hides it or
  // its timeout runs out.
  session_.loader().hide("reload-preview-session-failed");
  return false;
}

}  // namespace lumorel::plugin
