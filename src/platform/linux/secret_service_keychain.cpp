#include "platform/linux/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <functional>
#include <string_view>
#include <unordered_set>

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
// a keychain that needs interaction fails at once instead. Asked with two small D-Bus calls: a
// collection object of libsecret would fetch the paths of all its items first, which made every
// call's cost grow with the number of items in the keyring.
bool usableWithoutPrompt() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
  const gchar* name = g_dbus_proxy_get_name(proxy);
  bool unlocked = false;
  GVariant* alias = g_dbus_connection_call_sync(bus, name, g_dbus_proxy_get_object_path(proxy),
                                                "org.freedesktop.Secret.Service", "ReadAlias",
                                                g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (alias) {
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    // "/" is the service's answer for an alias that names no collection.
    if (std::string_view(path) != "/") {
      GVariant* locked = g_dbus_connection_call_sync(
          bus, name, path, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (locked) {
        GVariant* value = nullptr;
        g_variant_get(locked, "(v)", &value);
        unlocked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(locked);
      }
    }
    g_variant_unref(alias);
  }
  if (error) g_error_free(error);
  g_object_unref(service);
  return unlocked;
}

// The attributes that select items: service and account (when given) and the synchronisable flag
// (when the caller asks for one kind). Owned strings live as long as the table.
class Attributes {
 public:
  Attributes() : table_(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {}
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  Attributes& add(const char* name, const std::string& value) {
    g_hash_table_replace(table_, g_strdup(name), g_strdup(value.c_str()));
    return *this;
  }
  Attributes& sync(KeychainSyncFilter filter) {
    if (filter) add("synchronizable", *filter ? "true" : "false");
    return *this;
  }
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

// Deletes the items matching the attributes for which `chosen` (given an item's attributes) is true.
// The number deleted, or -1 with the status recorded when the service failed.
int removeItems(GHashTable* match, const std::function<bool(GHashTable*)>& chosen, std::atomic<int>& lastStatus) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    lastStatus = statusFor(error);
    return -1;
  }
  GList* found = secret_service_search_sync(service, schema(), match, SECRET_SEARCH_ALL, nullptr, &error);
  g_object_unref(service);
  int removed = 0;
  for (GList* it = found; it && !error; it = it->next) {
    auto* item = SECRET_ITEM(it->data);
    GHashTable* attributes = secret_item_get_attributes(item);
    const bool take = chosen(attributes);
    g_hash_table_unref(attributes);
    if (take && secret_item_delete_sync(item, nullptr, &error)) ++removed;
  }
  g_list_free_full(found, g_object_unref);
  if (error) {
    lastStatus = statusFor(error);
    return -1;
  }
  return removed;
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
  // Storing first: the service replaces an item with exactly these attributes in one step, so the key
  // holds a value at every moment. Only an item of another accessibility is left beside the new one,
  // and removed after; a kill or a failure before that leaves two items, one of which a read returns.
  GError* error = nullptr;
  const char* accessibilityText = accessibilityName(accessibility);
  Attributes stored;
  stored.add("service", key.service).add("account", key.account).sync(synchronizable);
  stored.add("accessibility", accessibilityText);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  const std::string label = key.service + " / " + key.account;
  const gboolean ok = secret_password_storev_binary_sync(schema(), stored.get(), SECRET_COLLECTION_DEFAULT,
                                                         label.c_str(), secret, nullptr, &error);
  secret_value_unref(secret);
  if (!ok || error) {
    lastStatus_ = error ? statusFor(error) : keychain_status::kParam;
    return false;
  }
  if (!continueReplacement()) {
    lastStatus_ = keychain_status::kInteractionNotAllowed;
    return false;
  }
  Attributes match;
  match.add("service", key.service).add("account", key.account).sync(synchronizable);
  const int removed = removeItems(match.get(), [accessibilityText](GHashTable* attributes) {
    const auto* other = static_cast<const char*>(g_hash_table_lookup(attributes, "accessibility"));
    return !other || std::string_view(other) != accessibilityText;
  }, lastStatus_);
  if (removed < 0) return false;
  lastStatus_ = keychain_status::kSuccess;
  return true;
}

std::optional<std::string> SecretServiceKeychain::get(const KeychainItemKey& key, KeychainSyncFilter sync) {
  if (!usable()) return std::nullopt;
  GError* error = nullptr;
  Attributes match;
  match.add("service", key.service).add("account", key.account).sync(sync);
  SecretValue* secret = secret_password_lookupv_binary_sync(schema(), match.get(), nullptr, &error);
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

bool SecretServiceKeychain::remove(const KeychainItemKey& key, KeychainSyncFilter sync) {
  if (!usable()) return false;
  GError* error = nullptr;
  Attributes match;
  match.add("service", key.service).add("account", key.account).sync(sync);
  const gboolean removed = secret_password_clearv_sync(schema(), match.get(), nullptr, &error);
  if (error) {
    lastStatus_ = statusFor(error);
    return false;
  }
  lastStatus_ = removed ? keychain_status::kSuccess : keychain_status::kItemNotFound;
  return removed;
}

std::vector<std::string> SecretServiceKeychain::accounts(const std::string& service, KeychainSyncFilter sync) {
  if (!usable()) return {};
  GError* error = nullptr;
  Attributes match;
  match.add("service", service).sync(sync);
  GList* found = secret_password_searchv_sync(schema(), match.get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error) {
    g_list_free_full(found, g_object_unref);
    lastStatus_ = statusFor(error);
    return {};
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> listed;
  for (GList* it = found; it; it = it->next) {
    GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(it->data));
    if (const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"))) {
      // A key held under both flags (or twice under one, after an interrupted replacement) is listed once.
      if (listed.insert(account).second) out.emplace_back(account);
    }
    g_hash_table_unref(attributes);
  }
  g_list_free_full(found, g_object_unref);
  lastStatus_ = out.empty() ? keychain_status::kItemNotFound : keychain_status::kSuccess;
  return out;
}

}  // namespace lumorel
