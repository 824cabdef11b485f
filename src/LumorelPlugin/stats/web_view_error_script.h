#pragma once
// The page script of the web-view error reporter: it catches JavaScript errors, failed resource
// loads, unhandled promise rejections, security-policy violations, page loads and pages that died
// without unloading, and hands each report to the plug-in's reportWebViewError. It guards itself
// against a second installation in the same page.
#include <string>

namespace lumorel::plugin {

const std::string& webViewErrorReporterScript();

}  // namespace lumorel::plugin
