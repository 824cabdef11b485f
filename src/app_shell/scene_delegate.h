#pragma once
// The scene delegate in its desktop form: a connecting window scene gets a window whose root is the
// host's web view controller; the scene's events go to the host's scene-delegate proxy unchanged.
#include <functional>
#include <memory>
#include <vector>

#include "app_shell/scene_window.h"
#include "platform/gtk/scene.h"

namespace lumorel::shell {

struct SceneDelegateEnvironment {
  std::function<std::shared_ptr<SceneWindow>(const gtk::Scene&)> makeWindow;
  // The host's web view controller, made with no arguments from the scene.
  std::function<std::unique_ptr<gtk::ViewController>()> makeViewController;
  gtk::SceneDelegateProxy* proxy = nullptr;
};

class SceneDelegate {
 public:
  explicit SceneDelegate(SceneDelegateEnvironment environment) : environment_(std::move(environment)) {}

  void willConnect(const gtk::Scene& scene, const gtk::SceneSession& session,
                   const gtk::SceneConnectionOptions& options);
  void openURLContexts(const gtk::Scene& scene, const std::vector<gtk::UrlContext>& contexts);
  void continueUserActivity(const gtk::Scene& scene, const gtk::UserActivity& activity);

  const std::shared_ptr<SceneWindow>& window() const { return window_; }
  void setWindow(std::shared_ptr<SceneWindow> window) { window_ = std::move(window); }

 private:
  SceneDelegateEnvironment environment_;
  std::shared_ptr<SceneWindow> window_;
};

}  // namespace lumorel::shell
