#pragma once
// The live-update plug-in's section of the host configuration, read once at load. Parsing is pure:
// problems are returned as log texts so that the plug-in decides where they go.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace lumorel::plugin {

// Where the reference update service listens when the configuration names no endpoint.
inline constexpr const char* kDefaultUpdateUrl = "http://127.0.0.1:8765/updates";
inline constexpr const char* kDefaultStatsUrl = "http://127.0.0.1:8765/stats";
inline constexpr const char* kDefaultChannelUrl = "http://127.0.0.1:8765/channel_self";
// The store that tells whether a newer native build exists (lumorel-server answers /lookup from its
// store table) and the base of its product pages.
inline constexpr const char* kDefaultStoreLookupUrl = "http://127.0.0.1:8765";
inline constexpr const char* kDefaultStorePageUrl = "http://127.0.0.1:8765/store/";
inline constexpr const char* kDefaultReportedPlatform = "linux";

struct AutoUpdateSettings {
  bool autoUpdate = false;
  std::string autoUpdateMode = "off";
  bool directUpdate = false;
  std::string directUpdateMode = "false";
};

// Exact, case-sensitive mapping of an autoUpdate text onto one of the six modes.
std::string normalizeAutoUpdateMode(const std::string& text);
// The legacy directUpdate key: "false", "always", "atInstall" or "onLaunch".
std::string parseDirectUpdateMode(const Json& config, std::vector<std::string>& errors);
AutoUpdateSettings parseAutoUpdateConfig(const Json& config, std::vector<std::string>& errors);
// "shake" unless the trimmed text is exactly "threeFingerPinch".
std::string normalizeShakeMenuGesture(const std::optional<std::string>& text);

// Upper bounds of the two delays: far beyond any useful setting, and small enough that the delay in
// milliseconds fits every timer of the platform (32 bits on the GLib main loop).
inline constexpr int64_t kMaxAppReadyTimeoutMs = 3'600'000;         // one hour
inline constexpr int64_t kMaxPeriodCheckDelaySeconds = 2'592'000;  // thirty days

// Below 1001 → 1000; above the bound → the bound.
int64_t clampAppReadyTimeout(int64_t ms);
// Below 1 → 0 (off); 1 to 600 → 600; above the bound → the bound.
int64_t clampPeriodCheckDelay(int64_t seconds);
int64_t clampAutoSplashscreenTimeout(int64_t ms);

// Every key of the plug-in configuration with its default and normalisation applied. The two keys
// whose defaults come from the app package (version, appId) stay optional here.
struct PluginSettings {
  bool osLogging = true;
  bool disableJSLogging = false;
  bool persistCustomId = false;
  bool allowSetDefaultChannel = true;
  bool persistDefaultChannelOnReinstall = true;
  bool persistModifyUrl = false;
  bool allowManualBundleError = false;
  bool allowPreview = false;
  std::optional<std::string> version;
  bool autoDeleteFailed = true;
  bool autoDeletePrevious = true;
  bool keepUrlPathAfterReload = false;
  bool autoSplashscreen = false;
  bool autoSplashscreenLoader = false;
  int64_t autoSplashscreenTimeout = 10000;
  std::string updateUrl = kDefaultUpdateUrl;
  AutoUpdateSettings autoUpdate;
  int64_t appReadyTimeout = 10000;
  double responseTimeout = 20;
  bool resetWhenUpdate = true;
  bool shakeMenu = false;
  bool allowShakeChannelSelector = false;
  std::string shakeMenuGesture = "shake";
  int64_t periodCheckDelay = 0;
  std::string publicKey;
  // Release statements: "off" (absent), "verify" (when the answer has one) or "required"; and further
  // public keys that may sign them (key rotation), beside publicKey.
  std::optional<std::string> releaseStatements;
  std::vector<std::string> statementKeys;
  std::optional<std::string> appId;
  std::string statsUrl = kDefaultStatsUrl;
  std::string channelUrl = kDefaultChannelUrl;
  std::optional<std::string> defaultChannel;
  bool allowModifyUrl = false;
  bool allowModifyAppId = false;
  std::string storeLookupUrl = kDefaultStoreLookupUrl;
  std::string storePageUrl = kDefaultStorePageUrl;
  // The "platform" of every request and statistic. A service that only knows phone platforms can be
  // sent one of its names instead.
  std::string reportedPlatform = kDefaultReportedPlatform;
};

PluginSettings readPluginSettings(const Json& config, std::vector<std::string>& errors);

}  // namespace lumorel::plugin
