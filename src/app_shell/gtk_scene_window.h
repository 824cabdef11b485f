#pragma once
// The window of the app's scene: a GtkApplicationWindow showing the root view controller's view.
// It reports what the life cycle needs: minimised or hidden, restored, closed.
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "app_shell/scene_window.h"

namespace lumorel::shell {

class GtkSceneWindow final : public SceneWindow {
 public:
  struct Events {
    std::function<void()> hiddenOrMinimised;
    std::function<void()> restored;
    std::function<void()> closeRequested;
    std::function<void()> shakeShortcut;
  };
  // The developer menu's shortcut: one that web pages and the web view rarely claim.
  static constexpr const char* kShakeShortcut = "<Control><Shift>F12";
  GtkSceneWindow(GtkApplication* app, const std::string& title, Events events);
  ~GtkSceneWindow() override;

  void setRootViewController(std::unique_ptr<gtk::ViewController> controller) override;
  gtk::ViewController* rootViewController() const override { return controller_.get(); }
  void makeKeyAndVisible() override;

  GtkWindow* native() const { return window_; }
  // Tears the controller down, then the window (termination).
  void close();

 private:
  static void onSurfaceState(GObject* surface, GParamSpec*, gpointer self);
  void watchSurface();
  void minimisedChanged(bool minimised);

  GtkWindow* window_ = nullptr;
  std::unique_ptr<gtk::ViewController> controller_;
  Events events_;
  GdkSurface* surface_ = nullptr;
  bool minimised_ = false;
};

}  // namespace lumorel::shell
