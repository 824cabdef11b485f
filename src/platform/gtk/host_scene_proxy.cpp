#include "platform/gtk/host_scene_proxy.h"

#include <algorithm>

namespace lumorel::gtk {

std::string urlForLog(const std::string& url) {
  std::string kept = url.substr(0, url.find_first_of("?#"));
  const size_t authority = kept.find("://");
  if (authority == std::string::npos) return kept;
  const size_t start = authority + 3;
  const size_t end = std::min(kept.find('/', start), kept.size());
  const size_t at = kept.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start) kept.erase(start, at + 1 - start);
  return kept;
}

void HostSceneProxy::sceneWillConnect(const Scene& scene, const SceneSession& session,
                                      const SceneConnectionOptions& options) {
  log_.debug("Scene " + scene.identifier + " connected (" + session.role + ", " + std::to_string(options.urls.size()) +
             " launch URL(s))");
}

void HostSceneProxy::sceneOpenURLContexts(const Scene&, const std::vector<UrlContext>& contexts) {
  if (!host_) {
    log_.warn("Opened URL dropped: no host yet");
    return;
  }
  for (const auto& context : contexts) {
    log_.info("Open URL " + urlForLog(context.url));
    host_->post(AppEvent::OpenURL, Json{{"url", context.url}});
  }
}

void HostSceneProxy::sceneContinueUserActivity(const Scene&, const UserActivity& activity) {
  if (!host_ || !activity.webpageUrl) return;
  log_.info("Open universal link " + urlForLog(*activity.webpageUrl));
  host_->post(AppEvent::OpenUniversalLink, Json{{"url", *activity.webpageUrl}});
}

}  // namespace lumorel::gtk
