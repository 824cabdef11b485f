#pragma once
// The engine values that every exchange with the update service reads. The engine hands the service
// objects a source that copies its current fields at the moment of each call, so a customId or channel
// changed from JavaScript is sent from the next request on.
#include <functional>
#include <optional>
#include <string>

#include "LumorelPlugin/diagnostics/logger.h"

namespace lumorel {

struct EngineFields {
  std::string deviceID;
  std::string appId;
  std::string customId;
  std::string versionBuild;
  std::string versionCode;
  std::string versionOs;
  std::string pluginVersion;
  std::string platform = "linux";  // what "platform" tells the service (configuration `reportedPlatform`)
  std::string defaultChannel;
  std::optional<std::string> keyId;  // the cached public-key id; absent when no key is configured
  std::string currentVersionName;    // version name of the current bundle ("" for the builtin one)
  double timeout = 20.0;             // seconds
  std::string statsUrl;
  bool previewSession = false;
};

using EngineFieldsSource = std::function<EngineFields()>;

// The engine's configurable values as one snapshot. The plug-in writes them at load and JavaScript
// may change some later (custom id, endpoints, app id) while downloads and statistics read them on
// worker threads, so the engine keeps them behind a lock and hands out copies: a reader sees every
// field from the same moment.
struct EngineSettings {
  std::string versionCode;  // the package's build number, or ""
  std::string versionOs;    // the operating-system version
  std::string customId;
  std::string pluginVersion;
  std::string platform = "linux";
  double timeout = 20.0;  // seconds
  std::string statsUrl;
  std::string channelUrl;
  std::string defaultChannel;
  std::string appId;
  std::string deviceID;
  bool previewSession = false;
  std::string publicKey;
  std::optional<std::string> cachedKeyId;
};

// Where service code writes its log lines: the engine's logger.
using ServiceLog = std::function<void(LogLevel level, const std::string& message)>;

}  // namespace lumorel
