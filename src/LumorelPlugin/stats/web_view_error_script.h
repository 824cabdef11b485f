#pragma once
// The page script of the web-view error reporter: it catches JavaScript errors, failed resource
// loads, unhandled promise rejections, security-policy violations, page loads and pages that died
// without unloading, and hands each report to the plug-in's reportWebViewError. It guards itself
// against a second installation in the same page.
//
// A page that died without unloading is reported only when it belonged to the same run of the app
// (`appRunId`, fresh at every start): its web content crashed or was killed while the app went on. A
// page left by an earlier run ended with that run, either by a clean quit (the window closed, a
// termination request) that unloads no page, or by the app's own crash, which "app_crash" reports
// already; reporting it again would count one crash twice and every clean quit as a crash.
#include <string>

namespace lumorel::plugin {

std::string webViewErrorReporterScript(const std::string& appRunId);

}  // namespace lumorel::plugin
