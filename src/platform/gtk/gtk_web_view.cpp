#include "platform/gtk/gtk_web_view.h"

#include <jsc/jsc.h>

#include <memory>

namespace lumorel::gtk {

std::optional<std::string> GtkWebView::url() const {
  const char* uri = webkit_web_view_get_uri(view_);
  // WebKit gives null before anything is loaded; null and the empty string both count as no URL.
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

// The controller's handler carries a raw pointer to this object, so it is disconnected before the
// object goes. If a recogniser is still attached, the view must still be alive.
GtkWebView::~GtkWebView() { detachGestureRecognizer(); }

bool GtkWebView::attachGestureRecognizer(std::shared_ptr<TouchGestureRecognizer> recognizer) {
  // At most one controller is on the view; a second one would report every event twice.
  detachGestureRecognizer();
  recognizer_ = std::move(recognizer);
  gestureController_ = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(gestureController_, GTK_PHASE_CAPTURE);
  g_signal_connect(gestureController_, "event", G_CALLBACK(&GtkWebView::onEvent), this);
  // The widget takes ownership of the controller, so no unref follows here or in
  // detachGestureRecognizer.
  gtk_widget_add_controller(GTK_WIDGET(view_), gestureController_);
  return true;
}

void GtkWebView::detachGestureRecognizer() {
  if (gestureController_) {
    // Disconnecting comes before removal, because removal drops the widget's reference and may
    // free the controller.
    g_signal_handlers_disconnect_by_data(gestureController_, this);
    gtk_widget_remove_controller(GTK_WIDGET(view_), gestureController_);
    gestureController_ = nullptr;
  }
  recognizer_.reset();
  touches_.clear();
}

gboolean GtkWebView::onEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
  static_cast<GtkWebView*>(self)->handleEvent(event);
  return FALSE;  // the page keeps its own gestures
}

// The points come in the map's key order, not in the order the fingers landed, but a finger that
// stays down keeps its place relative to the others.
std::vector<TouchPoint> GtkWebView::activeTouches() const {
  std::vector<TouchPoint> points;
  for (const auto& [sequence, point] : touches_) points.push_back(point);
  return points;
}

void GtkWebView::handleEvent(GdkEvent* event) {
  if (!recognizer_) return;
  // Keeps the recogniser alive while it runs: its delegate may detach it.
  std::shared_ptr<TouchGestureRecognizer> recognizer = recognizer_;
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_TOUCHPAD_PINCH) {
    const int fingers = static_cast<int>(gdk_touchpad_event_get_n_fingers(event));
    const double scale = gdk_touchpad_event_get_pinch_scale(event);
    switch (gdk_touchpad_event_get_gesture_phase(event)) {
      case GDK_TOUCHPAD_GESTURE_PHASE_BEGIN: recognizer->touchpadPinch(PinchPhase::Begin, fingers, scale); break;
      case GDK_TOUCHPAD_GESTURE_PHASE_UPDATE: recognizer->touchpadPinch(PinchPhase::Update, fingers, scale); break;
      case GDK_TOUCHPAD_GESTURE_PHASE_END:
        recognizer->touchpadPinch(PinchPhase::End, fingers, scale);
        // A touchpad pinch is complete in itself and never enters touches_, so the recogniser is
        // reset here and not by the check at the end.
        recognizer->reset();
        break;
      case GDK_TOUCHPAD_GESTURE_PHASE_CANCEL:
        recognizer->touchpadPinch(PinchPhase::Cancel, fingers, scale);
        recognizer->reset();
        break;
    }
    return;
  }
  if (type != GDK_TOUCH_BEGIN && type != GDK_TOUCH_UPDATE && type != GDK_TOUCH_END && type != GDK_TOUCH_CANCEL) return;
  // The sequence identifies one finger from its begin to its end or cancel, and so serves as the
  // map key.
  GdkEventSequence* sequence = gdk_event_get_event_sequence(event);
  double x = 0, y = 0;
  gdk_event_get_position(event, &x, &y);  // surface coordinates: the span ratio does not depend on the origin
  switch (type) {
    case GDK_TOUCH_BEGIN:
      touches_[sequence] = TouchPoint{x, y};
      recognizer->touchesBegan(activeTouches());
      break;
    case GDK_TOUCH_UPDATE:
      touches_[sequence] = TouchPoint{x, y};
      recognizer->touchesMoved(activeTouches());
      break;
    case GDK_TOUCH_END:
      // The lifted finger is removed before the report. With two fingers down, the first lift
      // reports one point and the second reports none, after which the recogniser is reset.
      touches_.erase(sequence);
      recognizer->touchesEnded(activeTouches());
      break;
    default:
      touches_.erase(sequence);
      recognizer->touchesCancelled();
      break;
  }
  // If a delegate detached the recogniser during the call, the map was cleared, so the local copy
  // is still reset.
  if (touches_.empty()) recognizer->reset();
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
          Json parsed = parseExternalJson(text);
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
  patterns.reserve(allowList.size() + 1);
  for (const auto& p : allowList) patterns.push_back(p.c_str());
  patterns.push_back(nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), mainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList.empty() ? nullptr : patterns.data(), nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
  webkit_user_script_unref(script);
}

}  // namespace lumorel::gtk
