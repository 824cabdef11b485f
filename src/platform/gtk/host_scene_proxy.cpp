/*
 * Turns scene events into posts to the attached host, each carrying the URL as a JSON object with
 * the key "url". Connecting a scene only writes a log line; its launch URLs are counted there, not
 * posted.
 */
#include "platform/gtk/host_scene_proxy.h"

namespace lumorel::gtk {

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
  // Each URL is posted on its own and in order, so two contexts give two OpenURL events.
  for (const auto& context : contexts) {
    log_.info("Open URL " + context.url);
    host_->post(AppEvent::OpenURL, Json{{"url", context.url}});
  }
}

void HostSceneProxy::sceneContinueUserActivity(const Scene&, const UserActivity& activity) {
  // An activity without a web link has nothing to post.
  if (!host_ || !activity.webpageUrl) return;
  log_.info("Open universal link " + *activity.webpageUrl);
  host_->post(AppEvent::OpenUniversalLink, Json{{"url", *activity.webpageUrl}});
}

}  // namespace lumorel::gtk
