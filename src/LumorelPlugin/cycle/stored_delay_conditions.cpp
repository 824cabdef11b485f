/*
 * Decides whether an automatic install must wait; malformed JSON counts as no conditions and
 * throws nothing.
 */
#include "LumorelPlugin/cycle/stored_delay_conditions.h"

#include "platform/json.h"

namespace lumorel::plugin {

bool hasStoredDelayConditions(const DefaultsStore& defaults) {
  const std::string text = defaults.string(kDelayConditionsKey).value_or("[]");
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_array() && !parsed.empty();
}

}  // namespace lumorel::plugin
