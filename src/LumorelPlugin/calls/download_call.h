#pragma once
// The JavaScript download: fetches a bundle archive by hand, verifies its checksum (deleting a
// bundle that fails it) and announces it, without scheduling or switching it and without touching
// the automatic cycle's download mark.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/host.h"
#include "platform/json.h"
#include "platform/platform.h"

namespace lumorel {
class BundleInfo;
class Logger;
class OveloUpdater;
}  // namespace lumorel

namespace lumorel::plugin {

class PluginContext;

inline constexpr const char* kInvalidManifest = "Download called with a manifest that is not a list of entries";

class DownloadCall {
 public:
  explicit DownloadCall(PluginContext& context);
  ~DownloadCall();

  void handleDownload(const PluginCallPtr& call);

 private:
  // The stored bundle of `version` that answers the call instead of a second download (and a second
  // record of the same release): one whose folder is usable, that did not fail, and that passes the
  // check a new download would pass (the announced checksum, when one is given or a key requires it;
  // with a key, a manifest is always downloaded and verified file by file).
  std::optional<BundleInfo> storedBundleOf(const std::string& version, const std::string& checksum,
                                           bool byManifest) const;

  OveloUpdater& engine_;
  Platform platform_;
  Logger& logger_;
  PluginContext& context_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumorel::plugin
