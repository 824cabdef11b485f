#pragma once
// The scene-delegate proxy of the GTK host: opened URLs become the host's open-URL notification,
// continued web activities its open-universal-link notification. Main only.
#include "platform/gtk/gtk_host.h"
#include "platform/gtk/scene.h"

namespace lumorel::gtk {

// An opened URL as the log shows it: scheme, host and path. Query, fragment and user information are
// left out, since deep links carry magic-link and sign-in tokens there.
std::string urlForLog(const std::string& url);

class HostSceneProxy final : public SceneDelegateProxy {
 public:
  explicit HostSceneProxy(const ShellLog& log) : log_(log) {}
  // The host of the connected scene; events before a host exists (or after it is gone) are logged
  // and dropped.
  void attach(GtkHost* host) { host_ = host; }

  void sceneWillConnect(const Scene& scene, const SceneSession& session,
                        const SceneConnectionOptions& options) override;
  void sceneOpenURLContexts(const Scene& scene, const std::vector<UrlContext>& contexts) override;
  void sceneContinueUserActivity(const Scene& scene, const UserActivity& activity) override;

 private:
  const ShellLog& log_;
  GtkHost* host_ = nullptr;
};

}  // namespace lumorel::gtk
