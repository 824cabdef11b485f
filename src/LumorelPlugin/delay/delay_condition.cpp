#include "LumorelPlugin/delay/delay_condition.h"

#include "platform/json.h"

namespace lumorel::plugin {

DelayUntilNext delayKindFromText(const std::string& text) {
  if (text == "kill") return DelayUntilNext::kill;
  if (text == "nativeVersion") return DelayUntilNext::nativeVersion;
  if (text == "date") return DelayUntilNext::date;
  return DelayUntilNext::background;
}

std::string delayKindText(DelayUntilNext kind) {
  switch (kind) {
    case DelayUntilNext::kill:
      return "kill";
    case DelayUntilNext::nativeVersion:
      return "nativeVersion";
    case DelayUntilNext::date:
      return "date";
    case DelayUntilNext::background:
      break;
  }
  return "background";
}

std::vector<DelayCondition> readStoredDelayConditions(const DefaultsStore& defaults) {
  const Json parsed = parseExternalJson(defaults.string(kDelayConditionsKey).value_or("[]"));
  std::vector<DelayCondition> conditions;
  if (!parsed.is_array()) return conditions;
  for (const Json& element : parsed) {
    if (!element.is_object()) continue;
    auto kind = element.find("kind");
    if (kind == element.end() || !kind->is_string()) continue;
    DelayCondition condition{delayKindFromText(kind->get<std::string>()), std::nullopt};
    auto value = element.find("value");
    if (value != element.end() && value->is_string()) condition.value = value->get<std::string>();
    conditions.push_back(std::move(condition));
  }
  return conditions;
}

}  // namespace lumorel::plugin
