#pragma once
// A page's report of a web-view error or page event turned into a statistics event: the action for
// its type, and its fields as metadata with personal data removed from URLs and every value bounded.
#include <optional>
#include <string>

#include "LumorelPlugin/service/stats_reporter.h"
#include "platform/json.h"

namespace lumorel::plugin {

// "javascript_error", an absent type and any unknown one map to "webview_javascript_error".
std::string webViewStatsAction(const std::optional<std::string>& type);

// Without user, password, query and fragment, and with path segments that look like ids (six or more
// digits, sixteen or more hex digits, a UUID) replaced by "redacted". A text that is not a URL with a
// scheme and a host is cut before its first "?" or "#".
std::string cleanReportedUrl(const std::string& url);

// At most `maxCharacters` Unicode characters of a UTF-8 text (a cut never splits one).
std::string firstCharacters(const std::string& text, size_t maxCharacters);

// The metadata of a report (the options of a reportWebViewError call). Only text values count; a key
// is present only when its value is not empty after cleaning.
StatsMetadata webViewReportMetadata(const Json& report);

}  // namespace lumorel::plugin
