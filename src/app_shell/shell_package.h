#pragma once
// The app package a shell command works on, loaded and checked the same way by every entry point,
// with its problems told in the shell's words, and the identity every entry point runs under.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/app_package.h"
#include "platform/status.h"

namespace lumorel::shell {

// The package in `folder`, which must hold the built-in web app (public/); otherwise the reason is
// written to `err` and nothing is returned.
std::optional<AppPackage> loadShellPackage(const std::string& folder, std::ostream& err);

// `package` with its web app loaded from `url` (--dev-server), as "server": {"url": ...} of its
// configuration would. Only http and https are taken, and only on a loopback host (localhost,
// 127.0.0.0/8, [::1]) unless `allowRemote`: the dev server's page gets the plug-in objects, secrets
// included, so a typo must not hand them to another machine. Nothing is written to the package.
StatusOr<AppPackage> withDevServer(const AppPackage& package, const std::string& url, bool allowRemote);

// Who the app is and where it keeps its data, the same for the window, --inspect and --install.
struct ShellIdentity {
  // The app id exactly as the live-update plug-in resolves it; empty when the package gives none
  // (the plug-in then stops its start-up and says so).
  std::string appId;
  // The app id, or a fixed stand-in when it is empty: names the default container and the
  // single-instance registration.
  std::string instanceName;
  // --container when given, else $XDG_DATA_HOME/<instanceName>.
  std::filesystem::path container;
};

// The identity of `package`, or kInvalidArgument with a start-up error for an app id that could name
// a folder outside the data home (refused whether or not a container was given).
StatusOr<ShellIdentity> resolveShellIdentity(const AppPackage& package, const std::string& containerOption);

}  // namespace lumorel::shell
