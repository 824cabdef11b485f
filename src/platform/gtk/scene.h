#pragma once
// The desktop form of window scenes: a "scene" is the GTK application's window session. The shell's
// delegates and the host's scene-delegate proxy speak in these terms.
#include <optional>
#include <string>
#include <vector>

namespace lumorel::gtk {

struct Scene {
  enum class Kind { Window, Headless };  // a headless session (a control command) has no window
  Kind kind = Kind::Window;
  std::string identifier;
};

struct SceneSession {
  std::string role = "window-application";
};

// What a scene connected with: the URLs it was launched for.
struct SceneConnectionOptions {
  std::vector<std::string> urls;
};

struct UrlContext {
  std::string url;
};

// A continued activity: a web link that the desktop handed to the app.
struct UserActivity {
  std::string activityType = "browsing-web";
  std::optional<std::string> webpageUrl;
};

// The host's shared receiver of scene events; it spreads them to the host and its plug-ins.
class SceneDelegateProxy {
 public:
  virtual ~SceneDelegateProxy() = default;
  virtual void sceneWillConnect(const Scene& scene, const SceneSession& session,
                                const SceneConnectionOptions& options) = 0;
  virtual void sceneOpenURLContexts(const Scene& scene, const std::vector<UrlContext>& contexts) = 0;
  virtual void sceneContinueUserActivity(const Scene& scene, const UserActivity& activity) = 0;
};

}  // namespace lumorel::gtk
