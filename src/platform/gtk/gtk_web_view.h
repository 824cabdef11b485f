#pragma once
// The WebView interface over a WebKitWebView. Main only.
#include <webkit/webkit.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"

namespace lumorel::gtk {

class GtkWebView final : public WebView {
 public:
  // Plug-in scripts run in the app's own pages only: those of `appOrigin` ("app://localhost").
  GtkWebView(WebKitWebView* view, std::string appOrigin) : view_(view), appOrigin_(std::move(appOrigin)) {}
  ~GtkWebView() override;
  std::optional<std::string> url() const override;
  void loadUrl(const std::string& url) override;
  void reload() override;
  void evaluateJavaScript(const std::string& script, ScriptCompletion completion = nullptr) override;
  // Limited to the app's origin.
  void addUserScript(const std::string& source, bool mainFrameOnly) override;
  // Like addUserScript, limited to pages whose URL matches one of the patterns ("app://localhost/*").
  void addUserScriptForPages(const std::string& source, bool mainFrameOnly, const std::vector<std::string>& allowList);

  WebKitWebView* native() const { return view_; }

  // Touch-screen points and touchpad pinches over the view, watched before the page gets them and
  // passed on to it unchanged.
  bool attachGestureRecognizer(std::shared_ptr<TouchGestureRecognizer> recognizer) override;
  void detachGestureRecognizer() override;

 private:
  static gboolean onEvent(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer self);
  void handleEvent(GdkEvent* event);
  std::vector<TouchPoint> activeTouches() const;

  WebKitWebView* view_;
  std::string appOrigin_;
  std::shared_ptr<TouchGestureRecognizer> recognizer_;
  GtkEventController* gestureController_ = nullptr;
  std::map<GdkEventSequence*, TouchPoint> touches_;
};

}  // namespace lumorel::gtk
