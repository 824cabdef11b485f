/*
 * Passes each progress report on to JavaScript through the main thread and, thinned out, to the
 * statistics.
 */
#include "LumorelPlugin/cycle/download_progress.h"

#include "LumorelPlugin/OveloUpdater.h"
#include "LumorelPlugin/cycle/update_cycle.h"
#include "LumorelPlugin/startup/plugin_context.h"

namespace lumorel::plugin {

DownloadProgress::DownloadProgress(PluginContext& context) : engine_(context.engine()), context_(context) {}

void DownloadProgress::notifyDownload(const std::string& id, int percent, bool ignoreMultipleOfTen,
                                      const std::optional<BundleInfo>& given) {
  // The lookup by id is needed only when the caller has no bundle at hand.
  const BundleInfo bundle = given ? *given : engine_.getBundleInfo(id);
  context_.notifyOnMain("download", Json{{"percent", percent}, {"bundle", bundle.toJSON()}});
  const std::string versionName = reportedVersionName(bundle);
  // Tested first, so 100 yields "download_complete" and no "download_100". Below that, 40 sends
  // "download_40", while 37 is sent only with ignoreMultipleOfTen.
  if (percent == 100) {
    context_.notifyOnMain("downloadComplete", Json{{"bundle", bundle.toJSON()}});
    engine_.sendStats("download_complete", versionName);
  } else if (percent % 10 == 0 || ignoreMultipleOfTen) {
    engine_.sendStats("download_" + std::to_string(percent), versionName);
  }
}

}  // namespace lumorel::plugin
