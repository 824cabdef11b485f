#pragma once
// The update delay conditions as JavaScript stored them. Any stored condition holds an automatic
// install back, whatever its kind; evaluating and removing conditions belongs to the delay subsystem.
#include "platform/defaults_store.h"

namespace lumorel::plugin {

inline constexpr const char* kDelayConditionsKey = "DELAY_CONDITION_PREFERENCES_OVELO";

// True when the text under the key is a JSON array with at least one element. An absent key reads
// as the empty array; a text that is not a JSON array holds nothing back.
bool hasStoredDelayConditions(const DefaultsStore& defaults);

}  // namespace lumorel::plugin
