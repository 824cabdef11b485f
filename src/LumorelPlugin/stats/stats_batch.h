#pragma once
// What keeps a statistics batch within what a service takes: every event is bounded in size (long
// metadata texts are cut, with a marker), a batch is cut to a byte budget well under the 1 MiB that
// lumorel-server takes on /stats, and each batch carries an id so that a service can store a batch
// that reaches it twice (sent, stored, but the app killed before the answer arrived) only once.
#include <cstddef>
#include <string>
#include <string_view>

#include "LumorelPlugin/stats/stats_event.h"

namespace lumorel {

// Sizes are of the JSON text as it goes on the wire.
inline constexpr size_t kMaxStatsTextBytes = 16 * 1024;   // one metadata value
inline constexpr size_t kMaxStatsEventBytes = 32 * 1024;  // one whole event
inline constexpr size_t kStatsBatchBudgetBytes = 512 * 1024;
inline constexpr const char* kStatsTruncationMarker = "...[truncated]";

// The request header that names a batch. An existing service ignores it; the body stays the JSON
// array of the events.
inline constexpr const char* kStatsBatchIdHeader = "X-Lumorel-Batch-Id";

// The size of the event's JSON text.
size_t encodedSize(const StatsEvent& event);

// Cuts the event's metadata values so that none is over kMaxStatsTextBytes and the event is not over
// kMaxStatsEventBytes (the longest values are cut first). A cut value ends with the marker and keeps
// whole characters. The device fields are never changed: an event that is still too large goes as it
// is, and the service's refusal settles it.
void boundStatsEvent(StatsEvent& event);

// 32 lowercase hexadecimal characters from the secure random generator.
std::string newStatsBatchId();
// What a batch id may be on the wire: 1-64 characters of [A-Za-z0-9_-].
bool isStatsBatchId(std::string_view text);

}  // namespace lumorel
