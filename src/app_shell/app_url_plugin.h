#pragma once
// The "LumorelApp" plug-in: the URLs the app is opened with, for the web app's own router.
//   getLaunchUrl() -> { url?: string }   the URL given at launch, if any
//   event "urlOpen" { url }               a URL opened while the app runs (a second invocation,
//                                         --send url, the desktop opening the app's own scheme)
// The live-update plug-in hears the same URLs for its preview links; this one only passes them on.
// An opened URL is retained until a listener takes it, so a link that arrives while the page loads
// is not lost.
#include "platform/method_table.h"
#include "platform/platform.h"

namespace lumorel::shell {

class AppUrlPlugin final : public Plugin {
 public:
  AppUrlPlugin() = default;
  ~AppUrlPlugin() override;
  std::string identifier() const override { return "AppUrlPlugin"; }
  std::string jsName() const override { return "LumorelApp"; }
  std::vector<PluginMethod> pluginMethods() const override { return methodTable().methods(); }
  void load() override;
  void handleCall(const PluginCallPtr& call) override;

 private:
  static const MethodTable<AppUrlPlugin>& methodTable();
  void getLaunchUrl(const PluginCallPtr& call);

  std::vector<ObserverId> observers_;
};

}  // namespace lumorel::shell
