#include "secure_storage/SecureStorage.h"

#include <exception>

#include "secure_storage/keychain_error.h"

namespace lumorel {

using secure_storage::ErrorKind;
using secure_storage::KeychainError;

namespace {

// A key that could not have been stored: too long, or holding a control character.
bool storableKey(const std::string& key) {
  // The limit counts bytes, not characters: 1024 bytes pass and 1025 do not, and a two-byte UTF-8
  // letter uses up two of them.
  if (key.size() > SecureStorage::kMaxKeyBytes) return false;
  // The bytes must be unsigned: where char is signed, the bytes of non-ASCII UTF-8 text would be
  // negative, test below 0x20 and get the key refused.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The access option's class; absent or out of range is the keychain's default class.
KeychainAccessibility accessibilityOf(const PluginCall& call) {
  // An absent option becomes -1 and so reaches the default case, just like 0 or 5.
  switch (call.getInt(SecureStorage::kAccessOption).value_or(-1)) {
    case 1: return KeychainAccessibility::WhenUnlockedThisDeviceOnly;
    case 2: return KeychainAccessibility::AfterFirstUnlock;
    case 3: return KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
    case 4: return KeychainAccessibility::WhenPasscodeSetThisDeviceOnly;
    default: return KeychainAccessibility::WhenUnlocked;
  }
}

// Statuses that mean "there was nothing", not that the keychain failed.
bool noItemStatus(int status) { return status == keychain_status::kSuccess || status == keychain_status::kItemNotFound; }

}  // namespace

// Changing this prefix would leave every item stored so far under a service that is no longer
// looked up.
std::string SecureStorage::serviceFor(const std::string& appId) { return "dev.lumorel.secure-storage/" + appId; }

SecureStorage::SecureStorage(Keychain& keychain, Dispatcher& dispatcher, const std::string& appId)
    : keychain_(keychain),
      service_(serviceFor(appId)),
      queue_(dispatcher.makeSerialQueue("SecureStorage", QoS::UserInitiated)) {}

const MethodTable<SecureStorage>& SecureStorage::methodTable() {
  using P = SecureStorage;
  constexpr auto promise = ReturnKind::promise;
  // Built once, on first use, and shared by all instances, which is why each row takes the plug-in
  // as a parameter.
  static const MethodTable<SecureStorage> table({
      {"setSynchronizeKeychain", promise, [](P& p, const PluginCallPtr& c) { p.setSynchronizeKeychain(c); }},
      {"internalSetItem", promise, [](P& p, const PluginCallPtr& c) { p.internalSetItem(c); }},
      {"internalGetItem", promise, [](P& p, const PluginCallPtr& c) { p.internalGetItem(c); }},
      {"internalRemoveItem", promise, [](P& p, const PluginCallPtr& c) { p.internalRemoveItem(c); }},
      {"clearItemsWithPrefix", promise, [](P& p, const PluginCallPtr& c) { p.clearItemsWithPrefix(c); }},
      {"getPrefixedKeys", promise, [](P& p, const PluginCallPtr& c) { p.getPrefixedKeys(c); }},
  });
  return table;
}

void SecureStorage::handleCall(const PluginCallPtr& call) {
  if (!methodTable().row(call->methodName())) {
    call->reject("Unknown method " + call->methodName(), "UNIMPLEMENTED");
    return;
  }
  if (stopping_) {
    KeychainError(ErrorKind::unknownError).rejectCall(*call);
    return;
  }
  if (host()) host()->saveCall(call);
  ++pending_;
  queue_->async([this, call] {
    try {
      methodTable().dispatch(*this, call);
    } catch (const std::exception&) {
      // Nothing of the exception is passed on: it may quote what was being stored.
      if (clearing_ && clearing_->call == call) clearing_.reset();
      KeychainError(ErrorKind::unknownError).rejectCall(*call);
    }
    // A clear still under way answers its call in a later turn.
    if (!clearing_ || clearing_->call != call) releaseCall(call);
  });
}

void SecureStorage::releaseCall(const PluginCallPtr& call) {
  if (host()) host()->releaseCall(call);
  --pending_;
}

bool SecureStorage::syncOf(const PluginCall& call) const {
  // The shared flag is read when the call runs, not when it arrives, so a setSynchronizeKeychain
  // queued earlier has already taken effect.
  return call.getBool(kSyncOption).value_or(synchronize_.load());
}

std::optional<std::string> SecureStorage::keyOf(PluginCall& call) const {
  auto key = call.getString(kKeyOption);
  if (!key || key->empty()) {
    // The call is answered here, so a handler that gets nullopt must return without answering
    // again.
    KeychainError(ErrorKind::missingKey).rejectCall(call);
    return std::nullopt;
  }
  return key;
}

void SecureStorage::setSynchronizeKeychain(const PluginCallPtr& call) {
  if (auto sync = call->getBool(kSyncOption)) synchronize_ = *sync;
  call->resolve();
}

void SecureStorage::internalSetItem(const PluginCallPtr& call) {
  auto key = keyOf(*call);
  if (!key) return;
  auto data = call->getString(kDataOption);
  if (!data || data->size() > kMaxDataBytes || !storableKey(*key)) {
    KeychainError(ErrorKind::invalidData).rejectCall(*call);
    return;
  }
  clearKeyFirst(*key, syncOf(*call));
  if (!keychain_.set(itemKey(*key), *data, accessibilityOf(*call), syncOf(*call))) {
    KeychainError(ErrorKind::osError, keychain_.lastStatus()).rejectCall(*call);
    return;
  }
  call->resolve();
}

void SecureStorage::internalGetItem(const PluginCallPtr& call) {
  auto key = keyOf(*call);
  if (!key) return;
  // A key that cannot be stored has no item. A keychain that could not be read (locked, no keyring)
  // rejects: reading it as "no item" would make an app drop a session it still holds.
  std::optional<std::string> value;
  if (storableKey(*key)) {
    clearKeyFirst(*key, syncOf(*call));
    value = keychain_.get(itemKey(*key), syncOf(*call));
    if (!value && !noItemStatus(keychain_.lastStatus())) {
      KeychainError(ErrorKind::osError, keychain_.lastStatus()).rejectCall(*call);
      return;
    }
  }
  call->resolve(Json{{"data", value ? Json(*value) : Json(nullptr)}});
}

void SecureStorage::internalRemoveItem(const PluginCallPtr& call) {
  auto key = keyOf(*call);
  if (!key) return;
  bool removed = false;
  if (storableKey(*key)) {
    clearKeyFirst(*key, syncOf(*call));
    removed = keychain_.remove(itemKey(*key), syncOf(*call));
    if (!removed && !noItemStatus(keychain_.lastStatus())) {
      KeychainError(ErrorKind::osError, keychain_.lastStatus()).rejectCall(*call);
      return;
    }
  }
  call->resolve(Json{{"success", removed}});
}

std::vector<std::string> SecureStorage::keysWithPrefix(const PluginCall& call, bool sync) {
  // Without a prefix every key matches, so clearItemsWithPrefix then removes all of the app's
  // items listed for that sync flag.
  const std::string prefix = call.getString(kPrefixOption).value_or("");
  std::vector<std::string> keys;
  for (auto& key : keychain_.accounts(service_, sync)) {
    if (key.starts_with(prefix)) keys.push_back(std::move(key));
  }
  return keys;
}

void SecureStorage::clearItemsWithPrefix(const PluginCallPtr& call) {
  finishClear();
  const bool sync = syncOf(*call);
  auto keys = keysWithPrefix(*call, sync);
  // A keychain that could not be listed (locked, no keyring) must not look cleared.
  if (keys.empty() && !noItemStatus(keychain_.lastStatus())) {
    KeychainError(ErrorKind::osError, keychain_.lastStatus()).rejectCall(*call);
    return;
  }
  PendingClear clear{call, sync, std::move(keys), 0, {}, ++clearGeneration_};
  clear.left.insert(clear.keys.begin(), clear.keys.end());
  clearing_ = std::move(clear);
  clearTurn(kClearBatch);
  if (!clearing_) return;
  clearing_->handedOver = true;
  queueClearTurn();
}

void SecureStorage::clearTurn(size_t limit) {
  for (size_t removed = 0; clearing_ && clearing_->next < clearing_->keys.size() && removed < limit;) {
    const std::string& key = clearing_->keys[clearing_->next++];
    if (clearing_->left.erase(key) == 0) continue;  // a later call on it removed it first
    ++removed;
    if (!keychain_.remove(itemKey(key), clearing_->sync)) failClear(keychain_.lastStatus());
  }
  if (clearing_ && clearing_->next == clearing_->keys.size()) {
    PluginCallPtr call = std::move(clearing_->call);
    const bool handedOver = clearing_->handedOver;
    clearing_.reset();
    call->resolve();
    if (handedOver) releaseCall(call);
  }
}

void SecureStorage::queueClearTurn() {
  queue_->async([this, generation = clearing_->generation] {
    if (!clearing_ || clearing_->generation != generation) return;
    try {
      clearTurn(kClearBatch);
    } catch (const std::exception&) {
      if (clearing_) failClear(std::nullopt);
    }
    if (clearing_) queueClearTurn();
  });
}

void SecureStorage::clearKeyFirst(const std::string& key, bool sync) {
  if (!clearing_ || clearing_->sync != sync || clearing_->left.erase(key) == 0) return;
  if (!keychain_.remove(itemKey(key), sync)) failClear(keychain_.lastStatus());
}

void SecureStorage::failClear(std::optional<int> status) {
  PluginCallPtr call = std::move(clearing_->call);
  const bool handedOver = clearing_->handedOver;
  clearing_.reset();
  if (status) {
    KeychainError(ErrorKind::osError, *status).rejectCall(*call);
  } else {
    KeychainError(ErrorKind::unknownError).rejectCall(*call);
  }
  if (handedOver) releaseCall(call);
}

void SecureStorage::getPrefixedKeys(const PluginCallPtr& call) {
  finishClear();
  const auto found = keysWithPrefix(*call, syncOf(*call));
  // As for a read: a keychain that could not be listed is not an empty one.
  if (found.empty() && !noItemStatus(keychain_.lastStatus())) {
    KeychainError(ErrorKind::osError, keychain_.lastStatus()).rejectCall(*call);
    return;
  }
  Json keys = Json::array();
  for (const auto& key : found) keys.push_back(key);
  call->resolve(Json{{"keys", std::move(keys)}});
}

}  // namespace lumorel
