#pragma once
// The WebView interface over a WebKitWebView. Main only.
#include <webkit/webkit.h>

#include <string>
#include <vector>

#include "platform/host.h"

namespace lumorel::gtk {

class GtkWebView final : public WebView {
 public:
  // Plug-in scripts run in the app's own pages only: those of `appOrigin` ("app://localhost").
  GtkWebView(WebKitWebView* view, std::string appOrigin) : view_(view), appOrigin_(std::move(appOrigin)) {}
  std::optional<std::string> url() const override;
  void loadUrl(const std::string& url) override;
  void reload() override;
  void evaluateJavaScript(const std::string& script, ScriptCompletion completion = nullptr) override;
  // Limited to the app's origin.
  void addUserScript(const std::string& source, bool mainFrameOnly) override;
  // Like addUserScript, limited to pages whose URL matches one of the patterns ("app://localhost/*").
  void addUserScriptForPages(const std::string& source, bool mainFrameOnly, const std::vector<std::string>& allowList);

  WebKitWebView* native() const { return view_; }

 private:
  WebKitWebView* view_;
  std::string appOrigin_;
};

}  // namespace lumorel::gtk
