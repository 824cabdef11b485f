#pragma once
// The "SecureStorage" plug-in: texts of the web app kept in the keychain under keys that JavaScript
// composes (its own prefix included), with prefix listing and clearing. Shares nothing with the
// live-update plug-in.
//
// Items of one app live under a keychain service named for its app id, so another app id never sees
// them. Calls run one at a time on a serial queue of their own: the keychain's calls block (D-Bus on
// Linux), and a call's `sync` option is handed to each keychain operation rather than set on shared
// state, so it can never reach another call. Values are never logged.
//
// A clear of many items takes a while (each removal is a keychain write), so it runs in turns of
// kClearBatch removals, and the calls that arrived meanwhile run between its turns. Every call still
// sees the clear as done if it came after it: a call on a key the clear has yet to remove removes that
// key first, and a listing or another clear finishes the whole clear first.
#include <atomic>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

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
  static constexpr size_t kMaxDataBytes = size_t{64} * 1024;
  // Removals a clear makes before the calls waiting behind it get their turn.
  static constexpr size_t kClearBatch = 8;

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

  // The clear under way (touched on the queue only): the keys listed at its start, in that order, and
  // those of them not yet removed.
  struct PendingClear {
    PluginCallPtr call;
    bool sync = false;
    std::vector<std::string> keys;
    size_t next = 0;
    std::unordered_set<std::string> left;
    unsigned generation = 0;
    bool handedOver = false;  // its call is answered and released by a later turn, not by its own task
  };
  // Removes up to `limit` more keys of the clear under way; answers its call when done or failed.
  void clearTurn(size_t limit);
  // Queues the next turn of the clear under way behind the calls waiting.
  void queueClearTurn();
  // Before a call on one key: the clear under way removes that key first.
  void clearKeyFirst(const std::string& key, bool sync);
  // Before a listing or another clear: the clear under way finishes first.
  void finishClear() { clearTurn(std::numeric_limits<size_t>::max()); }
  // Answers the clear's call with osError and this status (unknownError without one), and drops it.
  void failClear(std::optional<int> status);
  void releaseCall(const PluginCallPtr& call);

  Keychain& keychain_;
  const std::string service_;
  QueuePtr queue_;
  std::atomic<bool> synchronize_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> pending_{0};
  std::optional<PendingClear> clearing_;
  unsigned clearGeneration_ = 0;
};

}  // namespace lumorel
