#pragma once
// A SecureStorage plug-in on a given keychain with its own manual dispatcher and recording host:
// each call is handed over and run to its answer.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "secure_storage/SecureStorage.h"
#include "support/manual_dispatcher.h"
#include "support/recording_host.h"

namespace lumorel::test {

class SecureStorageCaller {
 public:
  SecureStorageCaller(Keychain& keychain, const std::string& appId)
      : host(&dispatcher), plugin(keychain, dispatcher, appId) {
    plugin.attach(&host, Json::object());
    plugin.load();
  }

  std::shared_ptr<FakePluginCall> call(const std::string& method, Json options = Json::object()) {
    auto c = FakePluginCall::make(method, std::move(options));
    plugin.handleCall(c);
    dispatcher.runUntilIdle();
    return c;
  }
  // The item's "data" (null when there is none).
  Json data(const std::string& key, Json options = Json::object()) {
    options["prefixedKey"] = key;
    return answer("internalGetItem", std::move(options)).value("data", Json());
  }
  // The listed keys, sorted: the Secret Service lists in no fixed order.
  std::vector<std::string> keys(Json options = Json::object()) {
    auto keys = answer("getPrefixedKeys", std::move(options)).value("keys", std::vector<std::string>{});
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // The resolved answer; an empty object when the call was rejected.
  Json answer(const std::string& method, Json options = Json::object()) {
    return call(method, std::move(options))->result().value_or(Json::object());
  }

  ManualDispatcher dispatcher;
  RecordingHost host;
  SecureStorage plugin;
};

}  // namespace lumorel::test
