#pragma once
// A Keychain held in memory for unit tests. A test can make the next operations fail with a chosen
// status code (a locked keychain, a duplicate item...) to drive the callers' error paths. It replaces
// an item in the same two steps as the Secret Service (the accessibility class is part of an item's
// identity there): the new item is stored beside an old one of another class, which is removed after,
// so a replacement interrupted between the steps leaves both, as on the real keychain.
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/keychain.h"

namespace lumorel::test {

class MemoryKeychain : public Keychain {
 public:
  struct Item {
    std::string value;
    KeychainAccessibility accessibility = KeychainAccessibility::WhenUnlocked;
    bool synchronizable = false;
  };

  bool set(const KeychainItemKey& key, const std::string& value, KeychainAccessibility accessibility,
           bool synchronizable) override;
  std::optional<std::string> get(const KeychainItemKey& key, KeychainSyncFilter sync = std::nullopt) override;
  bool remove(const KeychainItemKey& key, KeychainSyncFilter sync = std::nullopt) override;
  std::vector<std::string> accounts(const std::string& service, KeychainSyncFilter sync = std::nullopt) override;
  int lastStatus() const override;

  // The next operation (of any kind) fails with this status and changes nothing; queued statuses
  // are used one per operation, in order. With `after`, that many operations succeed first.
  void failNext(int status, int after = 0);
  // Every operation fails with this status until cleared with std::nullopt.
  void failAlways(std::optional<int> status);

  // Inspection for tests: the stored item, attributes included.
  std::optional<Item> item(const KeychainItemKey& key, KeychainSyncFilter sync = std::nullopt) const;
  size_t size() const;

 private:
  // Returns the injected failure for this operation, if any, and records it as the last status.
  std::optional<int> injectedFailure();
  // service, account, synchronizable, accessibility
  using Slot = std::tuple<std::string, std::string, bool, KeychainAccessibility>;
  // Items of the key matching the filter, the device-local ones first.
  std::vector<std::map<Slot, Item>::const_iterator> matching(const KeychainItemKey& key, KeychainSyncFilter sync) const;

  mutable std::mutex mutex_;
  std::map<Slot, Item> items_;
  std::deque<std::optional<int>> failures_;  // nullopt: that operation runs
  std::optional<int> failAlways_;
  int lastStatus_ = keychain_status::kSuccess;
};

}  // namespace lumorel::test
