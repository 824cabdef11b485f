#pragma once
// The events not yet accepted by the service, kept in Library/ovelo_pending_stats.json so that they
// survive the app being killed. Written whole and atomically: a kill mid-write leaves the previous
// file. Callbacks are not kept.
//
// Format: a JSON array of events as the service receives them, the batch being sent first. An event
// that has already gone out once also carries "batch_id", the id of its batch, so that after a kill
// the same events go again under the same id. Builds that do not know the key read the events and
// ignore it.
#include <filesystem>
#include <string>
#include <vector>

#include "LumorelPlugin/stats/stats_event.h"
#include "platform/file_system.h"
#include "platform/status.h"

namespace lumorel {

struct PendingStatsEntry {
  StatsEvent event;
  std::string batchId;  // empty: not yet sent
};

class PendingStatsFile {
 public:
  static constexpr const char* kFileName = "ovelo_pending_stats.json";
  static constexpr const char* kBatchIdKey = "batch_id";

  PendingStatsFile(FileSystem& files, std::filesystem::path path) : files_(files), path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  bool exists() const { return files_.exists(path_); }
  // Fails when the file cannot be read or does not hold a JSON array of events. A batch id that is
  // not one is read as none.
  StatusOr<std::vector<PendingStatsEntry>> read() const;
  Status write(const std::vector<PendingStatsEntry>& entries);
  // Errors are ignored: a file that stays is read again, and replaced, later.
  void remove();
  // Removes what an interrupted write left beside the file (run at start-up, before any write).
  void removeStrayTemporaries();

 private:
  FileSystem& files_;
  std::filesystem::path path_;
};

}  // namespace lumorel
