/*
 * Stores the unsent events as one JSON array and reads them back. One element that does not decode
 * fails the whole read(), while a bad batch id costs only the id. write() does not merge: the file
 * then holds the given entries alone, so a caller passes the full list.
 */
#include "LumorelPlugin/stats/pending_stats_file.h"

#include "LumorelPlugin/stats/stats_batch.h"

namespace lumorel {

StatusOr<std::vector<PendingStatsEntry>> PendingStatsFile::read() const {
  auto text = files_.readWhole(path_);
  if (!text) return text.status();
  Json json = parseExternalJson(*text);
  if (json.is_discarded()) return dataLossError("not JSON");
  auto events = statsEventsFromJson(json);
  if (!events.ok()) return events.status();
  std::vector<PendingStatsEntry> entries;
  entries.reserve(events->size());
  // The decoded list keeps the array's order and skips nothing, so events[i] and json[i] are the
  // same element. The id is looked up here because StatsEvent has no field for it.
  for (size_t i = 0; i < events->size(); ++i) {
    PendingStatsEntry entry{std::move((*events)[i]), ""};
    auto id = json[i].find(kBatchIdKey);
    if (id != json[i].end() && id->is_string() && isStatsBatchId(id->get<std::string>())) entry.batchId = *id;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Status PendingStatsFile::write(const std::vector<PendingStatsEntry>& entries) {
  std::string text;
  try {
    Json array = Json::array();
    for (const PendingStatsEntry& entry : entries) {
      Json event = entry.event.toJson();
      if (!entry.batchId.empty()) event[kBatchIdKey] = entry.batchId;
      array.push_back(std::move(event));
    }
    // Without the replace handler dump() throws on invalid UTF-8, and one bad text would keep the
    // whole list from being saved.
    text = array.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return internalError(e.what());
  }
  if (Status made = files_.createDirectories(path_.parent_path()); !made.ok()) return made;
  return files_.writeAtomically(path_, text);
}

void PendingStatsFile::remove() { (void)files_.removeAll(path_); }

void PendingStatsFile::removeStrayTemporaries() {
  const std::string name = path_.filename().string();
  files_.removeInterruptedWrites(path_.parent_path(), [&name](std::string_view target) { return target == name; });
}

}  // namespace lumorel
