#include "LumorelPlugin/calls/rejection_codes.h"
#include "LumorelPlugin/calls/delay_calls.h"

#include "LumorelPlugin/delay/delay_condition.h"
#include "LumorelPlugin/delay/delay_update_utils.h"
#include "LumorelPlugin/diagnostics/logger.h"

namespace lumorel::plugin {

namespace {

void rejectLogged(Logger& logger, const PluginCallPtr& call, const std::string& message, const char* code) {
  logger.error(message);
  call->reject(message, std::string(code));
}

bool isArrayOfObjects(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& element : value)
    if (!element.is_object()) return false;
  return true;
}

}  // namespace

void handleSetMultiDelay(DelayUpdateUtils& delay, Logger& logger, const PluginCallPtr& call) {
  const Json& options = call->options();
  auto option = options.is_object() ? options.find("delayConditions") : options.end();
  if (!options.is_object() || option == options.end() || option->is_null())
    return rejectLogged(logger, call, "setMultiDelay called without delayCondition", code::kInvalidArgument);
  Json conditions = *option;
  // A background delay without a length is met by the first return to the foreground. A number is
  // stored as its text, the form every reader of the list takes.
  if (isArrayOfObjects(conditions)) {
    for (Json& condition : conditions) {
      auto kind = condition.find("kind");
      auto value = condition.find("value");
      if (value != condition.end() && value->is_number()) {
        if (auto text = delayValueText(*value)) *value = *text;
      }
      if (kind != condition.end() && *kind == "background" && value != condition.end() && *value == "")
        *value = "0";
    }
  }
  // Anything else is stored as it came: reading it back yields no condition, so it holds nothing.
  if (!delay.setMultiDelay(conditions.dump(-1, ' ', false, Json::error_handler_t::replace)))
    return rejectLogged(logger, call, "Failed to delay update", code::kStorageFailed);
  call->resolve();
}

void handleCancelDelay(DelayUpdateUtils& delay, Logger& logger, const PluginCallPtr& call) {
  if (!delay.cancelDelay("JS")) return rejectLogged(logger, call, "Failed to cancel delay", code::kStorageFailed);
  call->resolve();
}

}  // namespace lumorel::plugin
