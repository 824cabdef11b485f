#pragma once
// The application's key-value defaults store: typed values under text keys. The real store is an
// SQLite database in the app container (WAL), safe to use from several threads; synchronize() makes
// every earlier write durable. A write that returns false changed nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.h"

namespace lumorel {

using Bytes = std::vector<uint8_t>;
// Text, boolean, 64-bit integer, raw data and a JSON dictionary (or array).
using DefaultsValue = std::variant<std::string, bool, int64_t, Bytes, Json>;

// A store started afresh because its file was damaged holds, under this key, the name the damaged
// file was kept as; the live-update plug-in reports it at its load and removes it once reported.
inline constexpr const char* kDamagedDefaultsStoreKey = "Lumorel.damagedDefaultsStore";

class DefaultsStore {
 public:
  virtual ~DefaultsStore() = default;
  virtual std::optional<DefaultsValue> get(const std::string& key) const = 0;
  virtual bool set(const std::string& key, const DefaultsValue& value) = 0;
  // Removing an absent key succeeds.
  virtual bool remove(const std::string& key) = 0;
  virtual std::vector<std::string> keys() const = 0;
  virtual bool synchronize() = 0;
  // Several values that belong together, written as one: a store whose every commit is made durable
  // pays for that once rather than once per key. The SQLite store writes all of them or none; the
  // plain loop here is for stores whose writes cost nothing to make durable.
  virtual bool setAll(const std::vector<std::pair<std::string, DefaultsValue>>& values) {
    bool all = true;
    for (const auto& [key, value] : values) all = set(key, value) && all;
    return all;
  }

  // Typed reads: absent when the key is absent or holds another type.
  bool contains(const std::string& key) const { return get(key).has_value(); }
  std::optional<std::string> string(const std::string& key) const { return as<std::string>(key); }
  std::optional<bool> boolean(const std::string& key) const { return as<bool>(key); }
  std::optional<int64_t> integer(const std::string& key) const { return as<int64_t>(key); }
  std::optional<Bytes> data(const std::string& key) const { return as<Bytes>(key); }
  std::optional<Json> dictionary(const std::string& key) const { return as<Json>(key); }

  // Typed writes. A text literal or a plain int converts to more than one alternative of
  // DefaultsValue (Json takes both), so set("k", "v") does not compile; these say which is meant.
  bool setString(const std::string& key, std::string value) {
    return set(key, DefaultsValue(std::in_place_type<std::string>, std::move(value)));
  }
  bool setBool(const std::string& key, bool value) {
    return set(key, DefaultsValue(std::in_place_type<bool>, value));
  }
  bool setInteger(const std::string& key, int64_t value) {
    return set(key, DefaultsValue(std::in_place_type<int64_t>, value));
  }
  bool setData(const std::string& key, Bytes value) {
    return set(key, DefaultsValue(std::in_place_type<Bytes>, std::move(value)));
  }
  bool setDictionary(const std::string& key, Json value) {
    return set(key, DefaultsValue(std::in_place_type<Json>, std::move(value)));
  }

 private:
  template <typename T>
  std::optional<T> as(const std::string& key) const {
    auto v = get(key);
    if (!v) return std::nullopt;
    if (auto* p = std::get_if<T>(&*v)) return *p;
    return std::nullopt;
  }
};

}  // namespace lumorel
