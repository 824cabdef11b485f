#include "LumorelPlugin/preview/preview_update.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/bundle/reported_version_name.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/preview/preview_keys.h"
#include "LumorelPlugin/preview/preview_link.h"
#include "LumorelPlugin/preview/preview_session.h"
#include "LumorelPlugin/preview/preview_transition_loader.h"
#include "LumorelPlugin/readiness/app_readiness.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

namespace {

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
  if (!http) return Status::failure("Preview payload request failed: no HTTP client");
  return fetchPreviewPayload(*http, url);
}

StatusOr<BundleInfo> PreviewUpdate::download(const PreviewPayload& payload, const std::string& version) {
  if (!hasDownloadInformation(payload)) return Status::failure("Preview payload is missing download information");
  context_.waitForCleanupIfNeeded();
  const std::string sessionKey = payload.sessionKey.value_or("");
  try {
    // A manifest-only payload has no archive to fall back to: without a key its manifest is taken, with
    // one only when its signature binds it.
    return engine_.downloadRelease({payload.url.value_or(""), version, sessionKey, payload.checksum.value_or(""), payload.manifest,
                                    payload.manifestSignature});
  } catch (const std::exception& e) {
    return Status::failure(e.what());
  }
}

StatusOr<Json> PreviewUpdate::checkOrUpdate(const std::string& id, const Json& entry, const std::string& payloadUrl,
                                            bool apply) {
  auto fail = [this](const std::string& description) -> StatusOr<Json> {
    const std::string message = "Could not update preview: " + description;
    logger_.error(message);
    return Status::failure(message);
  };
  auto payload = fetch(payloadUrl);
  if (!payload) return fail(payload.status().message());
  const std::string latest = payload->version.value_or("");
  if (latest.empty()) return fail("Preview payload is missing a version");
  const BundleInfo current = engine_.getBundleInfo(id);
  const bool upToDate = reportedVersionName(current) == latest;
  if (upToDate || !apply) {
    return Json{{"preview", entry}, {"latestVersion", latest}, {"upToDate", upToDate}, {"updated", false},
                {"bundle", current.toJSON()}};
  }
  auto fresh = download(*payload, latest);
  if (!fresh) return fail(fresh.status().message());
  Json newEntry;
  if (!session_.sessionEnabled() || engine_.getCurrentBundleId() != id) {
    newEntry = session_.records().upsert(*fresh, id, session_.sessionEnabled());
  } else {
    if (!engine_.set(fresh->getId())) return fail("Downloaded preview bundle cannot be applied");
    newEntry = session_.records().upsert(*fresh, id, true);
    if (!readiness_.reload()) return fail("Reload failed after updating preview");
    context_.notify("set", Json{{"bundle", fresh->toJSON()}}, true);
    session_.schedulePreviewAlert();
  }
  return Json{{"preview", newEntry}, {"latestVersion", latest}, {"upToDate", false}, {"updated", true},
              {"bundle", fresh->toJSON()}};
}

bool PreviewUpdate::refreshFromPayload(const std::string& url) {
  auto fail = [this](const std::string& description) {
    logger_.error("Could not refresh preview session: " + description);
    return false;
  };
  auto payload = fetch(url);
  if (!payload) return fail(payload.status().message());
  const std::string latest = payload->version.value_or("");
  if (latest.empty()) return fail("Preview payload is missing a version");
  if (!hasDownloadInformation(*payload)) return fail("Preview payload is missing download information");
  const BundleInfo current = engine_.getCurrentBundle();
  if (reportedVersionName(current) == latest) {
    logger_.info("Preview payload unchanged, reloading current bundle");
    return readiness_.reload();
  }
  auto fresh = download(*payload, latest);
  if (!fresh) return fail(fresh.status().message());
  if (!engine_.set(fresh->getId())) return fail("Downloaded preview bundle cannot be applied");
  session_.records().upsert(*fresh, current.getId(), session_.sessionEnabled());
  context_.notify("set", Json{{"bundle", fresh->toJSON()}}, true);
  return readiness_.reload();
}

bool PreviewUpdate::refreshPreviewSession() {
  session_.loader().show("reload-preview-session");
  const auto url = validatedPayloadUrl(context_.platform().defaults->string(kPreviewPayloadUrlKey));
  if (url ? refreshFromPayload(*url) : readiness_.reload()) return true;
  session_.loader().hide("reload-preview-session-failed");
  return false;
}

}  // namespace lumorel::plugin
