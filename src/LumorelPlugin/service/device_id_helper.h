#pragma once
// The device id: one lower-case UUID text per device, kept in the keychain so that it survives a
// reinstall of the app. Called once by the plug-in at start-up.
#include <functional>
#include <iostream>
#include <string>

#include "platform/defaults_store.h"
#include "platform/keychain.h"

namespace lumorel {

class DeviceIdHelper {
 public:
  static constexpr const char* kKeychainService = "dev.lumorel.updater.device";
  static constexpr const char* kKeychainAccount = "deviceId";
  static constexpr const char* kLegacyDefaultsKey = "appUUID";

  using UuidSource = std::function<std::string()>;

  // `console` receives the one line printed when the keychain refuses the id (not the logger).
  DeviceIdHelper(Keychain& keychain, DefaultsStore& defaults, UuidSource uuid = nullptr,
                 std::ostream& console = std::cout);

  // The stored id; else "appUUID" from the defaults when not empty; else a fresh UUID. Always
  // lower-cased, and always (re)stored in the keychain for this device only.
  std::string getOrCreateDeviceId();

 private:
  Keychain& keychain_;
  DefaultsStore& defaults_;
  UuidSource uuid_;
  std::ostream& console_;
};

}  // namespace lumorel
