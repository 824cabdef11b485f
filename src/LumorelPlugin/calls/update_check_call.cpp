/*
 * Runs getLatest in three steps: the options are checked and the update URL read on the calling
 * thread, the service is asked on a background queue, and its answer goes out on the main queue
 * through SavedCall. settleLatest turns the service's reply into an outcome that says whether to
 * resolve or reject and whether a breaking version is to be announced.
 */
#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/calls/manifest_calls.h"
#include "LumorelPlugin/calls/update_check_call.h"

#include <algorithm>
#include <cctype>

#include "LumorelPlugin/calls/saved_call.h"
#include "LumorelPlugin/cycle/breaking_update_notice.h"
#include "LumorelPlugin/service/latest_outcome.h"
#include "LumorelPlugin/service/url_text.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

UpdateCheckCall::UpdateCheckCall(PluginContext& context)
    : platform_(context.platform()), engine_(context.engine()), logger_(context.logger()), context_(context) {}

UpdateCheckCall::~UpdateCheckCall() { *alive_ = false; }

void UpdateCheckCall::handleGetLatest(const PluginCallPtr& call) {
  std::optional<std::string> appIdOverride = normalizedPreviewText(call->getString("appId"));
  // Only a call that names an appId needs allowPreview; a plain getLatest works without it.
  if (appIdOverride && !context_.settings().allowPreview) {
    logger_.error("getLatest preview override called without allowPreview");
    call->reject("getLatest preview override not allowed. Set allowPreview to true in your config to enable it.",
                 std::string(code::kNotAllowed));
    return;
  }
  std::optional<std::string> channel = call->getString("channel");
  const bool includeBundleSize = call->getBool("includeBundleSize").value_or(false);
  std::string url = context_.updateUrl();
  const SavedCall saved(call, platform_.host, *platform_.dispatcher);
  // The weak pointer expires when this object is destroyed, so work that starts after that rejects
  // the call without touching `this`.
  std::weak_ptr<bool> alive = alive_;
  platform_.dispatcher->global(QoS::Background).async([this, alive, saved, channel, appIdOverride, url, includeBundleSize] {
    if (!alive.lock()) {
      saved.rejectOnMain("Lumorel is no longer loaded", code::kUnavailable);
      return;
    }
    LatestOutcome outcome;
    try {
      AppVersion latest = engine_.getLatest(url, channel, appIdOverride);
      // The sizes need a non-empty manifest and a URL that parses; otherwise the option is passed
      // over and the call is answered without them.
      if (includeBundleSize && latest.manifest && !latest.manifest->empty() && parsesAsUrl(url)) {
        const std::string sessionKey = latest.sessionKey.value_or("");
        latest.missing = engine_.missingBundleFilesResult(*latest.manifest, sessionKey);
        latest.downloadSize =
            bundleDownloadSizeAnswer(engine_.getBundleDownloadSize(url, latest.version, *latest.manifest));
      }
      // The sizes have to be filled in before this, because latest is moved away here; the reply
      // is settled against the version name of the current bundle.
      outcome = settleLatest(std::move(latest), engine_.getCurrentBundle().getVersionName());
    } catch (const std::exception& e) {
      // A missing HTTP client or an unusable URL fails the call, never the process.
      saved.rejectOnMain("getLatest failed: " + std::string(e.what()), code::kUpdateCheckFailed);
      return;
    }
    if (outcome.breakingVersion) announceBreakingUpdate(
          [this](const std::string& event, const Json& payload) { context_.notify(event, payload); },
          *outcome.breakingVersion);
    if (outcome.resolve) {
      saved.resolveOnMain(outcome.result);
    } else {
      saved.rejectOnMain(outcome.rejectMessage, code::kUpdateCheckFailed);
    }
  });
}

}  // namespace lumorel::plugin
