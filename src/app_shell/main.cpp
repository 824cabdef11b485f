// lumorel-shell: runs an app package's web app in a window with the live-update plug-in.
//
// This program is the front door and links no GUI toolkit: the commands that need no window
// (--install, --inspect, --register-scheme, --help, a command line it cannot read) are answered here, and
// everything else replaces this process with the window program beside it (same process id, same arguments).
// Mapping WebKitGTK and GTK costs a process a large part of a second and about 50 MB of resident
// memory before main() runs; a fleet operator staging bundles should not pay that.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "app_shell/application_id.h"
#include "app_shell/container_state_report.h"
#include "app_shell/headless_install.h"
#include "app_shell/scheme_registration.h"
#include "app_shell/shell_options.h"
#include "app_shell/shell_package.h"
#include "platform/app_package.h"

namespace {

constexpr const char* kWindowProgram = "lumorel-shell-window";

// The window program is installed next to this one.
std::filesystem::path windowProgram() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kWindowProgram;
  return self.parent_path() / kWindowProgram;
}

struct PackageAndIdentity {
  lumorel::AppPackage package;
  lumorel::shell::ShellIdentity identity;
};

// The package and identity of a command that needs no window; problems are told on stderr.
std::optional<PackageAndIdentity> packageAndIdentity(const lumorel::shell::ShellOptions& options) {
  using namespace lumorel::shell;
  std::optional<lumorel::AppPackage> package = loadShellPackage(options.app, std::cerr);
  if (!package) return std::nullopt;
  auto identity = resolveShellIdentity(*package, options.container);
  if (!identity) {
    std::fprintf(stderr, "lumorel-shell: %s\n", identity.status().message().c_str());
    return std::nullopt;
  }
  return PackageAndIdentity{std::move(*package), std::move(identity).value()};
}

// The desktop entry starts this program again with the same package and container.
int registerAppScheme(const lumorel::shell::ShellOptions& options) {
  using namespace lumorel::shell;
  auto scheme = validatedScheme(*options.registerScheme);
  if (!scheme.ok()) {
    std::fprintf(stderr, "lumorel-shell: %s\n", scheme.status().message().c_str());
    return 2;
  }
  std::optional<PackageAndIdentity> app = packageAndIdentity(options);
  if (!app) return 1;
  const ShellIdentity& who = app->identity;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "lumorel-shell: cannot tell where this program is installed: %s\n",
                 ec.message().c_str());
    return 1;
  }
  SchemeRegistration registration;
  registration.desktopId = applicationIdFor(who.instanceName) + ".desktop";
  registration.applications = userApplicationsFolder();
  registration.entry.name = app->package.displayName().value_or(who.instanceName);
  registration.entry.command = {self.string(), "--app",
                                std::filesystem::weakly_canonical(options.app, ec).string()};
  if (!options.container.empty()) {
    registration.entry.command.push_back("--container");
    registration.entry.command.push_back(std::filesystem::weakly_canonical(options.container, ec).string());
  }
  registration.entry.schemes = {*scheme};
  return registerScheme(registration, std::cout, std::cerr);
}

}  // namespace

// An exception that escapes ends the shell through std::terminate, as any crash does: nothing here
// could answer it better than the abort and its core.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  using namespace lumorel::shell;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (wantsHeadlessInstall(args)) {
    // Without TZ the C library looks at /etc/localtime again at every local-time conversion, and
    // reading an archive's directory converts the date of every entry: thousands of file-system
    // calls per bundle. A short-lived command reads the zone once; the answers are the same.
    // Set before any thread starts.
    if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
    return runHeadlessInstall(args, std::cout, std::cerr);
  }
  auto parsed = parseShellOptions(args);
  if (!parsed) {
    std::fprintf(stderr, "lumorel-shell: %s\n\n%s", parsed.status().message().c_str(), shellUsage().c_str());
    return 2;
  }
  const ShellOptions& options = *parsed;
  if (options.help) {
    std::cout << shellUsage();
    return 0;
  }
  if (options.registerScheme) return registerAppScheme(options);
  if (options.inspect) {
    // Read-only: safe while the app runs; no window, no single-instance registration.
    std::optional<PackageAndIdentity> app = packageAndIdentity(options);
    if (!app) return 1;
    lumorel::AppContainer container(app->identity.container);
    std::cout << lumorel::plugin::inspectState(app->package, container).dump(2) << "\n";
    return 0;
  }
  std::cout.flush();
  const std::filesystem::path window = windowProgram();
  ::execv(window.c_str(), argv);
  std::fprintf(stderr, "lumorel-shell: cannot start %s: %s\n", window.c_str(), std::strerror(errno));
  return 1;
}
