#pragma once
// The JavaScript reportWebViewError: the page script hands over one report; the call always resolves
// without data, also when there is no reporter.
#include "platform/host.h"

namespace lumorel::plugin {

class WebViewStatsReporter;

void handleReportWebViewError(WebViewStatsReporter* reporter, const PluginCallPtr& call);

}  // namespace lumorel::plugin
