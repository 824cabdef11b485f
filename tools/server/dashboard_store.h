#pragma once
// What the dashboard shows, kept as roll-ups written in the same transaction as the statistics
// rows they sum, so that a page view reads a few hundred rows of one release instead of scanning
// every event a fleet sent. The roll-ups, keyed by the version an event speaks of:
//  - stats_hourly: events per series (downloads, installs, failures, …) and hour;
//  - stats_daily / stats_daily_devices: devices that reported running the version, per day;
//  - stats_release_devices: per device, when it last installed the version and last failed with
//    it, the figures the halt rule counts;
//  - stats_errors: web-view errors per message and source, with their count and first and last
//    time seen.
// One device's events are read from the statistics rows through their device index.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "release_store.h"
#include "server_database.h"

namespace lumorel::server {

inline constexpr int64_t kHourMs = 3600 * 1000;
inline constexpr int64_t kDayMs = 24 * kHourMs;
// Texts of an error longer than this are cut (at a character boundary) before they are grouped.
inline constexpr size_t kErrorTextBytes = 256;

// The schema step that adds the roll-ups and fills them from the statistics already stored (web-view
// errors excepted: their texts are inside each event's JSON, which the two engines read differently).
std::string dashboardSchemaStep();

// Adds the objects among `events` to the roll-ups; runs inside the transaction that stores them.
bool rollUpEvents(SqlRunner& sql, const Json& events, int64_t receivedAtMs);

// The series a statistics action counts in, or "" for none: "downloads", "download_failures",
// "installs", "confirmations", "update_failures", "crashes", "webview_errors"; and "rollbacks" for a
// "reset" away from the version named as its old version.
std::string seriesOfAction(const std::string& action);

struct ErrorGroup {
  std::string message, source;
  int64_t events = 0, firstSeen = 0, lastSeen = 0;
};

struct DeviceEvent {
  int64_t receivedAt = 0;
  Json event;
};

class DashboardStore {
 public:
  explicit DashboardStore(ServerDatabase& database) : database_(database) {}

  // Series name → (hour start in ms, events), oldest first.
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> series(const std::string& version);
  // (day start in ms, devices that reported running the version that day), oldest first.
  std::vector<std::pair<int64_t, int64_t>> adoption(const std::string& version);
  // The same figures as ReleaseStore::failureFigures, from the roll-up.
  FailureFigures failureFigures(const std::string& version, int64_t since);
  // The most frequent first.
  std::vector<ErrorGroup> topErrors(const std::string& version, int64_t limit);
  // The newest `limit` events of a device, in the order they arrived.
  std::vector<DeviceEvent> deviceEvents(const std::string& deviceId, int64_t limit);
  // The channels the device chose for itself, per app id.
  std::vector<std::pair<std::string, std::string>> deviceChannels(const std::string& deviceId);

 private:
  ServerDatabase& database_;
};

}  // namespace lumorel::server
