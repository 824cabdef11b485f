#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/calls/download_call.h"

#include <algorithm>
#include <cctype>

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/calls/manifest_calls.h"
#include "LumorelPlugin/calls/saved_call.h"
#include "LumorelPlugin/cycle/update_cycle.h"
#include "LumorelPlugin/service/identity_limits.h"
#include "LumorelPlugin/service/url_text.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

namespace {

// A failure with the description the rejection carries.
struct DownloadFailure {
  std::string description;
};

bool sameHex(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<BundleInfo> DownloadCall::storedBundleOf(const std::string& version, const std::string& checksum,
                                                       bool byManifest) const {
  std::optional<BundleInfo> stored = engine_.getBundleInfoByVersionName(version);
  if (!stored || stored->isBuiltin() || stored->isErrorStatus() || !engine_.bundleExists(stored->getId()))
    return std::nullopt;
  const bool keyed = !engine_.settings().publicKey.empty();
  if (byManifest) return keyed ? std::nullopt : stored;
  if (checksum.empty()) return keyed ? std::nullopt : stored;
  try {
    if (!sameHex(engine_.decryptChecksum(checksum), stored->getChecksum())) return std::nullopt;
  } catch (const std::exception&) {
    // The download path reports a checksum that cannot be unwrapped.
    return std::nullopt;
  }
  return stored;
}

DownloadCall::DownloadCall(PluginContext& context)
    : engine_(context.engine()), platform_(context.platform()), logger_(context.logger()), context_(context) {}

DownloadCall::~DownloadCall() {
  *alive_ = false;
}

void DownloadCall::handleDownload(const PluginCallPtr& call) {
  const std::optional<std::string> url = call->getString("url");
  const std::optional<std::string> version = call->getString("version");
  if (!url) {
    logger_.error("Download called without url");
    call->reject("Download called without url", std::string(code::kInvalidArgument));
    return;
  }
  if (!version) {
    logger_.error("Download called without version");
    call->reject("Download called without version", std::string(code::kInvalidArgument));
    return;
  }
  if (version->size() > kMaxVersionNameBytes) {
    const std::string message =
        "Download called with a version longer than " + std::to_string(kMaxVersionNameBytes) + " bytes";
    logger_.error(message);
    call->reject(message, std::string(kInvalidArgumentCode));
    return;
  }
  std::optional<std::vector<ManifestEntry>> manifest;
  if (call->options().contains("manifest") && !call->options()["manifest"].is_null()) {
    manifest = manifestOption(*call);
    if (!manifest) {
      logger_.error(kInvalidManifest);
      call->reject(kInvalidManifest, std::string(code::kInvalidArgument));
      return;
    }
  }
  const std::string sessionKey = call->getString("sessionKey").value_or("");
  const std::string checksum = call->getString("checksum").value_or("");
  const std::optional<std::string> manifestSignature = call->getString("manifestSignature");
  // getLatest's statement, handed back by the page, so the page's own downloads are held to it too.
  const std::optional<std::string> statement = call->getString("statement");
  const std::optional<std::string> statementSignature = call->getString("statementSignature");

  logger_.info("Downloading " + *url);
  const SavedCall saved(call, platform_.host, *platform_.dispatcher);
  std::weak_ptr<bool> alive = alive_;
  platform_.dispatcher->global(QoS::Utility)
      .async([this, alive, saved, url = *url, version = *version, sessionKey, checksum, manifest,
              manifestSignature, statement, statementSignature] {
        if (!alive.lock()) {
          saved.rejectOnMain("Lumorel is no longer loaded", code::kUnavailable);
          return;
        }
        try {
          context_.waitForCleanupIfNeeded();
          if (!parsesAsUrl(url)) throw DownloadFailure{"Invalid download URL"};
          BundleInfo bundle = [&] {
            if (auto stored = storedBundleOf(version, checksum, manifest.has_value())) {
              logger_.info("Bundle " + version + " is already stored as " + stored->getId() +
                           ", not downloaded again");
              return *stored;
            }
            try {
              // Every file of a manifest is verified against its own hash as it arrives; with a public
              // key those hashes count only when the release's manifest signature binds them.
              OveloUpdater::ReleaseDownload release{url, version, sessionKey, checksum, manifest, manifestSignature};
              release.statement = statement;
              release.statementSignature = statementSignature;
              return engine_.downloadRelease(release);
            } catch (const std::exception& e) {
              throw DownloadFailure{e.what()};
            }
          }();
          const Json object = bundle.toJSON();
          context_.notifyOnMain("updateAvailable", Json{{"bundle", object}});
          saved.resolveOnMain(object);
        } catch (const DownloadFailure& failure) {
          logger_.error("Failed to download from: " + url + " " + failure.description);
          context_.notifyOnMain("downloadFailed", Json{{"version", version}});
          engine_.sendStats("download_fail", "");
          saved.rejectOnMain("Failed to download from: " + url + " - " + failure.description, code::kDownloadFailed);
        }
      });
}

}  // namespace lumorel::plugin
