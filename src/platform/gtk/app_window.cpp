#include "platform/gtk/app_window.h"

#include "platform/gtk/application.h"

namespace lumorel::gtk {

AppWindow::AppWindow(Application& app, const std::string& title, Events events) : events_(std::move(events)) {
  window_ = GTK_WINDOW(gtk_application_window_new(app.native()));
  g_object_ref(window_);
  gtk_window_set_title(window_, title.c_str());
  gtk_window_set_default_size(window_, 1024, 768);
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                     auto* w = static_cast<AppWindow*>(self);
                     if (w->events_.closeRequested) w->events_.closeRequested();
                     return TRUE;  // the application closes the window once termination is done
                   }),
                   this);
  g_signal_connect(window_, "notify::visible", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     auto* w = static_cast<AppWindow*>(self);
                     if (gtk_widget_get_visible(GTK_WIDGET(w->window_))) {
                       if (!w->minimised_ && w->events_.restored) w->events_.restored();
                     } else if (w->events_.hiddenOrMinimised) {
                       w->events_.hiddenOrMinimised();
                     }
                   }),
                   this);
  // Caught before the web view sees the keys, so a page cannot swallow it.
  GtkEventController* shortcuts = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(shortcuts, GTK_PHASE_CAPTURE);
  GtkShortcutAction* action = gtk_callback_action_new(
      +[](GtkWidget*, GVariant*, gpointer self) -> gboolean {
        auto* w = static_cast<AppWindow*>(self);
        if (w->events_.shakeShortcut) w->events_.shakeShortcut();
        return TRUE;
      },
      this, nullptr);
  gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(shortcuts),
                                       gtk_shortcut_new(gtk_shortcut_trigger_parse_string(kShakeShortcut), action));
  gtk_widget_add_controller(GTK_WIDGET(window_), shortcuts);
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<AppWindow*>(self)->watchSurface();
                   }),
                   this);
}

AppWindow::~AppWindow() {
  detach();
  destroy();
}

void AppWindow::setChild(GtkWidget* child) { gtk_window_set_child(window_, child); }

void AppWindow::present() { gtk_window_present(window_); }

void AppWindow::watchSurface() {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  if (!surface || surface == surface_) return;
  surface_ = surface;
  g_signal_connect(surface, "notify::state", G_CALLBACK(&AppWindow::onSurfaceState), this);
}

void AppWindow::onSurfaceState(GObject* surface, GParamSpec*, gpointer self) {
  GdkToplevelState state = gdk_toplevel_get_state(GDK_TOPLEVEL(surface));
  static_cast<AppWindow*>(self)->minimisedChanged((state & GDK_TOPLEVEL_STATE_MINIMIZED) != 0);
}

void AppWindow::minimisedChanged(bool minimised) {
  if (minimised == minimised_) return;
  minimised_ = minimised;
  if (minimised && events_.hiddenOrMinimised) events_.hiddenOrMinimised();
  if (!minimised && events_.restored) events_.restored();
}

void AppWindow::detach() {
  if (!window_) return;
  if (surface_) g_signal_handlers_disconnect_by_data(surface_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  surface_ = nullptr;
  gtk_window_set_child(window_, nullptr);
}

void AppWindow::destroy() {
  if (!window_) return;
  gtk_window_destroy(window_);
  g_object_unref(window_);
  window_ = nullptr;
}

}  // namespace lumorel::gtk
