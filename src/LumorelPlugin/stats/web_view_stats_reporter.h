#pragma once
// The web-view error reporter: installs the page script once for the plug-in's lifetime and turns
// each page report into a statistics event tagged with the current bundle's version. Main thread.
#include <functional>
#include <string>

#include "LumorelPlugin/bundle/bundle_info.h"
#include "LumorelPlugin/service/stats_reporter.h"
#include "platform/host.h"
#include "platform/json.h"

namespace lumorel::plugin {

class WebViewStatsReporter {
 public:
  // `stats` reports for the engine; `currentBundle` is the bundle the engine shows now.
  WebViewStatsReporter(StatsReporter& stats, std::function<BundleInfo()> currentBundle);
  // The page script of this run of the app.
  const std::string& script() const { return script_; }

  // Adds the script for every later page (document start, main frame) and runs it once in the page
  // already loaded. Nothing without a web view, or when it was installed before.
  void install(WebView* webView);
  bool installed() const { return installed_; }

  // One report from the page (the options of reportWebViewError).
  void report(const Json& options);
  // The web view's content process ended (a crash, the memory limit, or on request); `reason` says
  // which, `href` is the page it showed.
  void reportWebContentProcessTerminated(const std::string& reason, const std::string& href);

 private:
  StatsReporter& stats_;
  std::function<BundleInfo()> currentBundle_;
  bool installed_ = false;
  std::string script_;
};

}  // namespace lumorel::plugin
