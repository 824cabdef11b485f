/*
 * Stands in for the host application: plug-in calls, web view, alerts and overlays, events and
 * background tasks are recorded instead of performed. Code under test drives the interface
 * methods, while a test sets the answers, triggers taps, events or expirations, and reads back
 * copies of the records. Each fake guards its state with its own mutex. Test-supplied callbacks
 * are copied or moved out and run after that mutex is released, so they can call the same fake
 * again.
 */
#include "support/recording_host.h"

#include <algorithm>
#include <atomic>

namespace lumorel {
namespace {

// Runs a completion the way the real host does: later, on the main queue — or at once without one.
void deliver(Dispatcher* dispatcher, Task task) {
  // Without a dispatcher the task runs before deliver() returns, so callers must have released
  // their mutex by then.
  if (dispatcher)
    dispatcher->main().async(std::move(task));
  else
    task();
}

}  // namespace

// ---- FakePluginCall ----

FakePluginCall::FakePluginCall(std::string methodName, Json options, std::string callbackId)
    : method_(std::move(methodName)), options_(std::move(options)), callbackId_(std::move(callbackId)) {
  if (callbackId_.empty()) {
    // One counter serves all calls in the process, giving "callback-1", "callback-2" and so on;
    // being atomic, it gives no number twice across threads. An id passed in by the test is kept
    // and uses up no number.
    static std::atomic<int64_t> next{1};
    callbackId_ = "callback-" + std::to_string(next++);
  }
}

void FakePluginCall::resolve(const Json& result) {
  std::lock_guard lock(mutex_);
  // Counted before the finished check, so repeated answers show in the counts while the first
  // answer stays. After resolve(a) and then reject("x"), both counts are 1, result() is a and
  // rejectMessage() is empty.
  ++resolves_;
  if (finished_) return;
  finished_ = true;
  result_ = result;
}

void FakePluginCall::reject(const std::string& message, const std::optional<std::string>& code,
                            const std::optional<Json>& data) {
  std::lock_guard lock(mutex_);
  ++rejects_;
  if (finished_) return;
  finished_ = true;
  rejectMessage_ = message;
  rejectCode_ = code;
  rejectData_ = data;
}

bool FakePluginCall::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool FakePluginCall::wasResolved() const {
  std::lock_guard lock(mutex_);
  // Tells whether a resolve won, not whether one was attempted; resolveCount() shows attempts. It
  // and wasRejected() can't both be true, because only the first answer is stored.
  return result_.has_value();
}

bool FakePluginCall::wasRejected() const {
  std::lock_guard lock(mutex_);
  return rejectMessage_.has_value();
}

int FakePluginCall::resolveCount() const {
  std::lock_guard lock(mutex_);
  return resolves_;
}

int FakePluginCall::rejectCount() const {
  std::lock_guard lock(mutex_);
  return rejects_;
}

std::optional<Json> FakePluginCall::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

std::optional<std::string> FakePluginCall::rejectMessage() const {
  std::lock_guard lock(mutex_);
  return rejectMessage_;
}

std::optional<std::string> FakePluginCall::rejectCode() const {
  std::lock_guard lock(mutex_);
  return rejectCode_;
}

std::optional<Json> FakePluginCall::rejectData() const {
  std::lock_guard lock(mutex_);
  return rejectData_;
}

// ---- FakeWebView ----

std::optional<std::string> FakeWebView::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

void FakeWebView::loadUrl(const std::string& url) {
  std::lock_guard lock(mutex_);
  loaded_.push_back(url);
  // The new address is visible at once, with no loading phase. setUrl() also changes it but leaves
  // loadedUrls() alone, which lets a test imitate navigation that the code under test did not ask
  // for.
  url_ = url;
}

void FakeWebView::reload() {
  std::lock_guard lock(mutex_);
  ++reloads_;
}

void FakeWebView::evaluateJavaScript(const std::string& script, ScriptCompletion completion) {
  ScriptResponder responder;
  {
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
    responder = responder_;
  }
  // Without a completion the script is recorded but the responder is never asked.
  if (!completion) return;
  // The responder runs now, on the calling thread and outside the lock; just the delivery of its
  // answer is deferred. With no responder the completion gets neither a result nor an error.
  auto answer = responder
                    ? responder(script)
                    : std::pair<std::optional<Json>, std::optional<std::string>>{std::nullopt, std::nullopt};
  deliver(dispatcher_, [completion = std::move(completion), answer = std::move(answer)] {
    completion(answer.first, answer.second);
  });
}

void FakeWebView::addUserScript(const std::string& source, bool mainFrameOnly) {
  std::lock_guard lock(mutex_);
  userScripts_.push_back({source, mainFrameOnly});
}

void FakeWebView::setUrl(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

void FakeWebView::setScriptResponder(ScriptResponder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<std::string> FakeWebView::loadedUrls() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

int FakeWebView::reloadCount() const {
  std::lock_guard lock(mutex_);
  return reloads_;
}

std::vector<std::string> FakeWebView::evaluatedScripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::vector<FakeWebView::UserScript> FakeWebView::userScripts() const {
  std::lock_guard lock(mutex_);
  return userScripts_;
}

bool FakeWebView::attachGestureRecognizer(std::shared_ptr<TouchGestureRecognizer> recognizer) {
  std::lock_guard lock(mutex_);
  // A second attach replaces the first recognizer without a detach.
  recognizer_ = std::move(recognizer);
  return true;
}

void FakeWebView::detachGestureRecognizer() {
  std::lock_guard lock(mutex_);
  recognizer_.reset();
}

std::shared_ptr<TouchGestureRecognizer> FakeWebView::gestureRecognizer() const {
  std::lock_guard lock(mutex_);
  return recognizer_;
}

// ---- RecordingUi ----

AlertId RecordingUi::presentAlert(Alert alert) {
  std::lock_guard lock(mutex_);
  // Alerts and overlays draw from the same counter, so an alert, an overlay and another alert get
  // three consecutive ids and no id names both kinds.
  AlertId id = nextId_++;
  // Copied before the alert is moved into the record, which would leave its message unspecified.
  // The copy becomes the first entry of the message history.
  std::string message = alert.message;
  alerts_.push_back({id, std::move(alert), true, {std::move(message)}});
  return id;
}

void RecordingUi::setAlertMessage(AlertId id, const std::string& message) {
  std::lock_guard lock(mutex_);
  for (auto& a : alerts_) {
    // An update that arrives after the alert was closed is dropped, so the record keeps the text
    // last shown while it was open.
    if (a.id != id || !a.open) continue;
    a.alert.message = message;
    a.messages.push_back(message);
  }
}

void RecordingUi::dismissAlert(AlertId id) {
  std::lock_guard lock(mutex_);
  // A dismissed alert stays in the list, marked closed, so alerts() still reports it.
  for (auto& a : alerts_)
    if (a.id == id) a.open = false;
}

bool RecordingUi::isAlertPresented() const {
  std::lock_guard lock(mutex_);
  return std::any_of(alerts_.begin(), alerts_.end(), [](const auto& a) { return a.open; });
}

OverlayId RecordingUi::showOverlay(const Overlay& overlay) {
  std::lock_guard lock(mutex_);
  OverlayId id = nextId_++;
  overlays_.push_back({id, overlay, true});
  return id;
}

void RecordingUi::hideOverlay(OverlayId id) {
  std::lock_guard lock(mutex_);
  for (auto& o : overlays_)
    if (o.id == id) o.visible = false;
}

void RecordingUi::openExternalUrl(const std::string& url, std::function<void(bool opened)> completion) {
  bool opened;
  {
    std::lock_guard lock(mutex_);
    openedUrls_.push_back(url);
    // The answer is fixed at the time of the call; a later setOpenExternalResult() does not alter
    // a completion already queued.
    opened = openResult_;
  }
  if (completion) deliver(dispatcher_, [completion = std::move(completion), opened] { completion(opened); });
}

bool RecordingUi::tap(const std::string& title, std::optional<std::vector<std::string>> textFieldValues) {
  std::function<void(const std::vector<std::string>&)> handler;
  std::vector<std::string> values;
  {
    std::lock_guard lock(mutex_);
    // Searches from the newest, so the tap reaches just the topmost open alert. If A is open
    // beneath B, a title found only on A gives false.
    auto alert = std::find_if(alerts_.rbegin(), alerts_.rend(), [](const auto& a) { return a.open; });
    if (alert == alerts_.rend()) return false;
    auto& actions = alert->alert.actions;
    auto action =
        std::find_if(actions.begin(), actions.end(), [&](const auto& a) { return a.title == title; });
    // A title that is not on the alert leaves it open, so the test can try another tap.
    if (action == actions.end()) return false;
    alert->open = false;
    // Copied because the handler runs unlocked and may present an alert; growing alerts_ can move
    // its elements and would invalidate a reference into them.
    handler = action->handler;
    if (textFieldValues) {
      values = std::move(*textFieldValues);
    } else {
      // With no values given, the fields answer with the text they were presented with, as if the
      // user had typed nothing.
      for (const auto& field : alert->alert.textFields) values.push_back(field.text);
    }
  }
  // The alert is closed before its handler runs, as a real alert is, so the handler may present another.
  if (handler) handler(values);
  return true;
}

std::vector<RecordingUi::PresentedAlert> RecordingUi::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

std::optional<RecordingUi::PresentedAlert> RecordingUi::topAlert() const {
  std::lock_guard lock(mutex_);
  // Same choice of alert as tap(), so a test can inspect the alert that the next tap will reach.
  for (auto it = alerts_.rbegin(); it != alerts_.rend(); ++it)
    if (it->open) return *it;
  return std::nullopt;
}

std::vector<RecordingUi::ShownOverlay> RecordingUi::overlays() const {
  std::lock_guard lock(mutex_);
  return overlays_;
}

int RecordingUi::visibleOverlayCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(overlays_.begin(), overlays_.end(), [](const auto& o) { return o.visible; }));
}

std::vector<std::string> RecordingUi::openedUrls() const {
  std::lock_guard lock(mutex_);
  return openedUrls_;
}

void RecordingUi::setOpenExternalResult(bool opened) {
  std::lock_guard lock(mutex_);
  openResult_ = opened;
}

// ---- RecordingHost ----

RecordingHost::RecordingHost(Dispatcher* dispatcher) : webView_(dispatcher), ui_(dispatcher) {}

WebView* RecordingHost::webView() {
  std::lock_guard lock(mutex_);
  // Headless mode only hides the web view: the object and its records stay, and are reachable
  // again once the mode is turned off.
  return headless_ ? nullptr : &webView_;
}

std::string RecordingHost::serverBasePath() const {
  std::lock_guard lock(mutex_);
  return serverBasePath_;
}

void RecordingHost::setServerBasePath(const std::string& path) {
  std::lock_guard lock(mutex_);
  serverBasePath_ = path;
  basePathChanges_.push_back({path, false});
}

void RecordingHost::setServerBasePathAndReload(const std::string& path) {
  std::lock_guard lock(mutex_);
  serverBasePath_ = path;
  // The flag is the sole trace of the reload: webView_ is not touched, so its reloadCount() does
  // not rise.
  basePathChanges_.push_back({path, true});
}

std::optional<std::string> RecordingHost::configuredServerUrl() const {
  std::lock_guard lock(mutex_);
  return configuredServerUrl_;
}

std::optional<std::string> RecordingHost::legacyConfigText(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = legacyConfig_.find(key);
  if (it == legacyConfig_.end()) return std::nullopt;
  return it->second;
}

Plugin* RecordingHost::pluginNamed(const std::string& jsName) {
  std::lock_guard lock(mutex_);
  auto it = plugins_.find(jsName);
  // The host doesn't own registered plug-ins, so one must stay alive for as long as it can be
  // looked up here.
  return it == plugins_.end() ? nullptr : it->second;
}

void RecordingHost::notifyListeners(const std::string& pluginJsName, const std::string& event,
                                    const Json& data, bool retainUntilConsumed) {
  std::lock_guard lock(mutex_);
  // The event is recorded only; no listener is run, and the retain flag is kept for the test to
  // check.
  events_.push_back({pluginJsName, event, data, retainUntilConsumed});
}

void RecordingHost::saveCall(const PluginCallPtr& call) {
  std::lock_guard lock(mutex_);
  ++saves_;
  // Holds a share of the call, which keeps it alive until it is released.
  saved_.push_back(call);
}

void RecordingHost::releaseCall(const PluginCallPtr& call) {
  std::lock_guard lock(mutex_);
  ++releases_;
  // Removes all entries for the call. Saving it twice and releasing it once gives saveCount() 2,
  // releaseCount() 1 and no saved calls. Releasing a call that was not saved is counted too.
  std::erase(saved_, call);
}

ObserverId RecordingHost::addObserver(AppEvent event, std::function<void(const Json& info)> observer) {
  std::lock_guard lock(mutex_);
  ObserverId id = nextObserver_++;
  // Appended in order of registration, which is also the order in which post() calls the observers
  // of an event.
  observers_.push_back({id, event, std::move(observer)});
  return id;
}

void RecordingHost::removeObserver(ObserverId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [id](const Observer& o) { return o.id == id; });
}

std::optional<std::string> RecordingHost::launchUrl() const {
  std::lock_guard lock(mutex_);
  return launchUrl_;
}

BackgroundTaskId RecordingHost::beginBackgroundTask(const std::string& name, Task expiration) {
  std::lock_guard lock(mutex_);
  BackgroundTaskId id = nextTask_++;
  tasks_.push_back({id, name, 0, false});
  // The handler is kept apart from the task's record: the record stays for inspection, the handler
  // goes when the task ends.
  expirations_[id] = std::move(expiration);
  return id;
}

void RecordingHost::endBackgroundTask(BackgroundTaskId id) {
  std::lock_guard lock(mutex_);
  // Counted rather than flagged, so a task ended twice shows an endCount of 2.
  for (auto& t : tasks_)
    if (t.id == id) ++t.endCount;
  expirations_.erase(id);
}

void RecordingHost::reportStartupError(const std::string& pluginJsName, const std::string& message) {
  std::lock_guard lock(mutex_);
  startupErrors_.push_back({pluginJsName, message});
}

std::string RecordingHost::osVersion() const {
  std::lock_guard lock(mutex_);
  return osVersion_;
}

void RecordingHost::setHeadless(bool headless) {
  std::lock_guard lock(mutex_);
  headless_ = headless;
}

void RecordingHost::setConfiguredServerUrl(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  configuredServerUrl_ = std::move(url);
}

void RecordingHost::setLegacyConfigText(const std::string& key, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  // Passing nullopt removes the key, so legacyConfigText() reports it as absent rather than empty.
  if (value)
    legacyConfig_[key] = *value;
  else
    legacyConfig_.erase(key);
}

void RecordingHost::registerPlugin(const std::string& jsName, Plugin* plugin) {
  std::lock_guard lock(mutex_);
  plugins_[jsName] = plugin;
}

void RecordingHost::setLaunchUrl(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  launchUrl_ = std::move(url);
}

void RecordingHost::setOsVersion(std::string version) {
  std::lock_guard lock(mutex_);
  osVersion_ = std::move(version);
}

void RecordingHost::post(AppEvent event, const Json& info) {
  std::vector<std::function<void(const Json&)>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // The list is fixed before the first callback runs. An observer removed by an earlier callback
    // still gets this event, and one added during it waits for the next post().
    for (const auto& o : observers_)
      if (o.event == event) callbacks.push_back(o.callback);
  }
  // Outside the lock: an observer may add or remove observers, or send events.
  for (const auto& callback : callbacks) callback(info);
}

bool RecordingHost::expireBackgroundTask(BackgroundTaskId id) {
  Task expiration;
  {
    std::lock_guard lock(mutex_);
    auto it = expirations_.find(id);
    // Unknown and already ended tasks have no entry here, and neither counts as expired.
    if (it == expirations_.end()) return false;
    // Copied so that it can run unlocked: a handler that ends its own task calls
    // endBackgroundTask(), which takes the mutex and erases this entry.
    expiration = it->second;
    for (auto& t : tasks_)
      if (t.id == id) t.expired = true;
  }
  if (expiration) expiration();
  // Expiring does not end the task: if the handler leaves it open, it still counts as active and
  // can be expired again. True is returned even when the task was begun with an empty handler.
  return true;
}

std::vector<RecordingHost::SentEvent> RecordingHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingHost::SentEvent> RecordingHost::eventsNamed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<SentEvent> result;
  // Matches on the event name alone, whichever plug-in sent it, and keeps the order of sending.
  for (const auto& e : events_)
    if (e.name == name) result.push_back(e);
  return result;
}

std::optional<RecordingHost::SentEvent> RecordingHost::lastEvent(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // Searches backwards for the newest match; earlier events of the same name are passed over.
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (it->name == name) return *it;
  return std::nullopt;
}

void RecordingHost::clearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<RecordingHost::BasePathChange> RecordingHost::basePathChanges() const {
  std::lock_guard lock(mutex_);
  return basePathChanges_;
}

std::vector<PluginCallPtr> RecordingHost::savedCalls() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

int RecordingHost::saveCount() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

int RecordingHost::releaseCount() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

int RecordingHost::observerCount(AppEvent event) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(observers_.begin(), observers_.end(),
                                        [event](const Observer& o) { return o.event == event; }));
}

std::vector<RecordingHost::BackgroundTask> RecordingHost::backgroundTasks() const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

int RecordingHost::activeBackgroundTaskCount() const {
  std::lock_guard lock(mutex_);
  // An expired task that was not ended still counts, which exposes code that forgets to end its
  // task on expiration.
  return static_cast<int>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return t.endCount == 0; }));
}

std::vector<RecordingHost::StartupError> RecordingHost::startupErrors() const {
  std::lock_guard lock(mutex_);
  return startupErrors_;
}

}  // namespace lumorel
