#pragma once
// The WebView interface over a WebKitWebView. Main only.
#include <webkit/webkit.h>

#include <vector>

#include "platform/host.h"

namespace lumorel::gtk {

class GtkWebView final : public WebView {
 public:
  explicit GtkWebView(WebKitWebView* view) : view_(view) {}
  std::optional<std::string> url() const override;
  void loadUrl(const std::string& url) override;
  void reload() override;
  void evaluateJavaScript(const std::string& script, ScriptCompletion completion = nullptr) override;
  void addUserScript(const std::string& source, bool mainFrameOnly) override;
  // Like addUserScript, limited to pages whose URL matches one of the patterns ("app://localhost/*").
  void addUserScriptForPages(const std::string& source, bool mainFrameOnly, const std::vector<std::string>& allowList);

  WebKitWebView* native() const { return view_; }

 private:
  WebKitWebView* view_;
};

}  // namespace lumorel::gtk
