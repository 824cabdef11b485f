#pragma once
// Bringing a preview up to date from its payload URL: the JavaScript checkPreviewUpdate and
// updatePreview, and the refresh the developer menu runs when the tester reloads during a preview.
// Nothing is switched until the payload was read, its version checked and its bundle installed.
#include <optional>
#include <string>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/preview/preview_payload.h"
#include "platform/host.h"
#include "platform/json.h"
#include "platform/status.h"

namespace lumorel {
class Logger;
class OveloUpdater;
}  // namespace lumorel

namespace lumorel::plugin {

class AppReadiness;
class PluginContext;
class PreviewSession;

class PreviewUpdate {
 public:
  PreviewUpdate(PluginContext& context, PreviewSession& session, AppReadiness& readiness);

  // Background. The result object of checkPreviewUpdate / updatePreview (apply), or the description
  // the call rejects with (already logged).
  // With `call`, a switch answers it with the result right before the page reloads.
  StatusOr<Json> checkOrUpdate(const std::string& id, const Json& entry, const std::string& payloadUrl, bool apply,
                               const PluginCallPtr& call = nullptr);
  // The same without an id: the session's own payload URL against the bundle shown now, which may
  // still be the normal one (no preview bundle yet). Applying switches to the new bundle at once.
  StatusOr<Json> checkOrUpdateSession(const std::string& payloadUrl, bool apply, const PluginCallPtr& call = nullptr);
  // Background: the menu's reload during a preview.
  bool refreshPreviewSession();
  // Background: a preview link that names its payload (see previewLinkTarget). Starts a session when
  // none is active (or keeps the running one and its fallback), installs the payload's bundle and
  // shows it. Refused unless the payload URL is served by the app's own update service. On any
  // failure nothing stays switched and a session it started ends again.
  bool openPreviewLink(const std::string& payloadUrl, const std::optional<std::string>& name);

 private:
  StatusOr<PreviewPayload> fetch(const std::string& url);
  // A payload that names a version (the first thing every use of one checks).
  StatusOr<PreviewPayload> fetchVersioned(const std::string& url);
  // Logs and returns the rejection of checkPreviewUpdate / updatePreview.
  StatusOr<Json> updateFailed(const std::string& description);
  StatusOr<BundleInfo> download(const PreviewPayload& payload, const std::string& version);
  bool refreshFromPayload(const std::string& url);
  // Installs the payload's bundle, switches the session to it (its record replaces previousId's, or
  // is stamped with the live context) and reloads.
  // With `call`, it is answered with the result right before the page reloads.
  StatusOr<Json> switchToFresh(const PreviewPayload& payload, const std::string& latest,
                               const std::optional<std::string>& previousId, const PluginCallPtr& call = nullptr);
  // The shown bundle's id when it is a recorded preview (its record then moves to a fresh bundle).
  std::optional<std::string> shownPreviewId() const;
  bool servedByUpdateService(const std::string& url) const;

  PluginContext& context_;
  OveloUpdater& engine_;
  Logger& logger_;
  PreviewSession& session_;
  AppReadiness& readiness_;
};

}  // namespace lumorel::plugin
