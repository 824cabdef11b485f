#pragma once
// The app package (a folder: app.json, app.config.json, public/) and the app container (the app's
// writable home). The package is read once at start-up and immutable afterwards; safe to share.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/status.h"

namespace lumorel {

namespace fs = std::filesystem;

// The app's info values, as app.json names them:
//   {"versionName": "1.0.0", "buildNumber": "1", "identifier": "com.example.hello", "displayName": "Hello"}
// plus any other key the package wants to carry ("backgroundColor": "#ffffff", ...).
class AppPackage {
 public:
  // Reads app.json and app.config.json below root. Throws std::runtime_error with a readable
  // message when a file is present but not valid JSON; absent files read as empty objects.
  static AppPackage load(const fs::path& root);
  // A package made in memory (tests, headless tools).
  AppPackage(fs::path root, Json info, Json config);

  const fs::path& root() const { return root_; }
  // The resources folder; the builtin bundle is resourcesFolder() / "public".
  const fs::path& resourcesFolder() const { return root_; }
  fs::path builtinBundleFolder() const { return root_ / "public"; }

  std::optional<std::string> versionName() const { return infoText("versionName"); }
  std::optional<std::string> buildNumber() const { return infoText("buildNumber"); }
  std::optional<std::string> identifier() const { return infoText("identifier"); }
  std::optional<std::string> displayName() const { return infoText("displayName"); }
  std::optional<std::string> infoText(const std::string& key) const;
  const Json& info() const { return info_; }

  // app.config.json as a whole, and one plug-in's section ("Lumorel", "SecureStorage", ...);
  // an absent section is an empty object.
  const Json& config() const { return config_; }
  Json pluginConfig(const std::string& pluginName) const;
  // "appId" at the top of app.config.json (the host's legacy configuration value).
  std::optional<std::string> configText(const std::string& key) const;
  // "server": {"url": ...} — when set, the web view loads that URL instead of the bundle.
  std::optional<std::string> serverUrl() const;

 private:
  fs::path root_;
  Json info_;
  Json config_;
};

// The app's writable home: Library/, Library/Caches/, Library/Application Support/, Documents/,
// tmp/ and the defaults database.
class AppContainer {
 public:
  explicit AppContainer(fs::path root) : root_(std::move(root)) {}
  // $XDG_DATA_HOME/<appId> (or ~/.local/share/<appId>).
  static fs::path defaultRootFor(const std::string& appId);
  // Creates the folders; a failure names the one that cannot be made.
  Status createFolders() const;

  const fs::path& root() const { return root_; }
  fs::path library() const { return root_ / "Library"; }
  fs::path caches() const { return root_ / "Library" / "Caches"; }
  fs::path applicationSupport() const { return root_ / "Library" / "Application Support"; }
  fs::path documents() const { return root_ / "Documents"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path defaultsDatabase() const { return root_ / "Library" / "Preferences" / "defaults.sqlite"; }

 private:
  fs::path root_;
};

}  // namespace lumorel
