/*
 * Typed reads of JSON options and configuration, shared by calls and plug-ins. Each getter goes
 * through lookup and then tests the JSON type before converting, so a wrong type gives an absent
 * value or the fallback rather than an exception from the JSON library.
 */
#include "platform/host.h"

namespace lumorel {
namespace {

// Returns a pointer into the given object, valid only while that object lives unchanged. A missing
// key, an explicit null and a non-object all give nullptr, so callers need a single test.
const Json* lookup(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> PluginCall::getString(const std::string& key) const {
  const Json* v = lookup(options(), key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> PluginCall::getBool(const std::string& key) const {
  const Json* v = lookup(options(), key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> PluginCall::getInt(const std::string& key) const {
  const Json* v = lookup(options(), key);
  if (!v || !v->is_number()) return std::nullopt;
  // A fraction is cut toward zero: 2.9 reads as 2 and -2.9 as -2.
  return v->is_number_float() ? static_cast<int64_t>(v->get<double>()) : v->get<int64_t>();
}

std::optional<double> PluginCall::getDouble(const std::string& key) const {
  const Json* v = lookup(options(), key);
  // Integers are accepted as well, so 3 reads as 3.0.
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<Json> PluginCall::getObject(const std::string& key) const {
  const Json* v = lookup(options(), key);
  if (!v || !v->is_object()) return std::nullopt;
  // Returns a copy, which stays usable after the call and its options are gone.
  return *v;
}

std::optional<Json> PluginCall::getArray(const std::string& key) const {
  const Json* v = lookup(options(), key);
  if (!v || !v->is_array()) return std::nullopt;
  return *v;
}

const Json* Plugin::configValue(const std::string& key) const { return lookup(config_, key); }

bool Plugin::configBool(const std::string& key, bool fallback) const {
  const Json* v = configValue(key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::optional<std::string> Plugin::configString(const std::string& key) const {
  const Json* v = configValue(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> Plugin::configInt(const std::string& key) const {
  const Json* v = configValue(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->is_number_float() ? static_cast<int64_t>(v->get<double>()) : v->get<int64_t>();
}

void Plugin::notifyListeners(const std::string& event, const Json& data, bool retainUntilConsumed) {
  // Before attach there is no host, and the event is dropped rather than queued.
  if (host_) host_->notifyListeners(jsName(), event, data, retainUntilConsumed);
}

}  // namespace lumorel
