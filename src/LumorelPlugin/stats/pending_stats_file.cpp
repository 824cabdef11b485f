#include "LumorelPlugin/stats/pending_stats_file.h"

namespace lumorel {

StatusOr<std::vector<StatsEvent>> PendingStatsFile::read() const {
  std::string error;
  auto text = files_.readFile(path_, &error);
  if (!text) return Status::failure(error);
  Json json = parseExternalJson(*text);
  if (json.is_discarded()) return Status::failure("not JSON");
  return statsEventsFromJson(json);
}

Status PendingStatsFile::write(const std::vector<StatsEvent>& events) {
  std::string text;
  try {
    text = statsEventsToJson(events).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return Status::failure(e.what());
  }
  std::string error;
  if (!files_.createDirectories(path_.parent_path(), &error)) return Status::failure(error);
  if (!files_.writeAtomically(path_, text, &error)) return Status::failure(error);
  return Status::success();
}

void PendingStatsFile::remove() { files_.removeAll(path_); }

void PendingStatsFile::removeStrayTemporaries() {
  const std::string name = path_.filename().string();
  files_.removeInterruptedWrites(path_.parent_path(), [&name](std::string_view target) { return target == name; });
}

}  // namespace lumorel
