#pragma once
// How the running app was installed, as the device information reports it ("is_prod",
// "install_source"). A desktop app package has no store receipt or provisioning profile, so the
// package says it itself in app.json:
//   "production": false        a development or test build (default true)
//   "installSource": "<text>"  where a production build came from (e.g. "app_store", "flathub");
//                              absent or empty: unknown, and the key is left out
// A development build never reports an install source, as a build carrying a development profile
// does not.
#include <optional>
#include <string>

namespace lumorel {

class AppPackage;

struct PackageProvenance {
  bool isProduction = true;
  std::optional<std::string> installSource;

  // Null package (headless use): production, source unknown.
  static PackageProvenance fromPackage(const AppPackage* package);
};

}  // namespace lumorel
