#include "LumorelPlugin/delay/delay_condition.h"

#include <cmath>
#include <cstdint>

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

std::optional<std::string> delayValueText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Plain JavaScript gives a length as a number (value: 60000).
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e15) {
      return std::to_string(static_cast<int64_t>(number));
    }
    return value.dump();
  }
  return std::nullopt;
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
    if (value != element.end()) condition.value = delayValueText(*value);
    conditions.push_back(std::move(condition));
  }
  return conditions;
}

}  // namespace lumorel::plugin
