#pragma once
// The "SecureStorage" plug-in: texts of the web app kept in the keychain under keys that JavaScript
// composes (its own prefix included), with prefix listing and clearing. Shares nothing with the
// live-update plug-in.
//
// Items of one app live under a keychain service named for its app id, so another app id never sees
// them. Calls run one at a time on a serial queue of their own: the keychain's calls block (D-Bus on
// Linux), and a call's `sync` option is handed to each keychain operation rather than set on shared
// state, so it can never reach another call. Values are never logged.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/keychain.h"
#include "platform/method_table.h"
#include "platform/platform.h"

namespace lumorel {

class SecureStorage final : public Plugin {
 public:
  static constexpr const char* kKeyOption = "prefixedKey";
  static constexpr const char* kDataOption = "data";
  static constexpr const char* kSyncOption = "sync";
  static constexpr const char* kAccessOption = "access";
  static constexpr const char* kPrefixOption = "prefix";
  // Bounds on what a page may store: larger keys or values are refused as invalid data. Keys are
  // also refused when they hold control characters (NUL cuts a keychain attribute short).
  static constexpr size_t kMaxKeyBytes = 1024;
  static constexpr size_t kMaxDataBytes = 64 * 1024;

  // The keychain service of an app's items.
  static std::string serviceFor(const std::string& appId);

  SecureStorage(Keychain& keychain, Dispatcher& dispatcher, const std::string& appId);
  ~SecureStorage() override = default;

  std::string identifier() const override { return "SecureStorage"; }
  std::string jsName() const override { return "SecureStorage"; }
  std::vector<PluginMethod> pluginMethods() const override { return methodTable().methods(); }
  void load() override {}
  void handleCall(const PluginCallPtr& call) override;
  void stop() override { stopping_ = true; }
  bool isStopped() const override { return pending_.load() == 0; }

  // The synchronisable flag that calls without `sync` use (setSynchronizeKeychain changes it).
  bool synchronize() const { return synchronize_.load(); }

 private:
  static const MethodTable<SecureStorage>& methodTable();

  void setSynchronizeKeychain(const PluginCallPtr& call);
  void internalSetItem(const PluginCallPtr& call);
  void internalGetItem(const PluginCallPtr& call);
  void internalRemoveItem(const PluginCallPtr& call);
  void clearItemsWithPrefix(const PluginCallPtr& call);
  void getPrefixedKeys(const PluginCallPtr& call);

  // This call's synchronisable flag: its `sync` option when a bool, else the plug-in's flag.
  bool syncOf(const PluginCall& call) const;
  // The call's key; rejects with missingKey (and answers nothing) when absent or empty.
  std::optional<std::string> keyOf(PluginCall& call) const;
  KeychainItemKey itemKey(const std::string& key) const { return {service_, key}; }
  // The keys of this app's items that start with the call's prefix, in the keychain's order.
  std::vector<std::string> keysWithPrefix(const PluginCall& call, bool sync);

  Keychain& keychain_;
  const std::string service_;
  QueuePtr queue_;
  std::atomic<bool> synchronize_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> pending_{0};
};

}  // namespace lumorel
