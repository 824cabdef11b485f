#pragma once
// The events not yet accepted by the service, kept in Library/ovelo_pending_stats.json so that they
// survive the app being killed. Written whole and atomically: a kill mid-write leaves the previous
// file. Callbacks are not kept.
#include <filesystem>
#include <vector>

#include "LumorelPlugin/stats/stats_event.h"
#include "platform/file_system.h"
#include "platform/status.h"

namespace lumorel {

class PendingStatsFile {
 public:
  static constexpr const char* kFileName = "ovelo_pending_stats.json";

  PendingStatsFile(FileSystem& files, std::filesystem::path path) : files_(files), path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  bool exists() const { return files_.exists(path_); }
  // Fails when the file cannot be read or does not hold a JSON array of events.
  StatusOr<std::vector<StatsEvent>> read() const;
  Status write(const std::vector<StatsEvent>& events);
  // Errors are ignored: a file that stays is read again, and replaced, later.
  void remove();
  // Removes what an interrupted write left beside the file (run at start-up, before any write).
  void removeStrayTemporaries();

 private:
  FileSystem& files_;
  std::filesystem::path path_;
};

}  // namespace lumorel
