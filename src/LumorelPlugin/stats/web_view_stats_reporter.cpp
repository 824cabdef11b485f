/*
 * Puts one error-catching script into the web view and forwards what comes back as statistics
 * events. The constructor builds the script once around a fresh random run id, so the loaded page
 * and later ones carry the same id. Page reports and the native notice of an ended content process
 * both pass through report().
 */
#include "LumorelPlugin/stats/web_view_stats_reporter.h"

#include "LumorelPlugin/bundle/reported_version_name.h"
#include "LumorelPlugin/service/random_uuid.h"
#include "LumorelPlugin/stats/web_view_error_script.h"
#include "LumorelPlugin/stats/web_view_report.h"

namespace lumorel::plugin {

WebViewStatsReporter::WebViewStatsReporter(StatsReporter& stats, std::function<BundleInfo()> currentBundle)
    : stats_(stats), currentBundle_(std::move(currentBundle)), script_(webViewErrorReporterScript(randomUuidText())) {}

void WebViewStatsReporter::install(WebView* webView) {
  if (!webView || installed_) return;
  installed_ = true;
  webView->addUserScript(script_, true);
  webView->evaluateJavaScript(script_);
}

void WebViewStatsReporter::report(const Json& options) {
  std::optional<std::string> type;
  if (auto it = options.find("type"); options.is_object() && it != options.end() && it->is_string())
    type = it->get<std::string>();
  // A type that is missing or not text stays empty here and gets the default action.
  stats_.sendStats(webViewStatsAction(type), reportedVersionName(currentBundle_()), std::nullopt,
                   webViewReportMetadata(options), nullptr);
}

void WebViewStatsReporter::reportWebContentProcessTerminated(const std::string& reason, const std::string& href) {
  report(Json{{"type", "web_content_process_terminated"}, {"message", reason}, {"href", href}});
}

}  // namespace lumorel::plugin
