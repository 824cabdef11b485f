#include "app_shell/plugin_catalogue.h"

#include "LumorelPlugin/LumorelPlugin.h"
#include "app_shell/probe_plugin.h"
#include "platform/gtk/splash_screen_plugin.h"

namespace lumorel::shell {

std::vector<std::unique_ptr<Plugin>> createPlugins(const Platform& platform, const CatalogueOptions& options) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  // The splash screen loads first: the live-update plug-in looks it up by name during its start-up.
  plugins.push_back(std::make_unique<gtk::SplashScreenPlugin>(platform));
  plugins.push_back(std::make_unique<LumorelPlugin>(platform));
  if (!options.testProbeFile.empty()) plugins.push_back(std::make_unique<ProbePlugin>(platform, options.testProbeFile));
  return plugins;
}

}  // namespace lumorel::shell
