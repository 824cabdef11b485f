/*
 * Ties one web view to a set of plug-ins. The constructor builds the view, the app scheme and the
 * page channel, then installPlugins attaches the plug-ins, adds the page script and loads the
 * start page. A page message goes from onScriptMessage through receive to routeCall, which hands a
 * BridgeCall to the plug-in, and events return through channel_. State without a lock belongs to
 * the main thread, and onMain brings work from other threads there. The served path and the
 * observers have a mutex each. terminate must run before the members go, so the destructor starts
 * with it.
 */
#include "platform/gtk/gtk_host.h"

#include <sys/utsname.h>

#include <fstream>
#include <variant>

#include "platform/gtk/bridge_call.h"
#include "platform/gtk/bridge_message.h"
#include "platform/gtk/bridge_script.h"
#include "platform/plugin_shutdown.h"

namespace lumorel::gtk {
namespace {

// The signal detail "script-message-received::lumorel" in the constructor spells out the same
// name. If the two differ, page messages no longer reach onScriptMessage.
constexpr const char* kMessageHandler = "lumorel";

// Page text in the log stays on its line: a page cannot write what looks like a line of the shell.
std::string oneLine(const std::string& text, size_t limit) {
  // The limit counts bytes of the input, before escaping, so the result can be longer than it.
  // With limit 4, "ab\ncd" is cut to "ab\nc" and comes out as ab\nc on one line, followed by
  // "...".
  std::string line;
  for (char c : text.substr(0, limit)) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
      line += '?';
    else
      line += c;
  }
  if (text.size() > limit) line += "...";
  return line;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when AppEvent grows. The final return covers a value outside the enumeration.
std::string describe(AppEvent event) {
  switch (event) {
    case AppEvent::DidEnterBackground: return "did-enter-background";
    case AppEvent::WillEnterForeground: return "will-enter-foreground";
    case AppEvent::WillTerminate: return "will-terminate";
    case AppEvent::MemoryWarning: return "memory-warning";
    case AppEvent::OpenURL: return "open-url";
    case AppEvent::OpenUniversalLink: return "open-universal-link";
    case AppEvent::WebContentProcessTerminated: return "web-content-process-terminated";
  }
  return "unknown";
}

}  // namespace

// The order matters: the origin is settled before GtkWebView receives it, and the scheme is
// registered on the context before a view uses that context. A configured server URL without a
// host has no origin, so kAppOrigin takes its place.
GtkHost::GtkHost(HostSetup setup) : setup_(std::move(setup)) {
  auto serverUrl = configuredServerUrl();
  appOrigin_ = serverUrl ? originOfUrl(*serverUrl).value_or(kAppOrigin) : kAppOrigin;
  bridgeToken_ = newBridgeToken();

  // Storage of the page (local storage, IndexedDB, caches) lives in the app container, so two apps
  // never share it and removing the container resets the app.
  std::string data = (setup_.containerRoot / "Library" / "WebKit").string();
  std::string cache = (setup_.containerRoot / "Library" / "Caches" / "WebKit").string();
  WebKitNetworkSession* session = webkit_network_session_new(data.c_str(), cache.c_str());
  WebKitWebContext* context = webkit_web_context_new();
  // The scheme gets a function instead of a fixed path, so a call made after setServerBasePath
  // sees the new folder.
  scheme_ = std::make_unique<AppScheme>([this] { return servedFolder(); },
                                        [this](const std::string& line) { setup_.log->warn(line); });
  scheme_->registerOn(context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive while nobody listens.
  g_signal_connect(content, "script-message-received::lumorel", G_CALLBACK(&GtkHost::onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // The web inspector is available only in a verbose shell.
  webkit_settings_set_enable_developer_extras(settings, setup_.log->verbose());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session,
                                       "user-content-manager", content, "settings", settings, nullptr));
  // The view took its own references to these four objects when it was built, so the ones held
  // here are given up.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  g_object_unref(session);
  gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkHost::onLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkHost::onWebProcessTerminated), this);

  root_ = gtk_overlay_new();
  // Turns the floating reference into one the host owns. The root then survives being taken out of
  // a window, until the destructor drops that reference.
  g_object_ref_sink(root_);
  gtk_overlay_set_child(GTK_OVERLAY(root_), GTK_WIDGET(view_));
  banner_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_valign(banner_, GTK_ALIGN_START);
  // Hidden until reportStartupError puts the first message in it.
  gtk_widget_set_visible(banner_, FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(root_), banner_);

  webView_ = std::make_unique<GtkWebView>(view_, appOrigin_);
  ui_ = std::make_unique<GtkUi>(GTK_OVERLAY(root_), *setup_.log);
  channel_ = std::make_shared<PageChannel>(*setup_.mainQueue, view_);
}

// Plug-ins stop while the channel and the UI still exist. Overlays are removed before root_ is
// released, because hiding one needs the GtkOverlay. The signal handlers carry a bare pointer to
// this host, and a window may keep the widgets alive longer, so they are disconnected here.
GtkHost::~GtkHost() {
  terminate();
  channel_->close();
  ui_->closeAll();
  // onLoadChanged may have left an after-paint handler waiting on this clock. A view that is not
  // realized has no clock.
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view_))) {
    g_signal_handlers_disconnect_by_data(clock, this);
  }
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  g_object_unref(root_);
}

// Works in three passes: every plug-in is attached before any is loaded, and the page script is
// added before the start page loads, since a user script only affects pages loaded after it.
// During load() a plug-in can already find the others through pluginNamed.
void GtkHost::installPlugins(std::vector<std::unique_ptr<Plugin>> plugins) {
  plugins_ = std::move(plugins);
  std::vector<Plugin*> loaded;
  for (auto& plugin : plugins_) {
    plugin->attach(this, setup_.package->pluginConfig(plugin->jsName()));
    loaded.push_back(plugin.get());
  }
  // The plug-in objects exist only in the app's own pages (the exact origin, port included: the
  // script checks what the pattern cannot) and only in the main frame.
  BridgeScriptSetup script{kMessageHandler, bridgeToken_, appOrigin_, setup_.log->verbose()};
  webView_->addUserScriptForPages(bridgeUserScript(script, loaded), true, {userScriptPatternFor(appOrigin_)});
  for (Plugin* plugin : loaded) {
    setup_.log->debug("Loading plug-in " + plugin->jsName());
    plugin->load();
  }
  std::string url = startUrl();
  setup_.log->info("Loading " + url);
  webView_->loadUrl(url);
}

std::string GtkHost::startUrl() const {
  if (auto server = configuredServerUrl()) return *server;
  return std::string(kAppOrigin) + "/";
}

// Called on the main thread, it runs the observers before it returns; from another thread it only
// queues them. Observers run in order of registration, because the map is sorted by rising id.
void GtkHost::post(AppEvent event, const Json& info) {
  onMain([this, event, info] {
    std::vector<std::function<void(const Json&)>> matching;
    {
      // The callbacks are copied and the lock released before they run, since an observer may call
      // addObserver or removeObserver, which take the same mutex. An observer removed during the
      // delivery can therefore still be called once.
      MutexLock lock(observersMutex_);
      for (const auto& [id, entry] : observers_) {
        if (entry.first == event) matching.push_back(entry.second);
      }
    }
    setup_.log->debug("Life-cycle notification " + describe(event) + " to " + std::to_string(matching.size()) +
                      " observer(s)");
    for (auto& observer : matching) observer(info);
  });
}

// Later calls do nothing and repeat the first result, so the destructor can call it after an
// explicit termination. The steps depend on their order: observers first, then stopping, expiring,
// dropping saved calls and finally destroying plug-ins.
bool GtkHost::terminate() {
  if (terminated_) return !workLeftRunning_;
  terminated_ = true;
  // Observers hear about termination synchronously: the process exits right after.
  std::vector<std::function<void(const Json&)>> matching;
  {
    MutexLock lock(observersMutex_);
    for (const auto& [id, entry] : observers_) {
      if (entry.first == AppEvent::WillTerminate) matching.push_back(entry.second);
    }
  }
  for (auto& observer : matching) observer(Json::object());
  std::vector<Plugin*> loaded;
  for (auto& plugin : plugins_) loaded.push_back(plugin.get());
  // A draining task may wait for the main queue: keep running it (this is the main thread).
  std::vector<Plugin*> running = stopPlugins(loaded, setup_.stopTimeout, [] {
    // Does not block: it handles what is ready on the main context, or sleeps 2 ms when there was
    // nothing, so the wait does not spin.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  });
  if (tasks_.openCount() > 0) {
    setup_.log->info("Expiring " + std::to_string(tasks_.openCount()) + " open background task(s)");
    tasks_.expireAll();
  }
  // Lets go of the host's references to calls while the plug-ins still exist.
  savedCalls_.clear();
  for (Plugin* plugin : running) {
    setup_.log->warn("Plug-in " + plugin->jsName() + " still has background work after " +
                     std::to_string(setup_.stopTimeout.count()) + " ms; it is left in place");
    for (auto& owned : plugins_) {
      // release() leaves an empty pointer in its slot, so the loop that empties plugins_ destroys
      // nothing there. With plug-ins A, B, C and B still running, C is destroyed, B is passed
      // over, then A is destroyed.
      if (owned.get() == plugin) (void)owned.release();  // deliberately kept: a thread still uses it
    }
  }
  workLeftRunning_ = !running.empty();
  while (!plugins_.empty()) plugins_.pop_back();
  return !workLeftRunning_;
}

// An empty base path, which is also the initial state, means the folder built into the package.
std::filesystem::path GtkHost::servedFolder() const {
  std::string base = serverBasePath();
  return base.empty() ? setup_.package->builtinBundleFolder() : std::filesystem::path(base);
}

std::string GtkHost::serverBasePath() const {
  // Returns a copy made under the lock, so the caller's string is unaffected by a later change
  // from another thread.
  MutexLock lock(basePathMutex_);
  return basePath_;
}

void GtkHost::setServerBasePath(const std::string& path) {
  MutexLock lock(basePathMutex_);
  basePath_ = path;
}

void GtkHost::setServerBasePathAndReload(const std::string& path) {
  // The path is stored before the load starts, so requests of the new load find it. The load goes
  // to the start URL, not to the page currently shown.
  setServerBasePath(path);
  webView_->loadUrl(startUrl());
}

std::optional<std::string> GtkHost::configuredServerUrl() const { return setup_.package->serverUrl(); }

std::optional<std::string> GtkHost::legacyConfigText(const std::string& key) const {
  return setup_.package->configText(key);
}

Plugin* GtkHost::pluginNamed(const std::string& jsName) {
  // A linear search in loading order: with two plug-ins of the same name the first one wins. The
  // pointer stays owned by plugins_ and is valid until terminate destroys the plug-in.
  for (auto& plugin : plugins_) {
    if (plugin->jsName() == jsName) return plugin.get();
  }
  return nullptr;
}

void GtkHost::notifyListeners(const std::string& pluginJsName, const std::string& event, const Json& data,
                              bool retainUntilConsumed) {
  // Arguments are captured by value because the task may run after the caller has returned. When
  // the registry declines delivery nothing is sent now; an event it retained goes out from receive
  // once a listener is added.
  onMain([this, pluginJsName, event, data, retainUntilConsumed] {
    if (listeners_.shouldDeliver(pluginJsName, event, data, retainUntilConsumed)) {
      channel_->send(eventMessage(pluginJsName, event, data));
    }
  });
}

void GtkHost::saveCall(const PluginCallPtr& call) {
  // savedCalls_ has no lock, and going through onMain keeps it on one thread. It is a set of
  // shared pointers, so saving a call twice keeps one entry and a single release removes it.
  onMain([this, call] { savedCalls_.insert(call); });
}

void GtkHost::releaseCall(const PluginCallPtr& call) {
  // Releasing a call that was not saved has no effect.
  onMain([this, call] { savedCalls_.erase(call); });
}

ObserverId GtkHost::addObserver(AppEvent event, std::function<void(const Json& info)> observer) {
  MutexLock lock(observersMutex_);
  // Ids start at 1 and rise, which also gives the delivery order in post and terminate.
  ObserverId id = nextObserverId_++;
  observers_.emplace(id, std::make_pair(event, std::move(observer)));
  return id;
}

void GtkHost::removeObserver(ObserverId id) {
  MutexLock lock(observersMutex_);
  // An unknown id is ignored. A delivery that has already copied its callbacks is not called back.
  observers_.erase(id);
}

BackgroundTaskId GtkHost::beginBackgroundTask(const std::string& name, Task expiration) {
  BackgroundTaskId id = tasks_.begin(name, std::move(expiration));
  setup_.log->debug("Background task " + std::to_string(id) + " began: " + name);
  return id;
}

void GtkHost::endBackgroundTask(BackgroundTaskId id) {
  // An id that is not open only produces a warning, so ending a task a second time does no harm to
  // the others.
  if (!tasks_.end(id)) setup_.log->warn("Background task " + std::to_string(id) + " ended twice or never begun");
}

void GtkHost::reportStartupError(const std::string& pluginJsName, const std::string& message) {
  onMain([this, pluginJsName, message] {
    // From here on routeCall rejects calls to this plug-in with UNAVAILABLE and this message. A
    // second report replaces the stored message but adds another frame to the banner.
    stopped_[pluginJsName] = message;
    setup_.log->error("Plug-in " + pluginJsName + " stopped its start-up: " + message);
    GtkWidget* label = gtk_label_new(("Plug-in " + pluginJsName + " stopped its start-up: " + message).c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_add_css_class(label, "error");
    gtk_widget_set_margin_start(label, 12);
    gtk_widget_set_margin_end(label, 12);
    gtk_widget_set_margin_top(label, 6);
    gtk_widget_set_margin_bottom(label, 6);
    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_frame_set_child(GTK_FRAME(frame), label);
    gtk_widget_add_css_class(frame, "view");
    gtk_box_append(GTK_BOX(banner_), frame);
    gtk_widget_set_visible(banner_, TRUE);
  });
}

// VERSION_ID="24.04" is cut after its 11-character prefix to a quoted value of 7 characters, and
// the quotes are then stripped to give 24.04. If the key is absent or empty, as on some rolling
// distributions, the kernel release is returned instead.
std::string GtkHost::osVersion() const {
  std::ifstream release("/etc/os-release");
  std::string line;
  while (std::getline(release, line)) {
    if (line.rfind("VERSION_ID=", 0) == 0) {
      std::string value = line.substr(11);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) return value;
    }
  }
  struct utsname names {};
  if (uname(&names) == 0) return names.release;
  return "";
}

// On the main thread the task runs at once, so it can overtake work another thread queued earlier.
// Queued work holds only a weak pointer to lifetime_ and is dropped if the host is gone by the
// time it runs.
void GtkHost::onMain(Task task) {
  if (setup_.mainQueue->isCurrent()) {
    task();
    return;
  }
  setup_.mainQueue->async([alive = std::weak_ptr<int>(lifetime_), task = std::move(task)] {
    if (alive.lock()) task();
  });
}

void GtkHost::onScriptMessage(WebKitUserContentManager*, JSCValue* value, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  // The address comes from the view, not from the message, so the page has no say in it.
  // originOfUrl gives nothing for a page without a host, which never equals appOrigin_, so such a
  // page is refused too.
  const char* pageUri = webkit_web_view_get_uri(host->view_);
  std::string page = pageUri ? pageUri : "";
  if (originOfUrl(page) != host->appOrigin_) {
    host->setup_.log->warn("Bridge message refused: page " + page + " is not of the app origin " + host->appOrigin_);
    return;
  }
  // Checked first because jsc_value_to_string converts values of other types as well, and an
  // object would arrive as its string form.
  if (!jsc_value_is_string(value)) {
    host->setup_.log->warn("Bridge message refused: not a text message (page " + page + ")");
    return;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  host->receive(message);
}

void GtkHost::receive(const std::string& text) {
  // The second check after the page's origin: parsing also compares the token that bridgeToken_
  // gave to the page script. A refused message is logged and gets no answer.
  auto parsed = parseBridgeMessage(text, bridgeToken_);
  if (!parsed) {
    setup_.log->warn("Bridge message refused: " + parsed.status().message());
    return;
  }
  const auto& message = *parsed;
  switch (message.type) {
    case BridgeMessage::Type::AddListener:
      // The registry may hold an event retained from before anyone listened; it is passed on as
      // soon as the listener is added.
      if (auto retained = listeners_.add(message.plugin, message.event)) {
        channel_->send(eventMessage(message.plugin, message.event, *retained));
      }
      return;
    case BridgeMessage::Type::RemoveListener:
      listeners_.remove(message.plugin, message.event);
      return;
    case BridgeMessage::Type::Call:
      routeCall(message);
      return;
    case BridgeMessage::Type::Console:
      logConsole(message);
      return;
  }
}

void GtkHost::routeCall(const BridgeMessage& message) {
  // Created before the checks, so each refusal can be answered through the page's callback id. The
  // host keeps no reference of its own here; a call that has to outlive its handling is kept with
  // saveCall.
  auto call = std::make_shared<BridgeCall>(message.method, message.callbackId, message.options, channel_);
  Plugin* plugin = pluginNamed(message.plugin);
  if (!plugin) {
    call->reject("\"" + message.plugin + "\" plugin is not implemented on linux", "UNIMPLEMENTED");
    return;
  }
  // Tested before the method lookup, so a stopped plug-in answers with its start-up message even
  // for a method it does not have.
  if (auto stopped = stopped_.find(message.plugin); stopped != stopped_.end()) {
    call->reject("\"" + message.plugin + "\" plugin stopped its start-up: " + stopped->second, "UNAVAILABLE");
    return;
  }
  bool known = false;
  for (const auto& method : plugin->pluginMethods()) known = known || method.name == message.method;
  if (!known) {
    call->reject("\"" + message.plugin + "." + message.method + "()\" is not implemented on linux", "UNIMPLEMENTED");
    return;
  }
  setup_.log->debug("Call " + message.plugin + "." + message.method + " (callback " + message.callbackId + ")");
  plugin->handleCall(call);
}

void GtkHost::logConsole(const BridgeMessage& message) {
  // Only a verbose shell asks the page for its console; a page that sends anyway is not listened to.
  if (!setup_.log->verbose()) return;
  // "log", "info" and any unknown level are written as Info.
  ShellLogLevel level = message.level == "error"   ? ShellLogLevel::Error
                        : message.level == "warn"  ? ShellLogLevel::Warn
                        : message.level == "debug" ? ShellLogLevel::Debug
                                                   : ShellLogLevel::Info;
  std::string where = message.source.empty() ? "" : " (" + oneLine(message.source, 500) + ")";
  setup_.log->write(level, "Page console" + where + ": " + oneLine(message.text, 4000));
}

void GtkHost::onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded_memory_limit"
                                                                         : "terminated_by_api";
  const char* uri = webkit_web_view_get_uri(view);
  host->setup_.log->warn(std::string("Web content process terminated (") + why + ")");
  // The signal arrives on the main thread, so the observers normally hear of it before the reload
  // below begins.
  host->post(AppEvent::WebContentProcessTerminated, Json{{"reason", why}, {"href", uri ? uri : ""}});
  // A page whose process died shows nothing: load it again, as a user would.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

void GtkHost::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  // At commit the new document replaces the old one, so this is where the registry learns that the
  // earlier page is gone.
  if (event == WEBKIT_LOAD_COMMITTED) host->listeners_.pageChanged();
  if (event != WEBKIT_LOAD_FINISHED) return;
  host->setup_.log->debug("Page loaded");
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(host->view_));
  // firstPaint_ is empty once it has been used, so later loads stop here. Without a frame clock
  // the callback stays in place for the next finished load.
  if (!host->firstPaint_ || !clock) return;
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* frameClock, gpointer self) {
                     auto* h = static_cast<GtkHost*>(self);
                     // Makes the handler run once, and also removes a second one if two loads
                     // finished before a paint.
                     g_signal_handlers_disconnect_by_data(frameClock, self);
                     auto callback = std::move(h->firstPaint_);
                     // A moved-from std::function has an unspecified value, so it is emptied
                     // explicitly. This happens before the call, so the callback may set a new
                     // one.
                     h->firstPaint_ = nullptr;
                     if (callback) callback();
                   }),
                   host);
  // Asks for a frame, since after-paint would not come while nothing on screen changes.
  gtk_widget_queue_draw(GTK_WIDGET(host->view_));
}

}  // namespace lumorel::gtk
