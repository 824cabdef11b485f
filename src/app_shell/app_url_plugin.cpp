/*
 * Hands the URLs the app is opened with to the web app: the launch URL on request, later ones as
 * "urlOpen" events.
 */
#include "app_shell/app_url_plugin.h"

namespace lumorel::shell {

AppUrlPlugin::~AppUrlPlugin() {
  if (host()) {
    // The observer callbacks capture `this`, so they must be removed before the object goes away.
    for (ObserverId id : observers_) host()->removeObserver(id);
  }
}

const MethodTable<AppUrlPlugin>& AppUrlPlugin::methodTable() {
  static const MethodTable<AppUrlPlugin> table({
      {"getLaunchUrl", ReturnKind::promise,
       [](AppUrlPlugin& p, const PluginCallPtr& call) { p.getLaunchUrl(call); }},
  });
  return table;
}

void AppUrlPlugin::load() {
  // Both kinds of opening end in the same event, so a page needs only one listener.
  for (AppEvent event : {AppEvent::OpenURL, AppEvent::OpenUniversalLink}) {
    observers_.push_back(host()->addObserver(event, [this](const Json& info) {
      auto url = info.find("url");
      if (url == info.end() || !url->is_string()) return;
      notifyListeners("urlOpen", Json{{"url", *url}}, /*retainUntilConsumed=*/true);
    }));
  }
}

void AppUrlPlugin::handleCall(const PluginCallPtr& call) {
  if (!methodTable().dispatch(*this, call))
    call->reject("Unknown method " + call->methodName(), "UNIMPLEMENTED");
}

void AppUrlPlugin::getLaunchUrl(const PluginCallPtr& call) {
  Json result = Json::object();
  // Without a launch URL the call still resolves, with an empty object.
  if (auto url = host()->launchUrl()) result["url"] = *url;
  call->resolve(result);
}

}  // namespace lumorel::shell
