#pragma once
// The app's top-level window: a GtkApplicationWindow that reports what the life cycle needs (minimised
// or hidden, restored, a close requested) and the developer menu's shortcut. Main only.
#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace lumorel::gtk {

class Application;

class AppWindow {
 public:
  struct Events {
    std::function<void()> hiddenOrMinimised;
    std::function<void()> restored;
    std::function<void()> closeRequested;
    std::function<void()> shakeShortcut;
  };
  // The developer menu's shortcut: one that web pages and the web view rarely claim.
  static constexpr const char* kShakeShortcut = "<Control><Shift>F12";

  AppWindow(Application& app, const std::string& title, Events events);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  void setChild(GtkWidget* child);
  void present();
  bool isOpen() const { return window_ != nullptr; }
  // Stops the reports and takes the child out, so that its owner can let it go before destroy().
  void detach();
  void destroy();
  GtkWindow* native() const { return window_; }

 private:
  static void onSurfaceState(GObject* surface, GParamSpec*, gpointer self);
  void watchSurface();
  void minimisedChanged(bool minimised);

  GtkWindow* window_ = nullptr;
  Events events_;
  GdkSurface* surface_ = nullptr;
  bool minimised_ = false;
};

}  // namespace lumorel::gtk
