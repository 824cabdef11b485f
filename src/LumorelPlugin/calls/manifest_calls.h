#pragma once
// getMissingBundleFiles and getBundleDownloadSize: what a manifest would cost this device, asked
// before a download. Both keep the call and answer it from background work on the main thread.
#include <optional>
#include <vector>

#include "LumorelPlugin/service/manifest_entry.h"
#include "platform/host.h"
#include "platform/json.h"

namespace lumorel::plugin {

class PluginContext;

// The "manifest" option as entries: absent when missing, not an array, or holding an element that
// is not an entry.
std::optional<std::vector<ManifestEntry>> manifestOption(const PluginCall& call);

// The service's download-size answer in the one shape the page is promised (BundleDownloadSize in
// web/lumorel.d.ts): the counts, the files with their size when the service knew it, and "error" when
// the service could not be asked. Keys the service adds or gets wrong do not reach the page.
Json bundleDownloadSizeAnswer(const Json& answer);

void handleGetMissingBundleFiles(PluginContext& context, const PluginCallPtr& call);
void handleGetBundleDownloadSize(PluginContext& context, const PluginCallPtr& call);

}  // namespace lumorel::plugin
