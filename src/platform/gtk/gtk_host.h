#pragma once
// The web-app host on GTK 4 + WebKitGTK 6.0: its web view controller (a GtkOverlay holding the web
// view, the start-up error banner and the overlays of the UI), the bridge between page and plug-ins,
// the served folder, life-cycle notifications and background tasks. One per window; main only,
// except where host.h allows any thread.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/app_package.h"
#include "platform/gtk/app_scheme.h"
#include "platform/gtk/background_tasks.h"
#include "platform/gtk/gtk_ui.h"
#include "platform/gtk/gtk_web_view.h"
#include "platform/gtk/listener_registry.h"
#include "platform/gtk/page_channel.h"
#include "platform/gtk/shell_log.h"
#include "platform/gtk/view_controller.h"
#include "platform/host.h"
#include "platform/thread_annotations.h"

namespace lumorel::gtk {

struct HostSetup {
  const AppPackage* package = nullptr;
  std::filesystem::path containerRoot;  // the web view keeps its storage under Library/ here
  Queue* mainQueue = nullptr;
  const ShellLog* log = nullptr;
  std::optional<std::string> launchUrl;
  // How long termination waits for the plug-ins' background work to end.
  Millis stopTimeout{5000};
};

class GtkHost final : public Host, public ViewController {
 public:
  explicit GtkHost(HostSetup setup);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // The view-controller side: the widget the scene's window shows.
  GtkWidget* view() const override { return root_; }
  // Takes the plug-ins, hands each its configuration section, installs the page's plug-in objects,
  // loads the plug-ins in order and finally loads the start page.
  void installPlugins(std::vector<std::unique_ptr<Plugin>> plugins);
  // Delivers a life-cycle or URL notification to the observers (main).
  void post(AppEvent event, const Json& info = Json::object());
  // Termination: will-terminate to the observers; the plug-ins stop and their background work
  // drains (the main queue keeps running meanwhile, up to stopTimeout); open background tasks
  // expire; plug-ins are destroyed in reverse order of loading. A plug-in whose work is still
  // running then is not destroyed (a thread still uses it) and false is returned: the caller should
  // end the process without tearing down what that work may reach.
  bool terminate();
  // The JavaScript name of every plug-in that stopped its start-up, with its message.
  const std::map<std::string, std::string>& stoppedPlugins() const { return stopped_; }
  GtkWebView& gtkWebView() { return *webView_; }
  // The URL the web view starts with: the configured server URL, else the app scheme's root.
  std::string startUrl() const;
  size_t openBackgroundTasks() const { return tasks_.openCount(); }
  // Called once, at the first frame the window paints after the first page finished loading
  // (start-up measurements).
  void onFirstPaintAfterLoad(std::function<void()> callback) { firstPaint_ = std::move(callback); }

  // Host
  WebView* webView() override { return webView_.get(); }
  Ui& ui() override { return *ui_; }
  std::string serverBasePath() const override;
  void setServerBasePath(const std::string& path) override;
  void setServerBasePathAndReload(const std::string& path) override;
  std::optional<std::string> configuredServerUrl() const override;
  std::optional<std::string> legacyConfigText(const std::string& key) const override;
  Plugin* pluginNamed(const std::string& jsName) override;
  void notifyListeners(const std::string& pluginJsName, const std::string& event, const Json& data,
                       bool retainUntilConsumed) override;
  void saveCall(const PluginCallPtr& call) override;
  void releaseCall(const PluginCallPtr& call) override;
  ObserverId addObserver(AppEvent event, std::function<void(const Json& info)> observer) override;
  void removeObserver(ObserverId id) override;
  std::optional<std::string> launchUrl() const override { return setup_.launchUrl; }
  BackgroundTaskId beginBackgroundTask(const std::string& name, Task expiration) override;
  void endBackgroundTask(BackgroundTaskId id) override;
  void reportStartupError(const std::string& pluginJsName, const std::string& message) override;
  std::string osVersion() const override;

 private:
  static void onScriptMessage(WebKitUserContentManager*, JSCValue* value, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  void receive(const std::string& text);
  void routeCall(const struct BridgeMessage& message);
  void logConsole(const struct BridgeMessage& message);
  std::filesystem::path servedFolder() const;
  void onMain(Task task);

  HostSetup setup_;
  std::string appOrigin_;
  std::string bridgeToken_;
  GtkWidget* root_ = nullptr;  // GtkOverlay, owned by us until a window adopts it
  GtkWidget* banner_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<AppScheme> scheme_;
  std::unique_ptr<GtkWebView> webView_;
  std::unique_ptr<GtkUi> ui_;
  std::shared_ptr<PageChannel> channel_;
  ListenerRegistry listeners_;
  BackgroundTasks tasks_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::string, std::string> stopped_;
  std::set<PluginCallPtr> savedCalls_;

  mutable Mutex basePathMutex_;
  std::string basePath_ LUMOREL_GUARDED_BY(basePathMutex_);

  Mutex observersMutex_;
  ObserverId nextObserverId_ LUMOREL_GUARDED_BY(observersMutex_) = 1;
  std::map<ObserverId, std::pair<AppEvent, std::function<void(const Json&)>>> observers_
      LUMOREL_GUARDED_BY(observersMutex_);
  bool terminated_ = false;
  bool workLeftRunning_ = false;
  std::function<void()> firstPaint_;
  // Work queued for the main thread by other threads checks this before touching the host.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace lumorel::gtk
