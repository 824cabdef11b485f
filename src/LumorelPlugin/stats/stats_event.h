#pragma once
// One statistics event as the service receives it and as the pending file keeps it: the device
// information followed by the event's details and its creation time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/service/info_object.h"
#include "LumorelPlugin/service/stats_reporter.h"
#include "platform/json.h"
#include "platform/status.h"

namespace lumorel {

struct StatsEvent {
  InfoObject info;
  std::optional<StatsMetadata> metadata;  // absent when the sender gave none
  int64_t timestamp = 0;                  // ms since 1970, when the event was made

  Json toJson() const;
  // Unknown keys are ignored; a missing or non-integer "timestamp" or a value of the wrong kind fails.
  static StatusOr<StatsEvent> fromJson(const Json& json);
};

// An event waiting to be sent, with what should run once the service accepted it (never persisted).
struct QueuedStatsEvent {
  StatsEvent event;
  std::function<void()> onSent;
  // The batch the event went out in; it goes again in the same batch, under the same id, until the
  // service has answered. Empty until the event first leaves.
  std::string batchId;
  size_t encodedBytes = 0;  // the size of its JSON text
};

// A JSON array of events, in order.
Json statsEventsToJson(const std::vector<StatsEvent>& events);
// The array read back; any element that does not decode fails the whole list.
StatusOr<std::vector<StatsEvent>> statsEventsFromJson(const Json& json);

}  // namespace lumorel
