#include "app_shell/shell_package.h"

#include <exception>
#include <filesystem>

namespace lumorel::shell {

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

std::string packageAppId(const AppPackage& package) {
  return package.configText("appId").value_or(package.identifier().value_or("app.lumorel.shell.default"));
}

}  // namespace lumorel::shell
