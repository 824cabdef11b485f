/*
 * Loads an app package and works out the identity it runs under, turning failures into a message
 * or an empty result for the caller.
 */
#include "app_shell/shell_package.h"

#include <exception>

#include "LumorelPlugin/startup/app_identity.h"
#include "LumorelPlugin/startup/plugin_config.h"

namespace lumorel::shell {

// The package is optional so that it can be assigned inside the try block and used after it. The
// error_code overload of is_directory does not throw, so a folder that cannot be examined gets the
// same message as a missing one.
std::optional<AppPackage> loadShellPackage(const std::string& folder, std::ostream& err) {
  std::optional<AppPackage> package;
  try {
    package = AppPackage::load(folder);
  } catch (const std::exception& e) {
    err << "lumorel-shell: cannot read the app package " << folder << ": " << e.what() << "\n";
    return std::nullopt;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(package->builtinBundleFolder(), ec)) {
    err << "lumorel-shell: " << folder << " has no public/ folder with the web app\n";
    return std::nullopt;
  }
  return package;
}

std::variant<ShellIdentity, std::string> resolveShellIdentity(const AppPackage& package,
                                                             const std::string& containerOption) {
  // The plug-in reads the host configuration's value through the host, which answers from
  // app.config.json: the same text as here.
  std::vector<std::string> ignoredConfigErrors;  // the plug-in reports them when it loads
  const plugin::PluginSettings settings = plugin::readPluginSettings(package.pluginConfig("Lumorel"), ignoredConfigErrors);
  ShellIdentity identity;
  identity.appId = plugin::resolveAppId(package.identifier(), package.configText("appId"), settings.appId);
  // This check precedes the use of the id in the default container path. A container option
  // changes only the folder: two runs with one app id and different containers still share an
  // instanceName.
  if (auto unsafe = plugin::unsafeAppIdMessage(identity.appId)) return *unsafe;
  identity.instanceName = identity.appId.empty() ? "app.lumorel.shell.default" : identity.appId;
  identity.container = containerOption.empty() ? AppContainer::defaultRootFor(identity.instanceName)
                                               : std::filesystem::path(containerOption);
  return identity;
}

}  // namespace lumorel::shell
