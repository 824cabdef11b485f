/*
 * Keeps summary tables of the devices' events, so that the dashboard need not count raw rows for
 * each page. dashboardSchemaStep() creates the tables and fills them from the events already
 * stored, and rollUpEvents() then adds each new batch. Both must classify events alike, or figures
 * from before and after the step would not match; seriesOfAction() and failureActions() are what
 * they share. The DashboardStore methods only read, mostly from these tables, with a device's own
 * events and channel choices coming from the tables that hold them.
 */
#include "dashboard_store.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "bounded_json.h"

namespace lumorel::server {

namespace {

// A missing key and a value that is not a string both give "", so odd input from a device cannot
// throw here.
std::string textOf(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Cut to at most `bytes` without splitting a UTF-8 sequence (PostgreSQL refuses a broken one).
std::string cutText(std::string text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte to be cut off; while it is a continuation byte, the cut moves back
  // to the start of its character. With a limit of 5, "abcdé" takes 6 bytes and byte 5 is the
  // second half of "é", so the cut moves to 4 and leaves "abcd".
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

bool isWebViewError(const std::string& action) {
  return action == "webview_javascript_error" || action == "webview_unhandled_rejection" ||
         action == "webview_resource_error" || action == "webview_security_policy_violation";
}

bool isFailure(const std::string& action) {
  const auto& failures = failureActions();
  return std::find(failures.begin(), failures.end(), action) != failures.end();
}

// In stats_release_devices a time of 0 means that it never happened. stats_daily holds the number
// of rows in stats_daily_devices for each version and day, so the two must change together. The
// last index is on the existing stats table, which must therefore be there before this step runs.
const char* kRollUpTables =
    "CREATE TABLE stats_hourly (version_name TEXT NOT NULL, series TEXT NOT NULL, hour BIGINT NOT NULL,"
    "  events BIGINT NOT NULL, PRIMARY KEY (version_name, series, hour));"
    "CREATE TABLE stats_daily_devices (version_name TEXT NOT NULL, day BIGINT NOT NULL, device_id TEXT NOT NULL,"
    "  PRIMARY KEY (version_name, day, device_id));"
    "CREATE TABLE stats_daily (version_name TEXT NOT NULL, day BIGINT NOT NULL, devices BIGINT NOT NULL,"
    "  PRIMARY KEY (version_name, day));"
    "CREATE TABLE stats_release_devices (version_name TEXT NOT NULL, device_id TEXT NOT NULL,"
    "  last_installed BIGINT NOT NULL, last_failed BIGINT NOT NULL, PRIMARY KEY (version_name, device_id));"
    "CREATE TABLE stats_errors (version_name TEXT NOT NULL, message TEXT NOT NULL, source TEXT NOT NULL,"
    "  events BIGINT NOT NULL, first_seen BIGINT NOT NULL, last_seen BIGINT NOT NULL,"
    "  PRIMARY KEY (version_name, message, source));"
    "CREATE INDEX stats_errors_top ON stats_errors (version_name, events);"
    "CREATE INDEX stats_device ON stats (device_id, id);";

// The action → series table as SQL, for filling the roll-ups from the rows already stored.
std::string seriesCase() {
  // An action that seriesOfAction() maps must also be listed here, or events stored before the
  // step are left out of its series. "reset" is absent because it counts against the old version
  // and has its own INSERT below.
  static const char* kActions[] = {"download_complete", "download_fail", "set", "app_launch_ready", "update_fail",
                                   "app_crash", "webview_unclean_restart", "webview_render_process_gone",
                                   "webview_content_process_terminated", "webview_javascript_error",
                                   "webview_unhandled_rejection", "webview_resource_error",
                                   "webview_security_policy_violation"};
  std::string sql = "CASE action";
  // The names go into the SQL unescaped, which works because they are constants without quotes.
  for (const char* action : kActions) sql += std::string(" WHEN '") + action + "' THEN '" + seriesOfAction(action) + "'";
  return sql + " ELSE '' END";
}

// Builds the inside of an SQL IN list: actions a and b give 'a', 'b'.
std::string failureList() {
  std::string list;
  for (const auto& action : failureActions()) list += (list.empty() ? "'" : ", '") + action + "'";
  return list;
}

}  // namespace

// An empty result means that the action belongs to no series. Rollbacks are not found here: a
// "reset" is counted under the version it left, not the one it reports.
std::string seriesOfAction(const std::string& action) {
  if (action == "download_complete") return "downloads";
  if (action == "download_fail") return "download_failures";
  if (action == "set") return "installs";
  if (action == "app_launch_ready") return "confirmations";
  if (action == "update_fail") return "update_failures";
  if (action == "app_crash" || action == "webview_unclean_restart" || action == "webview_render_process_gone" ||
      action == "webview_content_process_terminated")
    return "crashes";
  if (isWebViewError(action)) return "webview_errors";
  return {};
}

std::string dashboardSchemaStep() {
  const std::string series = seriesCase();
  const std::string failed = "(action IN (" + failureList() + "))";
  // Integer division drops the remainder, which rounds the time down to the start of its hour, as
  // rollUpEvents() does with %. Both must give the same key, or one hour would be split over two
  // rows.
  const std::string hour = "(received_at / " + std::to_string(kHourMs) + ") * " + std::to_string(kHourMs);
  const std::string day = "(received_at / " + std::to_string(kDayMs) + ") * " + std::to_string(kDayMs);
  // The order matters: stats_daily is counted from stats_daily_devices and so comes after it. In
  // the last INSERT each event becomes a row with its time or 0, and MAX keeps a device's latest
  // install and latest failure. stats_errors is not filled, so error groups begin with the events
  // rolled up after this step.
  return std::string(kRollUpTables) +
         "INSERT INTO stats_hourly (version_name, series, hour, events)"
         " SELECT version_name, " + series + ", " + hour + ", COUNT(*) FROM stats WHERE " + series + " <> ''"
         " GROUP BY version_name, " + series + ", " + hour + ";"
         "INSERT INTO stats_hourly (version_name, series, hour, events)"
         " SELECT old_version_name, 'rollbacks', " + hour + ", COUNT(*) FROM stats"
         " WHERE action = 'reset' AND old_version_name <> '' GROUP BY old_version_name, " + hour + ";"
         "INSERT INTO stats_daily_devices (version_name, day, device_id)"
         " SELECT DISTINCT version_name, " + day + ", device_id FROM stats WHERE version_name <> '';"
         "INSERT INTO stats_daily (version_name, day, devices)"
         " SELECT version_name, day, COUNT(*) FROM stats_daily_devices GROUP BY version_name, day;"
         "INSERT INTO stats_release_devices (version_name, device_id, last_installed, last_failed)"
         " SELECT version_name, device_id, MAX(installed), MAX(failed) FROM ("
         "  SELECT version_name, device_id,"
         "   CASE WHEN action = 'set' THEN received_at ELSE 0 END AS installed,"
         "   CASE WHEN " + failed + " THEN received_at ELSE 0 END AS failed"
         "  FROM stats WHERE action = 'set' OR " + failed +
         "  UNION ALL SELECT old_version_name, device_id, 0, received_at FROM stats"
         "  WHERE action = 'reset' AND old_version_name <> '') AS marks"
         " GROUP BY version_name, device_id;";
}

// Adds one batch, all under the single time of receipt. It returns false at the first statement
// that fails, when earlier ones have already run, so the caller must run it in a transaction it
// can undo. Rolling up the same batch twice would count its events twice.
bool rollUpEvents(SqlRunner& sql, const Json& events, int64_t receivedAtMs) {
  // Rounds down to the start of the hour: if kHourMs is 3,600,000, a time of 7,500,000 becomes
  // 7,200,000.
  const int64_t hour = receivedAtMs - receivedAtMs % kHourMs;
  const int64_t day = receivedAtMs - receivedAtMs % kDayMs;
  // A batch is summed first, so that a device's 200 queued events cost a few statements.
  std::map<std::pair<std::string, std::string>, int64_t> counts;
  std::set<std::pair<std::string, std::string>> running;                 // version, device
  std::map<std::pair<std::string, std::string>, std::pair<bool, bool>> marks;  // installed, failed
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> errors;
  for (const auto& event : events) {
    // An entry that is not an object is skipped and does not fail the batch.
    if (!event.is_object()) continue;
    const std::string action = textOf(event, "action"), version = textOf(event, "version_name"),
                      old = textOf(event, "old_version_name"), device = textOf(event, "device_id");
    const std::string series = seriesOfAction(action);
    if (!series.empty()) ++counts[{version, series}];
    if (!version.empty()) running.insert({version, device});
    // The marks are flags, so several installs or failures by one device in a batch lead to a
    // single row update.
    if (action == "set") marks[{version, device}].first = true;
    if (isFailure(action)) marks[{version, device}].second = true;
    // A reset is held against the version the device left: it counts as a rollback and marks that
    // version as failed on the device. Without an old version there is nothing to charge it to.
    if (action == "reset" && !old.empty()) {
      ++counts[{old, "rollbacks"}];
      marks[{old, device}].second = true;
    }
    if (isWebViewError(action)) {
      // Metadata that is missing or not an object gives an empty message and source, and the error
      // is still counted.
      const Json metadata = event.value("metadata", Json::object());
      const std::string message = metadata.is_object() ? textOf(metadata, "message") : "";
      const std::string source = metadata.is_object() ? textOf(metadata, "source") : "";
      // The texts are cut before grouping, so messages that differ only beyond kErrorTextBytes
      // share one group, and the key equals what the table stores.
      ++errors[{version, cutText(message, kErrorTextBytes), cutText(source, kErrorTextBytes)}];
    }
  }
  for (const auto& [key, events] : counts)
    if (!sql.run("INSERT INTO stats_hourly (version_name, series, hour, events) VALUES ($1, $2, $3, $4)"
                 " ON CONFLICT (version_name, series, hour) DO UPDATE SET events = stats_hourly.events + excluded.events",
                 {key.first, key.second, hour, events}))
      return false;
  for (const auto& [version, device] : running) {
    // `added` tells whether the device is new for this version and day. Its first event inserts a
    // row and raises the day's count by one; later events the same day hit the conflict, add 0
    // rows and leave the count alone.
    int64_t added = 0;
    if (!sql.run("INSERT INTO stats_daily_devices (version_name, day, device_id) VALUES ($1, $2, $3)"
                 " ON CONFLICT DO NOTHING",
                 {version, day, device}, nullptr, &added))
      return false;
    if (added > 0 &&
        !sql.run("INSERT INTO stats_daily (version_name, day, devices) VALUES ($1, $2, 1)"
                 " ON CONFLICT (version_name, day) DO UPDATE SET devices = stats_daily.devices + 1",
                 {version, day}))
      return false;
  }
  for (const auto& [key, mark] : marks) {
    // A flag that is not set is sent as 0, and the CASE expressions keep the larger time, so a
    // failure never erases an install. A device installed at 5000 that fails at 9000 ends with
    // 5000 and 9000.
    const int64_t installed = mark.first ? receivedAtMs : 0, failed = mark.second ? receivedAtMs : 0;
    if (!sql.run("INSERT INTO stats_release_devices (version_name, device_id, last_installed, last_failed)"
                 " VALUES ($1, $2, $3, $4) ON CONFLICT (version_name, device_id) DO UPDATE SET"
                 " last_installed = CASE WHEN excluded.last_installed > stats_release_devices.last_installed"
                 "  THEN excluded.last_installed ELSE stats_release_devices.last_installed END,"
                 " last_failed = CASE WHEN excluded.last_failed > stats_release_devices.last_failed"
                 "  THEN excluded.last_failed ELSE stats_release_devices.last_failed END",
                 {key.first, key.second, installed, failed}))
      return false;
  }
  // first_seen is written only when the group is new; on a conflict the count grows and last_seen
  // moves to this batch.
  for (const auto& [key, events] : errors)
    if (!sql.run("INSERT INTO stats_errors (version_name, message, source, events, first_seen, last_seen)"
                 " VALUES ($1, $2, $3, $4, $5, $5) ON CONFLICT (version_name, message, source) DO UPDATE SET"
                 " events = stats_errors.events + excluded.events, last_seen = excluded.last_seen",
                 {std::get<0>(key), std::get<1>(key), std::get<2>(key), events, receivedAtMs}))
      return false;
  return true;
}

// Maps each series name to its points in hour order. Hours without events have no point, and a
// series without rows has no entry. A failed query leaves the map empty, just like a version that
// was never seen.
std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> DashboardStore::series(const std::string& version) {
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> out;
  database_.read([&](SqlRunner& sql) {
    SqlRows rows;
    if (!sql.run("SELECT series, hour, events FROM stats_hourly WHERE version_name = $1 ORDER BY series, hour",
                 {version}, &rows))
      return false;
    for (const auto& row : rows) out[row[0]].emplace_back(std::stoll(row[1]), std::stoll(row[2]));
    return true;
  });
  return out;
}

// Points are (day, devices), where each device counts once a day however many events it sent.
std::vector<std::pair<int64_t, int64_t>> DashboardStore::adoption(const std::string& version) {
  std::vector<std::pair<int64_t, int64_t>> out;
  database_.read([&](SqlRunner& sql) {
    SqlRows rows;
    if (!sql.run("SELECT day, devices FROM stats_daily WHERE version_name = $1 ORDER BY day", {version}, &rows))
      return false;
    for (const auto& row : rows) out.emplace_back(std::stoll(row[0]), std::stoll(row[1]));
    return true;
  });
  return out;
}

// `installed` counts devices that installed or failed at or after `since`, and `failed` those of
// them that failed, so `failed` never exceeds it. With since 1000 and devices (installed, failed)
// of (1500, 0), (200, 1800) and (300, 400), the result is 2 and 1. Raising `since` to at least 1
// keeps the 0 that stands for never from matching. COALESCE is needed because SUM over no rows is
// NULL.
FailureFigures DashboardStore::failureFigures(const std::string& version, int64_t since) {
  FailureFigures figures;
  database_.read([&](SqlRunner& sql) {
    SqlRows rows;
    // 0 stands for "never": a device counts from `since`, and never before its first event.
    if (!sql.run("SELECT COUNT(*), COALESCE(SUM(CASE WHEN last_failed >= $2 THEN 1 ELSE 0 END), 0)"
                 " FROM stats_release_devices WHERE version_name = $1 AND (last_installed >= $2 OR last_failed >= $2)",
                 {version, std::max<int64_t>(since, 1)}, &rows) ||
        rows.empty())
      return false;
    figures.installed = std::stoll(rows[0][0]);
    figures.failed = std::stoll(rows[0][1]);
    return true;
  });
  return figures;
}

// Groups with equal counts are ordered by the most recent, which also decides which of them fit
// within the limit.
std::vector<ErrorGroup> DashboardStore::topErrors(const std::string& version, int64_t limit) {
  std::vector<ErrorGroup> out;
  database_.read([&](SqlRunner& sql) {
    SqlRows rows;
    if (!sql.run("SELECT message, source, events, first_seen, last_seen FROM stats_errors WHERE version_name = $1"
                 " ORDER BY events DESC, last_seen DESC LIMIT $2",
                 {version, limit}, &rows))
      return false;
    for (const auto& row : rows)
      out.push_back(ErrorGroup{row[0], row[1], std::stoll(row[2]), std::stoll(row[3]), std::stoll(row[4])});
    return true;
  });
  return out;
}

std::vector<DeviceEvent> DashboardStore::deviceEvents(const std::string& deviceId, int64_t limit) {
  std::vector<DeviceEvent> out;
  database_.read([&](SqlRunner& sql) {
    SqlRows rows;
    if (!sql.run("SELECT received_at, event FROM stats WHERE device_id = $1 ORDER BY id DESC LIMIT $2",
                 {deviceId, limit}, &rows))
      return false;
    // The query takes the newest rows first so that LIMIT drops the oldest; walking them backwards
    // returns them in order of arrival. Of ids 1 to 700 with a limit of 500, the result is 201 to
    // 700.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
      Json event = parseBoundedJson((*row)[1]);
      // Text that does not parse, or nests too deeply, becomes a null value: the event keeps its
      // place and time, and callers must check is_object() before reading keys.
      out.push_back(DeviceEvent{std::stoll((*row)[0]), event.is_discarded() ? Json() : event});
    }
    return true;
  });
  return out;
}

// Returns (app, channel) pairs sorted by app_id; the device page relies on that order when it has
// no event to tell it which app to use.
std::vector<std::pair<std::string, std::string>> DashboardStore::deviceChannels(const std::string& deviceId) {
  std::vector<std::pair<std::string, std::string>> out;
  database_.read([&](SqlRunner& sql) {
    SqlRows rows;
    if (!sql.run("SELECT app_id, channel FROM channel_choices WHERE device_id = $1 ORDER BY app_id", {deviceId}, &rows))
      return false;
    for (const auto& row : rows) out.emplace_back(row[0], row[1]);
    return true;
  });
  return out;
}

}  // namespace lumorel::server
