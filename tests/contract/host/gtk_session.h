#pragma once
// What the GTK halves of the host and UI suites share: GTK started once per process on the test's
// thread (which is then the main thread), and a main loop driven by hand until a condition holds.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/gtk/glib_main_queue.h"

namespace lumorel::test {

// Empty when GTK could open a display; otherwise why the GTK half cannot run.
inline std::string gtkUnavailable() {
  static const std::string reason = []() -> std::string {
    // No accessibility bus: the tests' private session bus would start one for every run.
    g_setenv("GTK_A11Y", "none", FALSE);
    // No OpenGL: under a virtual display GTK draws through the software GL driver, which on a machine
    // with many cores keeps per-thread state that the leak checker reports at exit (from a module
    // already unloaded, so nothing can be told apart or suppressed by name). These tests are about
    // the host and its widgets, not the renderer: cairo draws them the same way on every machine.
    const char* debug = g_getenv("GDK_DEBUG");
    const std::string flags = debug && *debug ? std::string(debug) + ",gl-disable" : "gl-disable";
    g_setenv("GDK_DEBUG", flags.c_str(), TRUE);
    g_setenv("GSK_RENDERER", "cairo", TRUE);
    if (!gtk_init_check()) return "no display for GTK (run the tests under xvfb-run)";
    return "";
  }();
  return reason;
}

// The shell's main queue on the test's thread.
inline gtk::GlibMainQueue& gtkMainQueue() {
  static gtk::GlibMainQueue queue;
  return queue;
}

// Runs the GLib main context until done() holds; false when it still does not after the deadline.
// Waiting blocks in the main context for the next source (a reply from a web process, an idle
// callback), with a wake-up timer so the deadline is seen even when nothing arrives.
inline bool iterateGtkUntil(const std::function<bool()>& done,
                            std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

// Runs what is already queued on the main context, without waiting for more.
inline void drainGtk() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace lumorel::test
