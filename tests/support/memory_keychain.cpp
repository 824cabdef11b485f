/*
 * Items sit in a map ordered by service, account, flag and class, so a short scan from a lower
 * bound finds those of one key. The Keychain operations set, get, remove and accounts first ask
 * injectedFailure whether to run, then leave their outcome in the last status. The inspection
 * methods item and size skip that step, so a test can look inside without using up a queued
 * failure or changing the status.
 */
#include "support/memory_keychain.h"

namespace lumorel::test {

// The caller must hold mutex_. A queued entry wins over failAlways_, even a nullopt one: after
// failNext(s, 1) with a permanent failure set, the first operation still runs, the second fails
// with s, and later ones fail with the permanent status.
std::optional<int> MemoryKeychain::injectedFailure() {
  std::optional<int> status;
  if (!failures_.empty()) {
    status = failures_.front();
    failures_.pop_front();
  } else if (failAlways_) {
    status = failAlways_;
  }
  if (status) lastStatus_ = *status;
  return status;
}

std::vector<std::map<MemoryKeychain::Slot, MemoryKeychain::Item>::const_iterator> MemoryKeychain::matching(
    const KeychainItemKey& key, KeychainSyncFilter sync) const {
  std::vector<std::map<Slot, Item>::const_iterator> out;
  // The items of one key are neighbours in the map, ordered by flag and then by class.
  for (auto it = items_.lower_bound({key.service, key.account, false, KeychainAccessibility{}});
       it != items_.end() && std::get<0>(it->first) == key.service && std::get<1>(it->first) == key.account; ++it) {
    // An absent filter takes both flags; a given one is compared with the flag in the slot.
    if (!sync || std::get<2>(it->first) == *sync) out.push_back(it);
  }
  return out;
}

bool MemoryKeychain::set(const KeychainItemKey& key, const std::string& value, KeychainAccessibility accessibility,
                         bool synchronizable) {
  {
    std::lock_guard lock(mutex_);
    if (injectedFailure()) return false;
    items_[{key.service, key.account, synchronizable, accessibility}] = Item{value, accessibility, synchronizable};
  }
  // Called with the mutex released, because std::mutex is not recursive and a hook that used this
  // keychain would deadlock. On false the new item stays stored beside those of other classes.
  if (!continueReplacement()) {
    std::lock_guard lock(mutex_);
    lastStatus_ = keychain_status::kInteractionNotAllowed;
    return false;
  }
  std::lock_guard lock(mutex_);
  // Only items with the same flag are candidates, so a synchronizable item survives a device-local
  // set. Erasing while looping is fine: the iterators were collected beforehand, and erasing from
  // a map invalidates only the erased one.
  for (auto it : matching(key, synchronizable)) {
    if (it->second.accessibility != accessibility) items_.erase(it);
  }
  lastStatus_ = keychain_status::kSuccess;
  return true;
}

std::optional<std::string> MemoryKeychain::get(const KeychainItemKey& key, KeychainSyncFilter sync) {
  std::lock_guard lock(mutex_);
  if (injectedFailure()) return std::nullopt;
  auto found = matching(key, sync);
  if (found.empty()) {
    lastStatus_ = keychain_status::kItemNotFound;
    return std::nullopt;
  }
  lastStatus_ = keychain_status::kSuccess;
  // With several matches the first in map order wins, so after an interrupted replacement the
  // value returned, old or new, depends on how the two classes sort.
  return found.front()->second.value;
}

bool MemoryKeychain::remove(const KeychainItemKey& key, KeychainSyncFilter sync) {
  std::lock_guard lock(mutex_);
  if (injectedFailure()) return false;
  auto found = matching(key, sync);
  if (found.empty()) {
    lastStatus_ = keychain_status::kItemNotFound;
    return false;
  }
  for (auto it : found) items_.erase(it);
  lastStatus_ = keychain_status::kSuccess;
  return true;
}

std::vector<std::string> MemoryKeychain::accounts(const std::string& service, KeychainSyncFilter sync) {
  std::lock_guard lock(mutex_);
  // An injected failure and an unknown service both give an empty list; only the last status tells
  // them apart.
  if (injectedFailure()) return {};
  std::vector<std::string> out;
  for (const auto& [slot, _] : items_) {
    const auto& [itemService, account, flag, accessibility] = slot;
    if (itemService != service || (sync && *sync != flag)) continue;
    // The items of one key are neighbours in the map: list the key once.
    if (out.empty() || out.back() != account) out.push_back(account);
  }
  lastStatus_ = out.empty() ? keychain_status::kItemNotFound : keychain_status::kSuccess;
  return out;
}

int MemoryKeychain::lastStatus() const {
  std::lock_guard lock(mutex_);
  return lastStatus_;
}

void MemoryKeychain::failNext(int status, int after) {
  std::lock_guard lock(mutex_);
  // Each nullopt lets one operation run: failNext(s, 2) queues nullopt, nullopt, s, so the third
  // operation fails. Calls append, so their entries follow those still queued. `after` must not be
  // negative, as the cast would make it a huge count.
  failures_.insert(failures_.end(), static_cast<size_t>(after), std::nullopt);
  failures_.push_back(status);
}

void MemoryKeychain::failAlways(std::optional<int> status) {
  std::lock_guard lock(mutex_);
  failAlways_ = status;
}

std::optional<MemoryKeychain::Item> MemoryKeychain::item(const KeychainItemKey& key, KeychainSyncFilter sync) const {
  std::lock_guard lock(mutex_);
  auto found = matching(key, sync);
  if (found.empty()) return std::nullopt;
  return found.front()->second;
}

size_t MemoryKeychain::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace lumorel::test
