// The yardstick for the shell's start-up: a bare WebKitGTK program that opens one page in a window
// of the shell's size and does nothing else. It prints the monotonic time of the first frame painted
// after the page finished loading, then exits — the same measurement the shell makes.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>

namespace {

void onAfterPaint(GdkFrameClock* clock, gpointer app) {
  g_signal_handlers_disconnect_by_data(clock, app);
  std::printf("first-paint-monotonic-us %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  std::fflush(stdout);
  g_application_quit(G_APPLICATION(app));
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer app) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view));
  g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), app);
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

void onActivate(GtkApplication* app, gpointer uri) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), app);
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), static_cast<const char*>(uri));
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: startup_bare_webview <page URI>\n");
    return 2;
  }
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(onActivate), argv[1]);
  char* args[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
