#include "platform/gtk/gtk_web_view.h"

#include <jsc/jsc.h>

#include <memory>

namespace lumorel::gtk {

std::optional<std::string> GtkWebView::url() const {
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

void GtkWebView::loadUrl(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void GtkWebView::reload() { webkit_web_view_reload(view_); }

void GtkWebView::evaluateJavaScript(const std::string& script, ScriptCompletion completion) {
  if (!completion) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return;
  }
  auto* done = new ScriptCompletion(std::move(completion));
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptCompletion> callback(static_cast<ScriptCompletion*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "script evaluation failed";
          if (error) g_error_free(error);
          (*callback)(std::nullopt, message);
          return;
        }
        std::optional<Json> json;
        if (jsc_value_is_undefined(value)) {
          json = Json();
        } else if (char* text = jsc_value_to_json(value, 0)) {
          Json parsed = Json::parse(text, nullptr, false);
          g_free(text);
          if (!parsed.is_discarded()) json = std::move(parsed);
        }
        g_object_unref(value);
        if (json) (*callback)(std::move(json), std::nullopt);
        else (*callback)(std::nullopt, std::string("the script's result is not JSON-serialisable"));
      },
      done);
}

void GtkWebView::addUserScript(const std::string& source, bool mainFrameOnly) {
  addUserScriptForPages(source, mainFrameOnly, {appOrigin_ + "/*"});
}

void GtkWebView::addUserScriptForPages(const std::string& source, bool mainFrameOnly,
                                       const std::vector<std::string>& allowList) {
  std::vector<const char*> patterns;
  for (const auto& p : allowList) patterns.push_back(p.c_str());
  patterns.push_back(nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), mainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList.empty() ? nullptr : patterns.data(), nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
  webkit_user_script_unref(script);
}

}  // namespace lumorel::gtk
