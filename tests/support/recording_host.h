#pragma once
// A host, UI, web view and plug-in call that record everything the plug-ins do to them, for unit
// tests. Nothing is drawn or loaded; a test reads what was sent, posts life-cycle events, taps alert
// actions, expires background tasks. All record-keeping is thread-safe (plug-ins send events and
// finish calls from background queues); the test reads the records from its own thread.
//
// With a dispatcher, asynchronous answers (script completions, external-URL completions) are posted
// to its main queue, as the real host does; without one they run at once.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/ui.h"

namespace lumorel {

// ---- plug-in call ----

class FakePluginCall final : public PluginCall {
 public:
  explicit FakePluginCall(std::string methodName, Json options = Json::object(), std::string callbackId = "");
  static std::shared_ptr<FakePluginCall> make(std::string methodName, Json options = Json::object()) {
    return std::make_shared<FakePluginCall>(std::move(methodName), std::move(options));
  }

  const std::string& methodName() const override { return method_; }
  const std::string& callbackId() const override { return callbackId_; }
  const Json& options() const override { return options_; }
  // Only the first finish counts; later ones are ignored but counted.
  void resolve(const Json& result = Json()) override;
  void reject(const std::string& message, const std::optional<std::string>& code = std::nullopt,
              const std::optional<Json>& data = std::nullopt) override;
  bool isFinished() const override;

  bool wasResolved() const;
  bool wasRejected() const;
  int resolveCount() const;
  int rejectCount() const;
  // The result of the first resolve (absent when it was not resolved first).
  std::optional<Json> result() const;
  // The first reject's message, code and data (absent when it was not rejected first).
  std::optional<std::string> rejectMessage() const;
  std::optional<std::string> rejectCode() const;
  std::optional<Json> rejectData() const;

 private:
  std::string method_;
  Json options_;
  std::string callbackId_;
  mutable std::mutex mutex_;
  int resolves_ = 0;
  int rejects_ = 0;
  bool finished_ = false;
  std::optional<Json> result_;
  std::optional<std::string> rejectMessage_;
  std::optional<std::string> rejectCode_;
  std::optional<Json> rejectData_;
};

// ---- web view ----

class FakeWebView final : public WebView {
 public:
  struct UserScript {
    std::string source;
    bool mainFrameOnly = false;
  };
  // What a script evaluates to: a result or an error text.
  using ScriptResponder =
      std::function<std::pair<std::optional<Json>, std::optional<std::string>>(const std::string& script)>;

  explicit FakeWebView(Dispatcher* dispatcher = nullptr) : dispatcher_(dispatcher) {}

  std::optional<std::string> url() const override;
  void loadUrl(const std::string& url) override;
  void reload() override;
  void evaluateJavaScript(const std::string& script, ScriptCompletion completion = nullptr) override;
  void addUserScript(const std::string& source, bool mainFrameOnly) override;
  bool attachGestureRecognizer(std::shared_ptr<TouchGestureRecognizer> recognizer) override;
  void detachGestureRecognizer() override;
  // The recogniser a plug-in attached (null when none): a test feeds it touches.
  std::shared_ptr<TouchGestureRecognizer> gestureRecognizer() const;

  void setUrl(std::optional<std::string> url);
  // Without a responder, every script evaluates to no result and no error.
  void setScriptResponder(ScriptResponder responder);

  std::vector<std::string> loadedUrls() const;
  int reloadCount() const;
  std::vector<std::string> evaluatedScripts() const;
  std::vector<UserScript> userScripts() const;

 private:
  Dispatcher* dispatcher_;
  mutable std::mutex mutex_;
  std::optional<std::string> url_;
  std::vector<std::string> loaded_;
  int reloads_ = 0;
  std::vector<std::string> scripts_;
  std::vector<UserScript> userScripts_;
  ScriptResponder responder_;
  std::shared_ptr<TouchGestureRecognizer> recognizer_;
};

// ---- UI ----

class RecordingUi final : public Ui {
 public:
  struct PresentedAlert {
    AlertId id = 0;
    Alert alert;
    bool open = true;  // false once dismissed or an action was tapped
    std::vector<std::string> messages;  // every message it showed, the first one included
  };
  struct ShownOverlay {
    OverlayId id = 0;
    Overlay overlay;
    bool visible = true;
  };

  explicit RecordingUi(Dispatcher* dispatcher = nullptr) : dispatcher_(dispatcher) {}

  AlertId presentAlert(Alert alert) override;
  void dismissAlert(AlertId id) override;
  bool isAlertPresented() const override;
  void setAlertMessage(AlertId id, const std::string& message) override;
  OverlayId showOverlay(const Overlay& overlay) override;
  void hideOverlay(OverlayId id) override;
  void openExternalUrl(const std::string& url, std::function<void(bool opened)> completion) override;

  // Taps the action titled `title` on the newest open alert: closes the alert, then runs the handler
  // with `textFieldValues` (or, when none are given, the text fields' preset texts). False when no
  // open alert has such an action.
  bool tap(const std::string& title, std::optional<std::vector<std::string>> textFieldValues = std::nullopt);

  std::vector<PresentedAlert> alerts() const;
  // The newest alert still open.
  std::optional<PresentedAlert> topAlert() const;
  std::vector<ShownOverlay> overlays() const;
  int visibleOverlayCount() const;
  std::vector<std::string> openedUrls() const;
  // What openExternalUrl reports to its completion (default: handed over).
  void setOpenExternalResult(bool opened);

 private:
  Dispatcher* dispatcher_;
  mutable std::mutex mutex_;
  std::vector<PresentedAlert> alerts_;
  std::vector<ShownOverlay> overlays_;
  std::vector<std::string> openedUrls_;
  bool openResult_ = true;
  int64_t nextId_ = 1;
};

// ---- host ----

class RecordingHost final : public Host {
 public:
  struct SentEvent {
    std::string plugin;
    std::string name;
    Json data;
    bool retained = false;
  };
  struct BasePathChange {
    std::string path;
    bool withReload = false;  // the view-controller form (records and reloads)
  };
  struct BackgroundTask {
    BackgroundTaskId id = kInvalidBackgroundTask;
    std::string name;
    int endCount = 0;
    bool expired = false;
  };
  struct StartupError {
    std::string plugin;
    std::string message;
  };

  explicit RecordingHost(Dispatcher* dispatcher = nullptr);

  // ---- Host ----
  WebView* webView() override;
  Ui& ui() override { return ui_; }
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
  std::optional<std::string> launchUrl() const override;
  BackgroundTaskId beginBackgroundTask(const std::string& name, Task expiration) override;
  void endBackgroundTask(BackgroundTaskId id) override;
  void reportStartupError(const std::string& pluginJsName, const std::string& message) override;
  std::string osVersion() const override;

  // ---- set-up ----
  FakeWebView& fakeWebView() { return webView_; }
  RecordingUi& recordingUi() { return ui_; }
  // Headless: webView() returns null.
  void setHeadless(bool headless);
  void setConfiguredServerUrl(std::optional<std::string> url);
  void setLegacyConfigText(const std::string& key, std::optional<std::string> value);
  void registerPlugin(const std::string& jsName, Plugin* plugin);
  void setLaunchUrl(std::optional<std::string> url);
  void setOsVersion(std::string version);

  // ---- driving ----
  // Runs the observers of `event` (in the order they were added) on the calling thread.
  void post(AppEvent event, const Json& info = Json::object());
  // Runs the expiration handler of a background task that was begun and not ended. False otherwise.
  bool expireBackgroundTask(BackgroundTaskId id);

  // ---- records ----
  std::vector<SentEvent> events() const;
  std::vector<SentEvent> eventsNamed(const std::string& name) const;
  std::optional<SentEvent> lastEvent(const std::string& name) const;
  void clearEvents();
  std::vector<BasePathChange> basePathChanges() const;
  // Calls saved and not yet released, in the order they were saved.
  std::vector<PluginCallPtr> savedCalls() const;
  int saveCount() const;
  int releaseCount() const;
  int observerCount(AppEvent event) const;
  std::vector<BackgroundTask> backgroundTasks() const;
  // Begun and not yet ended.
  int activeBackgroundTaskCount() const;
  std::vector<StartupError> startupErrors() const;

 private:
  struct Observer {
    ObserverId id;
    AppEvent event;
    std::function<void(const Json&)> callback;
  };

  FakeWebView webView_;
  RecordingUi ui_;
  mutable std::mutex mutex_;
  bool headless_ = false;
  std::string serverBasePath_;
  std::optional<std::string> configuredServerUrl_;
  std::map<std::string, std::string> legacyConfig_;
  std::map<std::string, Plugin*> plugins_;
  std::optional<std::string> launchUrl_;
  std::string osVersion_ = "6.1.0";
  std::vector<SentEvent> events_;
  std::vector<BasePathChange> basePathChanges_;
  std::vector<PluginCallPtr> saved_;
  int saves_ = 0;
  int releases_ = 0;
  std::vector<Observer> observers_;
  ObserverId nextObserver_ = 1;
  std::vector<BackgroundTask> tasks_;
  std::map<BackgroundTaskId, Task> expirations_;
  BackgroundTaskId nextTask_ = 1;
  std::vector<StartupError> startupErrors_;
};

}  // namespace lumorel
