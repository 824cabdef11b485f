#pragma once
// Bringing a preview up to date from its payload URL: the JavaScript checkPreviewUpdate and
// updatePreview, and the refresh the developer menu runs when the tester reloads during a preview.
// Nothing is switched until the payload was read, its version checked and its bundle installed.
#include <optional>
#include <string>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/preview/preview_payload.h"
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
  StatusOr<Json> checkOrUpdate(const std::string& id, const Json& entry, const std::string& payloadUrl, bool apply);
  // Background: the menu's reload during a preview.
  bool refreshPreviewSession();

 private:
  StatusOr<PreviewPayload> fetch(const std::string& url);
  StatusOr<BundleInfo> download(const PreviewPayload& payload, const std::string& version);
  bool refreshFromPayload(const std::string& url);

  PluginContext& context_;
  OveloUpdater& engine_;
  Logger& logger_;
  PreviewSession& session_;
  AppReadiness& readiness_;
};

}  // namespace lumorel::plugin
