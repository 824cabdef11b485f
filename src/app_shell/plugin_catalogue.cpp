#include "app_shell/plugin_catalogue.h"

#include "LumorelPlugin/LumorelPlugin.h"
#include "app_shell/app_url_plugin.h"
#include "platform/gtk/shell_log.h"
#include "platform/gtk/splash_screen_plugin.h"
#include "secure_storage/SecureStorage.h"

namespace lumorel::shell {
namespace {

// A function-local static exists from its first use, so registration works even during static
// initialisation.
ExtraPlugins& extraPlugins() {
  static ExtraPlugins extra;
  return extra;
}

}  // namespace

// Replaces an earlier registration; it does not add to it.
void registerExtraPlugins(ExtraPlugins extra) { extraPlugins() = std::move(extra); }

std::vector<std::unique_ptr<Plugin>> createPlugins(const Platform& platform, const CatalogueOptions& options) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  // The splash screen loads first: the live-update plug-in looks it up by name during its start-up.
  plugins.push_back(std::make_unique<gtk::SplashScreenPlugin>(platform));
  LumorelPlugin::Options lumorel;
  lumorel.remoteBlock = options.remoteBlock;
  plugins.push_back(std::make_unique<LumorelPlugin>(platform, std::move(lumorel)));
  plugins.push_back(std::make_unique<AppUrlPlugin>());
  if (Keychain* keychain = options.secureStorageKeychain ? options.secureStorageKeychain : platform.keychain) {
    plugins.push_back(std::make_unique<SecureStorage>(*keychain, *platform.dispatcher, options.appId));
  }
  if (extraPlugins()) {
    for (auto& plugin : extraPlugins()(platform, options)) plugins.push_back(std::move(plugin));
  } else if (!options.testProbeFile.empty()) {
    gtk::ShellLog().warn("--test-probe is ignored: only the test build of the shell has the probe plug-in");
  }
  return plugins;
}

}  // namespace lumorel::shell
