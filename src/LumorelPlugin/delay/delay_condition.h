#pragma once
// The update delay conditions a page stores: what must pass before a downloaded update may be
// installed. Kept as a JSON array of {"kind", "value"} texts in the defaults store.
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults_store.h"
#include "platform/json.h"

namespace lumorel::plugin {

inline constexpr const char* kDelayConditionsKey = "DELAY_CONDITION_PREFERENCES_OVELO";
inline constexpr const char* kBackgroundTimestampKey = "BACKGROUND_TIMESTAMP_KEY_OVELO";

enum class DelayUntilNext { background, kill, nativeVersion, date };

// "background", "kill", "nativeVersion", "date"; any other text reads as background.
DelayUntilNext delayKindFromText(const std::string& text);
std::string delayKindText(DelayUntilNext kind);

struct DelayCondition {
  DelayUntilNext kind = DelayUntilNext::background;
  std::optional<std::string> value;

  std::string getKind() const { return delayKindText(kind); }
};

// A condition's value as its text: a text as it is, a number in decimal (an integral one without a
// fraction); absent for anything else.
std::optional<std::string> delayValueText(const Json& value);

// The stored list. An absent key is the empty list, and so is a text that is not a JSON array;
// elements without a text "kind" are skipped, a "value" that is neither a text nor a number is absent.
std::vector<DelayCondition> readStoredDelayConditions(const DefaultsStore& defaults);

// True while a stored condition holds automatic installs back.
inline bool hasStoredDelayConditions(const DefaultsStore& defaults) {
  return !readStoredDelayConditions(defaults).empty();
}

}  // namespace lumorel::plugin
