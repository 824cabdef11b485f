// lumorel-shell: runs an app package's web app in a window with the live-update plug-in.
#include <glib.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "LumorelPlugin/plugin/container_state_report.h"
#include "app_shell/headless_install.h"
#include "app_shell/shell_application.h"
#include "app_shell/shell_options.h"

namespace {

// GApplication ids are reverse-DNS names; an app id that is not one still gets a stable, unique id.
std::string applicationIdFor(const std::string& appId) {
  if (g_application_id_is_valid(appId.c_str())) return appId;
  std::string safe;
  for (char c : appId) safe += (g_ascii_isalnum(c) ? c : '_');
  std::string id = "app.lumorel.shell.a" + safe;
  return g_application_id_is_valid(id.c_str()) ? id : "app.lumorel.shell.default";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumorel::shell;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (wantsHeadlessInstall(args)) return runHeadlessInstall(args, std::cout, std::cerr);
  auto parsed = parseShellOptions(args);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "lumorel-shell: %s\n\n%s", message->c_str(), shellUsage().c_str());
    return 2;
  }
  ShellOptions options = std::get<ShellOptions>(parsed);
  if (options.help) {
    std::cout << shellUsage();
    return 0;
  }
  std::optional<lumorel::AppPackage> package;
  try {
    package = lumorel::AppPackage::load(options.app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumorel-shell: cannot read the app package %s: %s\n", options.app.c_str(), e.what());
    return 1;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(package->builtinBundleFolder(), ec)) {
    std::fprintf(stderr, "lumorel-shell: %s has no public/ folder with the web app\n", options.app.c_str());
    return 1;
  }
  std::string appId = package->configText("appId").value_or(package->identifier().value_or("app.lumorel.shell.default"));
  if (options.inspect) {
    // Read-only: safe while the app runs; no window, no single-instance registration.
    lumorel::AppContainer container(options.container.empty() ? lumorel::AppContainer::defaultRootFor(appId)
                                                              : std::filesystem::path(options.container));
    std::cout << lumorel::plugin::inspectState(*package, container).dump(2) << "\n";
    return 0;
  }
  ShellApplication shell(std::move(options), std::move(*package), applicationIdFor(appId));
  return shell.run(argc, argv);
}
