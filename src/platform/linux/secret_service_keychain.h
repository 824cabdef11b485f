#pragma once
// Keychain on the desktop's Secret Service (libsecret). Items live in the default collection under a
// schema of our own, keyed by service and account, with the accessibility class and synchronisable
// flag kept as attributes (the Secret Service has no such notions; they are stored so a later reader
// sees what the writer asked for). A missing or locked default keyring is never unlocked or created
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
  std::optional<std::string> get(const KeychainItemKey& key) override;
  bool remove(const KeychainItemKey& key) override;
  std::vector<std::string> accounts(const std::string& service) override;
  int lastStatus() const override { return lastStatus_.load(); }

 private:
  // False (with the interaction-not-allowed status) when using the keyring would need a prompt.
  bool usable();
  std::atomic<int> lastStatus_{keychain_status::kSuccess};
};

}  // namespace lumorel
