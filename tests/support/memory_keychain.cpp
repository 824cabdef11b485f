#include "support/memory_keychain.h"

namespace lumorel::test {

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

bool MemoryKeychain::set(const KeychainItemKey& key, const std::string& value, KeychainAccessibility accessibility,
                         bool synchronizable) {
  std::lock_guard lock(mutex_);
  if (injectedFailure()) return false;
  items_[{key.service, key.account}] = Item{value, accessibility, synchronizable};
  lastStatus_ = keychain_status::kSuccess;
  return true;
}

std::optional<std::string> MemoryKeychain::get(const KeychainItemKey& key) {
  std::lock_guard lock(mutex_);
  if (injectedFailure()) return std::nullopt;
  auto it = items_.find({key.service, key.account});
  if (it == items_.end()) {
    lastStatus_ = keychain_status::kItemNotFound;
    return std::nullopt;
  }
  lastStatus_ = keychain_status::kSuccess;
  return it->second.value;
}

bool MemoryKeychain::remove(const KeychainItemKey& key) {
  std::lock_guard lock(mutex_);
  if (injectedFailure()) return false;
  if (items_.erase({key.service, key.account}) == 0) {
    lastStatus_ = keychain_status::kItemNotFound;
    return false;
  }
  lastStatus_ = keychain_status::kSuccess;
  return true;
}

std::vector<std::string> MemoryKeychain::accounts(const std::string& service) {
  std::lock_guard lock(mutex_);
  if (injectedFailure()) return {};
  std::vector<std::string> out;
  for (const auto& [k, _] : items_)
    if (k.first == service) out.push_back(k.second);
  lastStatus_ = out.empty() ? keychain_status::kItemNotFound : keychain_status::kSuccess;
  return out;
}

int MemoryKeychain::lastStatus() const {
  std::lock_guard lock(mutex_);
  return lastStatus_;
}

void MemoryKeychain::failNext(int status) {
  std::lock_guard lock(mutex_);
  failures_.push_back(status);
}

void MemoryKeychain::failAlways(std::optional<int> status) {
  std::lock_guard lock(mutex_);
  failAlways_ = status;
}

std::optional<MemoryKeychain::Item> MemoryKeychain::item(const KeychainItemKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({key.service, key.account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

size_t MemoryKeychain::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace lumorel::test
