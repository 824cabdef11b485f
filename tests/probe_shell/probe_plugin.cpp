/*
 * Runs a plug-in inside a live shell and leaves a text trail that a script can follow. The static
 * initialiser at the end registers a factory, which builds the plug-in when a results file is
 * given; load() then subscribes to application events, and handleCall() answers requests by method
 * name. Observers, load() and the report method share one stream through write().
 */
#include "probe_shell/probe_plugin.h"

#include "app_shell/plugin_catalogue.h"

namespace lumorel::test {

ProbePlugin::ProbePlugin(const Platform& platform, const std::string& resultsFile)
    : platform_(platform), out_(resultsFile, std::ios::app) {}

ProbePlugin::~ProbePlugin() {
  // The observer callbacks capture this, so they are withdrawn before the members go.
  if (host()) {
    for (ObserverId id : observers_) host()->removeObserver(id);
  }
}

std::vector<PluginMethod> ProbePlugin::pluginMethods() const {
  return {{"echo"}, {"fail"}, {"emit"}, {"later"}, {"report"}};
}

void ProbePlugin::load() {
  // Lets a test see how the host treats a plug-in that stops on a configuration error.
  if (auto message = configString("startupError")) {
    // Returning early skips the subscriptions and the "loaded" line, so this is the last line
    // load() writes.
    write("stopped " + *message);
    host()->reportStartupError(jsName(), *message);
    return;
  }
  const std::pair<AppEvent, const char*> events[] = {
      {AppEvent::DidEnterBackground, "did-enter-background"}, {AppEvent::WillEnterForeground, "will-enter-foreground"},
      {AppEvent::WillTerminate, "will-terminate"},           {AppEvent::MemoryWarning, "memory-warning"},
      {AppEvent::OpenURL, "open-url"},                       {AppEvent::OpenUniversalLink, "open-universal-link"}};
  for (const auto& [event, name] : events) {
    std::string label = name;
    observers_.push_back(host()->addObserver(event, [this, label](const Json& info) {
      write("event " + label + " " + info.dump());
    }));
  }
  // Written after the subscriptions, so a script that has seen this line can trigger events;
  // without a launch URL it ends in "none".
  write("loaded launch-url " + host()->launchUrl().value_or("none"));
}

void ProbePlugin::handleCall(const PluginCallPtr& call) {
  const std::string& method = call->methodName();
  if (method == "echo") {
    call->resolve(Json{{"echo", call->options()}});
  } else if (method == "fail") {
    // An explicit null in data is passed on as JSON null, distinct from a missing key.
    call->reject(call->getString("message").value_or("failed"), call->getString("code"),
                 call->options().contains("data") ? std::optional<Json>(call->options()["data"]) : std::nullopt);
  } else if (method == "emit") {
    notifyListeners(call->getString("event").value_or("probe"),
                    call->getObject("data").value_or(Json::object()), call->getBool("retain").value_or(false));
    call->resolve();
  } else if (method == "later") {
    // The call is saved before the delay starts and released only after its answer; the defaults
    // are 10 ms and a null value.
    host()->saveCall(call);
    int64_t delay = call->getInt("delayMs").value_or(10);
    Json value = call->options().contains("value") ? call->options()["value"] : Json();
    // Answer from a worker thread, as plug-ins do after background work.
    platform_.dispatcher->main().asyncAfter(Millis(delay), [this, call, value] {
      platform_.dispatcher->global(QoS::Utility).async([this, call, value] {
        call->resolve(Json{{"value", value}});
        host()->releaseCall(call);
      });
    });
  } else if (method == "report") {
    write("report " + call->options().dump());
    call->resolve();
  } else {
    call->reject("Unknown method " + method, "UNIMPLEMENTED");
  }
}

void ProbePlugin::write(const std::string& line) {
  std::lock_guard lock(mutex_);
  // std::endl flushes, so the line can be read while the shell still runs.
  out_ << line << std::endl;
}

// The window program of the test build registers the probe before main() runs; the product's
// programs leave this file out and so never know the probe.
[[maybe_unused]] const bool registered = [] {
  shell::registerExtraPlugins([](const Platform& platform, const shell::CatalogueOptions& options) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    if (!options.testProbeFile.empty()) plugins.push_back(std::make_unique<ProbePlugin>(platform, options.testProbeFile));
    return plugins;
  });
  return true;
}();

}  // namespace lumorel::test
