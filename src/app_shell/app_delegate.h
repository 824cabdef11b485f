#pragma once
// The application delegate in its desktop form. The host, not the shell, creates and loads the
// plug-ins, so every life-cycle callback here does nothing.
#include <memory>
#include <optional>
#include <string>

#include "app_shell/scene_window.h"
#include "platform/gtk/scene.h"

namespace lumorel::shell {

struct LaunchOptions {
  std::optional<std::string> url;
};

// Which delegate a connecting scene gets.
struct SceneConfiguration {
  std::string name;
  std::string role;
  enum class Delegate { SceneDelegate } delegate = Delegate::SceneDelegate;
};

class AppDelegate {
 public:
  bool didFinishLaunching(const LaunchOptions&) { return true; }
  void willResignActive() {}
  void didEnterBackground() {}
  void willEnterForeground() {}
  void didBecomeActive() {}
  void willTerminate() {}
  SceneConfiguration configurationForConnecting(const gtk::SceneSession& session) const {
    return SceneConfiguration{"Default Configuration", session.role, SceneConfiguration::Delegate::SceneDelegate};
  }

  // Kept for the delegate protocol; the shell never assigns it (scenes own their windows).
  const std::shared_ptr<SceneWindow>& window() const { return window_; }
  void setWindow(std::shared_ptr<SceneWindow> window) { window_ = std::move(window); }

 private:
  std::shared_ptr<SceneWindow> window_;
};

}  // namespace lumorel::shell
