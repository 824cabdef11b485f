#include "LumorelPlugin/stats/pending_stats_file.h"

namespace lumorel {

StatusOr<std::vector<StatsEvent>> PendingStatsFile::read() const {
  std::string error;
  auto text = files_.readFile(path_, &error);
  if (!text) return Status::failure(error);
  Json json = Json::parse(*text, nullptr, false);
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
  // An atomic write works on ".<name>.tmp-XXXXXX" beside the file; a kill before its rename leaves it.
  const std::string prefix = "." + path_.filename().string() + ".tmp-";
  const auto entries = files_.list(path_.parent_path());
  if (!entries) return;
  for (const DirectoryEntry& entry : *entries)
    if (!entry.isDirectory && entry.name.starts_with(prefix)) files_.removeAll(path_.parent_path() / entry.name);
}

}  // namespace lumorel
