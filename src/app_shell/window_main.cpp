// lumorel-shell-window: the windowed part of lumorel-shell (GTK 4 + WebKitGTK). Started by
// lumorel-shell, which answers the commands that need no window before this program is mapped.
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "app_shell/shell_application.h"
#include "app_shell/shell_options.h"
#include "app_shell/shell_package.h"

// Exits with 2 when the command line is at fault (bad options or a refused dev server URL) and
// with 1 when the package or its app id is; otherwise the exit code is that of run().
int main(int argc, char** argv) {
  using namespace lumorel::shell;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parseShellOptions(args);
  if (!parsed) {
    std::fprintf(stderr, "lumorel-shell: %s\n\n%s", parsed.status().message().c_str(), shellUsage().c_str());
    return 2;
  }
  ShellOptions options = std::move(parsed).value();
  std::optional<lumorel::AppPackage> package = loadShellPackage(options.app, std::cerr);
  if (!package) return 1;
  // Done before the identity is resolved, so that the identity and the window work on the same
  // package.
  if (options.devServer) {
    auto served = withDevServer(*package, *options.devServer, options.allowRemoteDevServer);
    if (!served) {
      std::fprintf(stderr, "lumorel-shell: %s\n", served.status().message().c_str());
      return 2;
    }
    package = std::move(*served);
  }
  auto identity = resolveShellIdentity(*package, options.container);
  if (!identity) {
    std::fprintf(stderr, "lumorel-shell: %s\n", identity.status().message().c_str());
    return 1;
  }
  // The options and the package are moved away here, so resolveShellIdentity, which reads both,
  // has to come earlier.
  ShellApplication shell(std::move(options), std::move(*package), std::move(identity).value());
  return shell.run(argc, argv);
}
