#include "platform/linux/secret_service_keychain.h"

#include <libsecret/secret.h>

namespace lumorel {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.lumorel.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"accessibility", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

const char* accessibilityName(KeychainAccessibility a) {
  switch (a) {
    case KeychainAccessibility::WhenUnlocked: return "whenUnlocked";
    case KeychainAccessibility::AfterFirstUnlock: return "afterFirstUnlock";
    case KeychainAccessibility::WhenPasscodeSetThisDeviceOnly: return "whenPasscodeSetThisDeviceOnly";
    case KeychainAccessibility::WhenUnlockedThisDeviceOnly: return "whenUnlockedThisDeviceOnly";
    case KeychainAccessibility::AfterFirstUnlockThisDeviceOnly: return "afterFirstUnlockThisDeviceOnly";
  }
  return "whenUnlocked";
}

// Any failure to reach or unlock the service reads like a keychain that does not allow interaction;
// the D-Bus error text is not logged here since callers report by status code.
int statusFor(GError* error) {
  if (!error) return keychain_status::kSuccess;
  g_error_free(error);
  return keychain_status::kInteractionNotAllowed;
}

// Whether the default collection exists and is unlocked. Anything else would make the service ask
// the user on screen (to create or unlock a keyring) and block the caller until someone answers;
// a keychain that needs interaction fails at once instead.
bool usableWithoutPrompt() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (error) g_error_free(error);
  if (!collection) return false;
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return !locked;
}

}  // namespace

bool SecretServiceKeychain::usable() {
  if (usableWithoutPrompt()) return true;
  lastStatus_ = keychain_status::kInteractionNotAllowed;
  return false;
}

bool SecretServiceKeychain::set(const KeychainItemKey& key, const std::string& value,
                                KeychainAccessibility accessibility, bool synchronizable) {
  if (!usable()) return false;
  // Items are matched on all attributes when stored; clear the old one first so that a change of
  // accessibility replaces the item instead of adding a second one.
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", key.service.c_str(), "account",
                             key.account.c_str(), nullptr);
  if (error) {
    lastStatus_ = statusFor(error);
    return false;
  }
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  const std::string label = key.service + " / " + key.account;
  const gboolean ok = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error, "service", key.service.c_str(),
      "account", key.account.c_str(), "accessibility", accessibilityName(accessibility), "synchronizable",
      synchronizable ? "true" : "false", nullptr);
  secret_value_unref(secret);
  if (!ok || error) {
    lastStatus_ = error ? statusFor(error) : keychain_status::kParam;
    return false;
  }
  lastStatus_ = keychain_status::kSuccess;
  return true;
}

std::optional<std::string> SecretServiceKeychain::get(const KeychainItemKey& key) {
  if (!usable()) return std::nullopt;
  GError* error = nullptr;
  SecretValue* secret = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", key.service.c_str(),
                                                           "account", key.account.c_str(), nullptr);
  if (error) {
    if (secret) secret_value_unref(secret);
    lastStatus_ = statusFor(error);
    return std::nullopt;
  }
  if (!secret) {
    lastStatus_ = keychain_status::kItemNotFound;
    return std::nullopt;
  }
  gsize length = 0;
  const gchar* data = secret_value_get(secret, &length);
  std::string value(data, length);
  secret_value_unref(secret);
  lastStatus_ = keychain_status::kSuccess;
  return value;
}

bool SecretServiceKeychain::remove(const KeychainItemKey& key) {
  if (!usable()) return false;
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", key.service.c_str(),
                                                      "account", key.account.c_str(), nullptr);
  if (error) {
    lastStatus_ = statusFor(error);
    return false;
  }
  lastStatus_ = removed ? keychain_status::kSuccess : keychain_status::kItemNotFound;
  return removed;
}

std::vector<std::string> SecretServiceKeychain::accounts(const std::string& service) {
  if (!usable()) return {};
  GError* error = nullptr;
  GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             service.c_str(), nullptr);
  if (error) {
    g_list_free_full(found, g_object_unref);
    lastStatus_ = statusFor(error);
    return {};
  }
  std::vector<std::string> out;
  for (GList* it = found; it; it = it->next) {
    GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(it->data));
    if (const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"))) {
      out.emplace_back(account);
    }
    g_hash_table_unref(attributes);
  }
  g_list_free_full(found, g_object_unref);
  lastStatus_ = out.empty() ? keychain_status::kItemNotFound : keychain_status::kSuccess;
  return out;
}

}  // namespace lumorel
