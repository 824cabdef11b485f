/*
 * Connects a window scene to its window and controller, both made by the environment's factories,
 * and then passes scene events on to the proxy if there is one.
 */
#include "app_shell/scene_delegate.h"

namespace lumorel::shell {

void SceneDelegate::willConnect(const gtk::Scene& scene, const gtk::SceneSession& session,
                                const gtk::SceneConnectionOptions& options) {
  // Other kinds of scene get no window, and the proxy is not told of them.
  if (scene.kind != gtk::Scene::Kind::Window) return;
  window_ = environment_.makeWindow(scene);
  // The factory may return null; the proxy still hears of the scene.
  if (window_) {
    window_->setRootViewController(environment_.makeViewController());
    window_->makeKeyAndVisible();
  }
  // The window is on screen with the host's controller before the host hears of the scene.
  if (environment_.proxy) environment_.proxy->sceneWillConnect(scene, session, options);
}

void SceneDelegate::openURLContexts(const gtk::Scene& scene, const std::vector<gtk::UrlContext>& contexts) {
  if (environment_.proxy) environment_.proxy->sceneOpenURLContexts(scene, contexts);
}

void SceneDelegate::continueUserActivity(const gtk::Scene& scene, const gtk::UserActivity& activity) {
  if (environment_.proxy) environment_.proxy->sceneContinueUserActivity(scene, activity);
}

}  // namespace lumorel::shell
