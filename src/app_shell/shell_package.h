#pragma once
// The app package a shell command works on, loaded and checked the same way by every entry point,
// with its problems told in the shell's words.
#include <optional>
#include <ostream>
#include <string>

#include "platform/app_package.h"

namespace lumorel::shell {

// The package in `folder`, which must hold the built-in web app (public/); otherwise the reason is
// written to `err` and nothing is returned.
std::optional<AppPackage> loadShellPackage(const std::string& folder, std::ostream& err);

// The app id the shell runs under: app.config.json's "appId", else the package identifier.
std::string packageAppId(const AppPackage& package);

}  // namespace lumorel::shell
