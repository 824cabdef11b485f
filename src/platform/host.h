#pragma once
// The web-app host as the plug-ins see it: plug-in calls, events to JavaScript listeners, the web
// view, the served folder, life-cycle and URL notifications, background tasks. The real host is
// GTK 4 + WebKitGTK 6.0 (platform/gtk); tests use a recording host (tests/support).
//
// Threads: methods marked "main" must be called on the main queue; the others from any thread
// (the host hops to the main queue itself where it needs the web view).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/gesture.h"
#include "platform/json.h"

namespace lumorel {

class Ui;
class Host;

// One JavaScript invocation of a plug-in method. Finished exactly once by resolve or reject (later
// calls are ignored); either may be called from any thread and is delivered on the main queue.
class PluginCall {
 public:
  virtual ~PluginCall() = default;
  virtual const std::string& methodName() const = 0;
  virtual const std::string& callbackId() const = 0;
  virtual const Json& options() const = 0;
  virtual void resolve(const Json& result = Json()) = 0;
  virtual void reject(const std::string& message, const std::optional<std::string>& code = std::nullopt,
                      const std::optional<Json>& data = std::nullopt) = 0;
  virtual bool isFinished() const = 0;

  // Typed option lookups: absent when the key is missing or holds another JSON type.
  std::optional<std::string> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  std::optional<int64_t> getInt(const std::string& key) const;
  std::optional<double> getDouble(const std::string& key) const;
  std::optional<Json> getObject(const std::string& key) const;
  std::optional<Json> getArray(const std::string& key) const;
};
using PluginCallPtr = std::shared_ptr<PluginCall>;

struct PluginMethod {
  std::string name;
  std::string returnType = "promise";  // "promise", "callback" or "none"
};

// Base of every native plug-in. The host attaches itself and the plug-in's section of
// app.config.json, then calls load() once on the main queue, then routes calls to handleCall.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string identifier() const = 0;
  virtual std::string jsName() const = 0;
  virtual std::vector<PluginMethod> pluginMethods() const = 0;
  virtual void load() = 0;
  // Main. Unknown methods are rejected by the host before they get here.
  virtual void handleCall(const PluginCallPtr& call) = 0;
  // Termination, main: the host calls stop() on every plug-in, runs the main queue until each
  // isStopped() (within a deadline), and only then destroys them. stop() must not block: it keeps
  // new background work from starting and cancels what can be cancelled (transfers, clean-up).
  virtual void stop() {}
  // True once no thread runs any of this plug-in's work, so destroying it is safe.
  virtual bool isStopped() const { return true; }

  void attach(Host* host, Json config) {
    host_ = host;
    config_ = std::move(config);
  }
  Host* host() const { return host_; }
  const Json& config() const { return config_; }

  // Typed configuration lookups with a default; a key of another type reads as the default.
  bool configBool(const std::string& key, bool fallback) const;
  std::optional<std::string> configString(const std::string& key) const;
  std::optional<int64_t> configInt(const std::string& key) const;
  const Json* configValue(const std::string& key) const;

 protected:
  // Sends an event to this plug-in's JavaScript listeners (any thread).
  void notifyListeners(const std::string& event, const Json& data, bool retainUntilConsumed = false);

 private:
  Host* host_ = nullptr;
  Json config_ = Json::object();
};

// The web view. Main only. Script evaluation is asynchronous: the completion (optional) runs later
// on the main queue with the script's JSON-serialisable result or an error text.
class WebView {
 public:
  virtual ~WebView() = default;
  using ScriptCompletion = std::function<void(std::optional<Json> result, std::optional<std::string> error)>;
  virtual std::optional<std::string> url() const = 0;
  virtual void loadUrl(const std::string& url) = 0;
  virtual void reload() = 0;
  virtual void evaluateJavaScript(const std::string& script, ScriptCompletion completion = nullptr) = 0;
  // Injected at document start of every later page load.
  virtual void addUserScript(const std::string& source, bool mainFrameOnly) = 0;
  // Touch gestures over the page go to `recognizer` as well as to the page (which keeps its own
  // gestures). One recogniser at a time; false when the view has no touch input to offer.
  // By value: a host that offers touch input keeps the recogniser.
  virtual bool attachGestureRecognizer(
      std::shared_ptr<TouchGestureRecognizer> recognizer) {  // NOLINT(performance-unnecessary-value-param)
    (void)recognizer;
    return false;
  }
  virtual void detachGestureRecognizer() {}
};

enum class AppEvent {
  DidEnterBackground,
  WillEnterForeground,
  WillTerminate,
  MemoryWarning,
  OpenURL,           // info: {"url": "..."}
  OpenUniversalLink,  // info: {"url": "..."}
  // The web view's content process ended; info: {"reason": "crashed" | "exceeded_memory_limit" |
  // "terminated_by_api", "href": the page it showed}.
  WebContentProcessTerminated
};

using ObserverId = int64_t;
using BackgroundTaskId = int64_t;
inline constexpr BackgroundTaskId kInvalidBackgroundTask = 0;

class Host {
 public:
  virtual ~Host() = default;

  // Main. Null when the host has no web view (headless use).
  virtual WebView* webView() = 0;
  virtual Ui& ui() = 0;

  // The folder the web view serves ("" = the builtin bundle). The bridge form records the folder
  // for the next load without loading; the view-controller form records it and reloads at the root.
  virtual std::string serverBasePath() const = 0;
  virtual void setServerBasePath(const std::string& path) = 0;
  virtual void setServerBasePathAndReload(const std::string& path) = 0;  // main
  // The URL the web view loads instead of the bundle ("server": {"url"} in app.config.json).
  virtual std::optional<std::string> configuredServerUrl() const = 0;
  // The origin every page is served from: the configured server URL when there is one, else the
  // bundle scheme (app://localhost/). A path-keeping reload rebuilds the page URL on it.
  virtual std::string pageServerUrl() const { return configuredServerUrl().value_or("app://localhost/"); }
  // A top-level text of the host configuration, such as "appId".
  virtual std::optional<std::string> legacyConfigText(const std::string& key) const = 0;

  virtual Plugin* pluginNamed(const std::string& jsName) = 0;
  virtual void notifyListeners(const std::string& pluginJsName, const std::string& event, const Json& data,
                               bool retainUntilConsumed) = 0;
  // Keeps a call that answers after background work; the plug-in releases it once finished.
  virtual void saveCall(const PluginCallPtr& call) = 0;
  virtual void releaseCall(const PluginCallPtr& call) = 0;

  // Life-cycle and URL notifications; observers run on the main queue.
  virtual ObserverId addObserver(AppEvent event, std::function<void(const Json& info)> observer) = 0;
  virtual void removeObserver(ObserverId id) = 0;
  // The URL the app was launched with, if any.
  virtual std::optional<std::string> launchUrl() const = 0;

  // Work that must finish even when the app leaves the foreground. The expiration handler runs (on
  // the main queue) when the host can no longer keep the app alive; end exactly once.
  virtual BackgroundTaskId beginBackgroundTask(const std::string& name, Task expiration) = 0;
  virtual void endBackgroundTask(BackgroundTaskId id) = 0;

  // A plug-in stopped its start-up on a configuration error: the host shows it to the developer.
  virtual void reportStartupError(const std::string& pluginJsName, const std::string& message) = 0;
  virtual std::string osVersion() const = 0;
};

}  // namespace lumorel
