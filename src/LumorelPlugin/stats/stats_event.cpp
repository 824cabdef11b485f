/*
 * Converts events to and from JSON objects in which the device fields, "metadata" and "timestamp"
 * stand side by side, so InfoObject::fromJson is given the event's whole object. The array
 * functions work element by element and keep the order, which PendingStatsFile::read needs to
 * match batch ids to events.
 */
#include "LumorelPlugin/stats/stats_event.h"

namespace lumorel {

Json StatsEvent::toJson() const {
  Json json = info.toJson();
  // Absent metadata writes no key, while an empty map writes {}; fromJson keeps the two apart.
  if (metadata) {
    Json map = Json::object();
    for (const auto& [key, value] : *metadata) map[key] = value;
    json["metadata"] = std::move(map);
  }
  json["timestamp"] = timestamp;
  return json;
}

StatusOr<StatsEvent> StatsEvent::fromJson(const Json& json) {
  auto info = InfoObject::fromJson(json);
  if (!info.ok()) return info.status();
  StatsEvent event;
  event.info = std::move(*info);
  auto timestamp = json.find("timestamp");
  // 1700000000000 passes; 1.5 and "17" fail.
  if (timestamp == json.end() || !timestamp->is_number_integer()) return invalidArgumentError("no integer timestamp");
  event.timestamp = timestamp->get<int64_t>();
  auto metadata = json.find("metadata");
  // An explicit null reads as absent metadata, not as an error.
  if (metadata != json.end() && !metadata->is_null()) {
    if (!metadata->is_object()) return invalidArgumentError("metadata is not an object");
    StatsMetadata map;
    for (const auto& [key, value] : metadata->items()) {
      if (!value.is_string()) return invalidArgumentError("metadata value of " + key + " is not a text");
      map[key] = value.get<std::string>();
    }
    event.metadata = std::move(map);
  }
  return event;
}

Json statsEventsToJson(const std::vector<StatsEvent>& events) {
  Json array = Json::array();
  for (const StatsEvent& event : events) array.push_back(event.toJson());
  return array;
}

StatusOr<std::vector<StatsEvent>> statsEventsFromJson(const Json& json) {
  if (!json.is_array()) return invalidArgumentError("not an array");
  std::vector<StatsEvent> events;
  for (const Json& element : json) {
    auto event = StatsEvent::fromJson(element);
    if (!event.ok()) return event.status();
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace lumorel
