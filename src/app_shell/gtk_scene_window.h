#pragma once
// The window of the app's scene: the app's window showing the root view controller's view. It
// reports what the life cycle needs: minimised or hidden, restored, closed.
#include <memory>
#include <string>

#include "app_shell/scene_window.h"
#include "platform/gtk/app_window.h"

namespace lumorel::shell {

class GtkSceneWindow final : public SceneWindow {
 public:
  using Events = gtk::AppWindow::Events;
  static constexpr const char* kShakeShortcut = gtk::AppWindow::kShakeShortcut;
  GtkSceneWindow(gtk::Application& app, const std::string& title, Events events);
  ~GtkSceneWindow() override;

  void setRootViewController(std::unique_ptr<gtk::ViewController> controller) override;
  gtk::ViewController* rootViewController() const override { return controller_.get(); }
  void makeKeyAndVisible() override;

  GtkWindow* native() const { return window_.native(); }
  // Tears the controller down, then the window (termination).
  void close();

 private:
  gtk::AppWindow window_;
  std::unique_ptr<gtk::ViewController> controller_;
};

}  // namespace lumorel::shell
