#pragma once
// Where the engine reports statistics events ("set", "reset", "delete", ...). The statistics queue
// implements it; until then the engine holds a reporter that drops every event. Reporting never
// blocks and never fails the operation that reports.
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace lumorel {

using StatsMetadata = std::map<std::string, std::string>;

class StatsReporter {
 public:
  virtual ~StatsReporter() = default;
  // versionName absent: the current bundle's version name; oldVersionName absent: "". onSent runs
  // once the service accepted the event.
  virtual void sendStats(const std::string& action, const std::optional<std::string>& versionName,
                         const std::optional<std::string>& oldVersionName,
                         const std::optional<StatsMetadata>& metadata, std::function<void()> onSent) = 0;
  // Stops reporting for good (the engine is going away); pending events are kept for the next start.
  virtual void shutdown() {}
};

class DroppingStatsReporter final : public StatsReporter {
 public:
  void sendStats(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                 const std::optional<StatsMetadata>&, std::function<void()>) override {}
};

}  // namespace lumorel
