/*
 * Hands the call's options to the reporter when there is one, then resolves with no data.
 */
#include "LumorelPlugin/calls/web_view_error_call.h"

#include "LumorelPlugin/stats/web_view_stats_reporter.h"

namespace lumorel::plugin {

void handleReportWebViewError(WebViewStatsReporter* reporter, const PluginCallPtr& call) {
  if (reporter) reporter->report(call->options());
  call->resolve();
}

}  // namespace lumorel::plugin
