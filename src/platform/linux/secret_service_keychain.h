#pragma once
// Keychain on the desktop's Secret Service (libsecret). Items live in the default collection under a
// schema of our own, keyed by service, account and synchronisable flag, with the accessibility class
// kept as an attribute. The Secret Service neither syncs items between devices nor locks single items:
// the flag only keeps the two kinds of a key apart, and the class is stored so that a later reader sees
// what the writer asked for (the whole keyring is locked or unlocked as one). A missing or locked default keyring is never unlocked or created
// here: that would put a password prompt on screen and block the caller. Blocking D-Bus calls:
// never call from the main thread of a GTK program while it waits for the result on the same loop.
// Thread-safe.
#include <atomic>

#include "platform/keychain.h"

namespace lumorel {

class SecretServiceKeychain final : public Keychain {
 public:
  bool set(const KeychainItemKey& key, const std::string& value, KeychainAccessibility accessibility,
           bool synchronizable) override;
  std::optional<std::string> get(const KeychainItemKey& key, KeychainSyncFilter sync = std::nullopt) override;
  bool remove(const KeychainItemKey& key, KeychainSyncFilter sync = std::nullopt) override;
  std::vector<std::string> accounts(const std::string& service, KeychainSyncFilter sync = std::nullopt) override;
  int lastStatus() const override { return lastStatus_.load(); }

 private:
  // False (with the interaction-not-allowed status) when using the keyring would need a prompt.
  bool usable();
  std::atomic<int> lastStatus_{keychain_status::kSuccess};
};

}  // namespace lumorel
