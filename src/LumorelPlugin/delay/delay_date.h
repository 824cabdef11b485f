#pragma once
// The instant a "date" delay condition names. Tried in order: an internet date-time with fractional
// seconds (2025-01-31T18:00:00.000Z), one without them (2025-01-31T18:00:00Z, offsets ±hh:mm
// accepted as well), then the same two without a zone ("2025-01-31T18:00:00.000",
// "2025-01-31T18:00:00"), read as local time in the device's time zone. Strict: out-of-range fields,
// trailing text and local times that do not exist (a daylight-saving gap) are not dates.
#include <cstdint>
#include <optional>
#include <string>

namespace lumorel::plugin {

// Milliseconds since 1970, or absent when the text is none of the four forms.
std::optional<int64_t> parseDelayDateMs(const std::string& text);

}  // namespace lumorel::plugin
