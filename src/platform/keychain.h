#pragma once
// Generic-password items of the desktop keychain (the Secret Service on Linux). Secrets never go to a
// plain file and never appear in a log line. Thread-safe. Every operation records the status code of
// its last result, readable with lastStatus() (0 = success).
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumorel {

namespace keychain_status {
inline constexpr int kSuccess = 0;
inline constexpr int kItemNotFound = -25300;
inline constexpr int kDuplicateItem = -25299;
inline constexpr int kInteractionNotAllowed = -25308;  // keychain locked or unavailable
inline constexpr int kParam = -50;
}  // namespace keychain_status

enum class KeychainAccessibility {
  WhenUnlocked,
  AfterFirstUnlock,
  WhenPasscodeSetThisDeviceOnly,
  WhenUnlockedThisDeviceOnly,
  AfterFirstUnlockThisDeviceOnly,
};

struct KeychainItemKey {
  std::string service;  // the item's service attribute
  std::string account;  // the item's account attribute (the key)
};

// The synchronisable flag is part of an item's identity, as on keychains that sync: one key can hold
// a synchronisable and a device-local item side by side. Reads, removals and listings address the
// items of one flag, or of both when the flag is left out (the device id does not care which).
using KeychainSyncFilter = std::optional<bool>;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Adds the item, or replaces the one of this key with the same synchronisable flag (whatever its
  // accessibility). The accessibility class is kept with the item. A replacement that fails or is
  // interrupted part-way never leaves the key without a value: a read then gives the old text or
  // the new one.
  virtual bool set(const KeychainItemKey& key, const std::string& value, KeychainAccessibility accessibility,
                   bool synchronizable) = 0;
  virtual std::optional<std::string> get(const KeychainItemKey& key, KeychainSyncFilter sync = std::nullopt) = 0;
  // Deleting an absent item reports kItemNotFound and returns false.
  virtual bool remove(const KeychainItemKey& key, KeychainSyncFilter sync = std::nullopt) = 0;
  // Accounts of every item of a service, in the keychain's order.
  virtual std::vector<std::string> accounts(const std::string& service, KeychainSyncFilter sync = std::nullopt) = 0;
  virtual int lastStatus() const = 0;

  // A replacement may take two steps (the Secret Service stores the new item, then removes the older
  // items of the key that differ from it). A test sets this hook to stop a replacement between the
  // steps, as a kill or a failing call at that moment would: returning false ends the set there with
  // a failure. Set it before the keychain is shared between threads.
  void setBetweenReplaceSteps(std::function<bool()> hook) { betweenReplaceSteps_ = std::move(hook); }

 protected:
  // False when the hook stopped the replacement.
  bool continueReplacement() const { return !betweenReplaceSteps_ || betweenReplaceSteps_(); }

 private:
  std::function<bool()> betweenReplaceSteps_;
};

}  // namespace lumorel
