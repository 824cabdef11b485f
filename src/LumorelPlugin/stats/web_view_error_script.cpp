#include "LumorelPlugin/stats/web_view_error_script.h"

#include "platform/json.h"

namespace lumorel::plugin {

std::string webViewErrorReporterScript(const std::string& appRunId) {
  // The script itself is web_view_error_reporter.js beside this file, which the build compiles in.
  static const std::string script =
#include "web_view_error_reporter_script.inc"
      ;
  std::string out = script;
  out.replace(out.rfind("APP_RUN"), 7, Json(appRunId).dump());
  return out;
}

}  // namespace lumorel::plugin
