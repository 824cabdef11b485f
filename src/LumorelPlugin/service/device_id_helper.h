#pragma once
// The device id: one lower-case UUID text per device, kept in the keychain so that it survives a
// reinstall of the app. Called once by the plug-in at start-up.
//
// A machine without a usable keyring (a kiosk often has none, or its keyring is locked at start) would
// get a fresh id at every start, and the service would lose its statistics and channel choices for the
// device with it. The id is therefore also kept in a small file of the app container, whenever the
// helper is given one: it is an identifier, not a secret. The keychain's item wins when there is one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "LumorelPlugin/diagnostics/logger.h"
#include "platform/defaults_store.h"
#include "platform/file_system.h"
#include "platform/keychain.h"

namespace lumorel {

class DeviceIdHelper {
 public:
  static constexpr const char* kKeychainService = "dev.lumorel.updater.device";
  static constexpr const char* kKeychainAccount = "deviceId";
  static constexpr const char* kLegacyDefaultsKey = "appUUID";
  // The file's name in the container's Application Support folder.
  static constexpr const char* kFileName = "Lumorel.deviceId";

  using UuidSource = std::function<std::string()>;
  using LogSink = std::function<void(LogLevel, const std::string&)>;

  // `log` receives the line written when the keychain refuses the id.
  DeviceIdHelper(Keychain& keychain, DefaultsStore& defaults, UuidSource uuid = nullptr, LogSink log = nullptr);

  // Keeps a copy of the id in this file too (see above).
  void keepCopyIn(FileSystem& files, std::filesystem::path file);

  // The keychain's id; else the file's; else "appUUID" from the defaults when not empty; else a fresh
  // UUID. Always lower-cased, and (re)stored in the keychain for this device only and in the file,
  // wherever it is not there yet.
  std::string getOrCreateDeviceId();

 private:
  std::optional<std::string> idFromFile() const;
  // Whether the file now holds the id.
  bool storeInFile(const std::string& id);

  Keychain& keychain_;
  DefaultsStore& defaults_;
  UuidSource uuid_;
  LogSink log_;
  FileSystem* files_ = nullptr;
  std::filesystem::path file_;
};

}  // namespace lumorel
