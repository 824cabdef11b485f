/*
 * Stores devices' statistics and channel choices through an SQL engine, SQLite or PostgreSQL,
 * picked by the location given at opening. A batch of events is measured per device in memory,
 * then claimed by its id, charged to each device's allowance, inserted and rolled up in one
 * transaction, so that a refusal at a later step undoes the earlier ones. The schema migration has
 * to run before the other queries, since its steps create the tables they name.
 */
#include "server_database.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "dashboard_store.h"
#include "postgres_database.h"
#include "sqlite_database.h"

namespace lumorel::server {

namespace {

// How long a batch id is remembered: far longer than a device keeps re-sending a batch.
constexpr int64_t kBatchIdKeptMs = 7LL * 24 * 3600 * 1000;
// Old batch ids and past periods' counts are cleared once every this many batches.
constexpr int64_t kAppendsBetweenPrunes = 1000;

// A missing or non-string field reads as empty text, which the NOT NULL columns accept, so an
// incomplete event is still stored.
std::string textOf(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

struct DeviceUse {
  std::string appId, deviceId;
  int64_t events = 0, bytes = 0;
};

// The devices among the events with what the batch adds to each, sorted, so that two batches
// counting the same devices take their rows' locks in the same order.
std::vector<DeviceUse> deviceUses(const Json& events, std::vector<std::string>& stored) {
  std::vector<DeviceUse> uses;
  // Maps a device to its position in the list, so that its later events add to the same entry.
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (const auto& event : events) {
    if (!event.is_object()) continue;
    // The text is kept because its length is what the allowance counts and the same text is
    // inserted later. Entries that are not objects add nothing, so positions here count objects
    // only.
    stored.push_back(event.dump());
    auto key = std::make_pair(textOf(event, "app_id"), textOf(event, "device_id"));
    auto [at, added] = index.emplace(key, uses.size());
    if (added) uses.push_back(DeviceUse{key.first, key.second});
    uses[at->second].events += 1;
    uses[at->second].bytes += static_cast<int64_t>(stored.back().size());
  }
  std::sort(uses.begin(), uses.end(), [](const DeviceUse& a, const DeviceUse& b) {
    return std::tie(a.appId, a.deviceId) < std::tie(b.appId, b.deviceId);
  });
  return uses;
}

// Each step moves the schema one version forward and runs in the transaction that records it, the
// same for both engines but for how an id counts up. Version 1 is the schema of the servers before
// versions were kept, so their files adopt it as they are (every statement of it leaves existing
// tables alone).
std::vector<std::string> schemaSteps(const std::string& serialKey) {
  // A step's place in this list is its version number. New steps go at the end: a database already
  // past a step never runs it again, so a change to an old step would reach new databases only.
  return {
      // 1
      "CREATE TABLE IF NOT EXISTS stats ("
      "  id " + serialKey + ","
      "  received_at BIGINT NOT NULL,"
      "  app_id TEXT NOT NULL, device_id TEXT NOT NULL, action TEXT NOT NULL,"
      "  version_name TEXT NOT NULL, old_version_name TEXT NOT NULL,"
      "  event TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS channel_choices ("
      "  app_id TEXT NOT NULL, device_id TEXT NOT NULL, channel TEXT NOT NULL,"
      "  PRIMARY KEY (app_id, device_id));",
      // 2: batches stored once, and each device's statistics allowance per period.
      "CREATE TABLE stats_batches ("
      "  app_id TEXT NOT NULL, device_id TEXT NOT NULL, batch_id TEXT NOT NULL, received_at BIGINT NOT NULL,"
      "  PRIMARY KEY (app_id, device_id, batch_id));"
      "CREATE INDEX stats_batches_received ON stats_batches (received_at);"
      "CREATE TABLE stats_allowance ("
      "  app_id TEXT NOT NULL, device_id TEXT NOT NULL, period_start BIGINT NOT NULL,"
      "  events BIGINT NOT NULL, bytes BIGINT NOT NULL,"
      "  PRIMARY KEY (app_id, device_id, period_start));",
      // 3: release operations through the administration API (release_store.h), and the index the
      // halt rule counts a release's devices by.
      "CREATE TABLE admin_channels (name TEXT PRIMARY KEY, settings TEXT NOT NULL, deleted INTEGER NOT NULL);"
      "CREATE TABLE admin_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE releases ("
      "  channel TEXT NOT NULL, version TEXT NOT NULL, folder TEXT NOT NULL, uploaded_at BIGINT NOT NULL,"
      "  made_current_at BIGINT NOT NULL, state TEXT NOT NULL, PRIMARY KEY (channel, version));"
      "CREATE TABLE channel_current ("
      "  channel TEXT PRIMARY KEY, version TEXT NOT NULL, rollout_bp BIGINT NOT NULL, state TEXT NOT NULL,"
      "  started_at BIGINT NOT NULL, halt TEXT NOT NULL);"
      "CREATE TABLE audit_log ("
      "  id " + serialKey + ", at BIGINT NOT NULL, token_name TEXT NOT NULL, action TEXT NOT NULL,"
      "  target TEXT NOT NULL, before_value TEXT NOT NULL, after_value TEXT NOT NULL);"
      "CREATE INDEX stats_version_action ON stats (version_name, action);"
      "CREATE INDEX stats_old_version_action ON stats (old_version_name, action);",
      // 4: the dashboard's roll-ups (dashboard_store.h), filled from the rows already stored.
      dashboardSchemaStep(),
      // 5: a count that every change of the release operations moves in its own transaction, so that
      // an instance keeps what it read of them until the count moves (release_store.h); and which
      // channels' current release the import of the files recorded rather than the API decided.
      "CREATE TABLE release_generation (id INTEGER PRIMARY KEY, generation BIGINT NOT NULL);"
      "INSERT INTO release_generation (id, generation) VALUES (1, 0);"
      "ALTER TABLE channel_current ADD COLUMN imported INTEGER NOT NULL DEFAULT 0;",
  };
}

}  // namespace

// Only "postgresql:" selects PostgreSQL, and the engine gets what follows it. Anything else is a
// SQLite path, with or without its prefix: "sqlite:stats.db" and "stats.db" open the same file. An
// empty path throws.
std::unique_ptr<ServerDatabase> openServerDatabase(const std::string& location, ServerDatabase::Mode mode) {
  constexpr std::string_view kSqlite = "sqlite:", kPostgres = "postgresql:";
  if (location.rfind(kPostgres, 0) == 0)
    return std::make_unique<ServerDatabase>(
        std::make_unique<PostgresEngine>(location.substr(kPostgres.size()), mode));
  const std::string path = location.rfind(kSqlite, 0) == 0 ? location.substr(kSqlite.size()) : location;
  if (path.empty()) throw std::runtime_error("no SQLite file given");
  return std::make_unique<ServerDatabase>(std::make_unique<SqliteEngine>(path, mode));
}

// Brings the schema to the newest version, or throws with the reason. The lock statement, when
// there is one, runs before the version is read, so that the version is still true when the steps
// run.
void migrateSchema(SqlEngine& engine, const std::string& serialKey, const char* lock, const std::string& database) {
  const std::vector<std::string> steps = schemaSteps(serialKey);
  const int newest = static_cast<int>(steps.size());
  std::string problem;
  const bool ok = engine.transaction([&](SqlRunner& sql) {
    SqlRows rows;
    if ((lock && !sql.run(lock, {})) ||
        !sql.run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {}) ||
        !sql.run("SELECT version FROM schema_version", {}, &rows))
      return problem = "cannot read its schema version", false;
    // No row means a new database or one from before versions were kept; both start at step 1,
    // which leaves existing tables alone.
    const int version = rows.empty() ? 0 : std::stoi(rows[0][0]);
    // A newer schema is refused rather than used, since this server does not know what the later
    // steps changed.
    if (version > newest)
      return problem = "its schema version " + std::to_string(version) + " is newer than this server's " +
                       std::to_string(newest),
             false;
    // From version 3 with five steps known, this runs the entries at index 3 and 4, which are
    // versions 4 and 5.
    for (int next = version + 1; next <= newest; ++next)
      if (!sql.run(steps[static_cast<size_t>(next - 1)].c_str(), {}))
        return problem = "cannot move it to schema version " + std::to_string(next), false;
    // Deleting before inserting keeps the table at one row, which is what the read above relies
    // on.
    return sql.run("DELETE FROM schema_version", {}) &&
           sql.run("INSERT INTO schema_version (version) VALUES ($1)", {int64_t{newest}});
  });
  // The reason is still empty when recording the version or the commit itself failed, hence the
  // general text.
  if (!ok) throw std::runtime_error("cannot prepare " + database + ": " + (problem.empty() ? "a statement failed" : problem));
}

ServerDatabase::ServerDatabase(std::unique_ptr<SqlEngine> engine) : engine_(std::move(engine)) {}

// Stores a batch whole or not at all. The outcome is set inside the transaction's work, and
// returning false there abandons what was written so far.
AppendResult ServerDatabase::appendEvents(const Json& events, int64_t receivedAtMs,
                                          const std::optional<std::string>& batchId, const StatsAllowance& allowance) {
  std::vector<std::string> stored;
  const auto uses = deviceUses(events, stored);
  // Without a single object there is nothing to store, and the batch counts as stored. This also
  // guarantees that the search for the first object below finds one.
  if (uses.empty()) return {AppendOutcome::Stored};
  // A batch that exceeds the allowance by itself would fit in no period, so it gets an outcome of
  // its own, without a waiting time, before the database is touched.
  for (const auto& use : uses)
    if (use.events > allowance.events || use.bytes > allowance.bytes) return {AppendOutcome::LargerThanAllowance};
  // Rounds down to the start of the period: with periods of 3600000 ms, a batch received at
  // 3700000 belongs to the one starting at 3600000. The minimum of 1 prevents a division by zero.
  const int64_t period = receivedAtMs - receivedAtMs % std::max<int64_t>(1, allowance.periodMs);
  const bool prune = ++appendsSincePrune_ % kAppendsBetweenPrunes == 0;
  AppendResult result{AppendOutcome::Stored};
  const bool committed = engine_->transaction([&](SqlRunner& sql) {
    if (batchId) {
      // The batch id is claimed under the app and device of the first object, even when the batch
      // holds events of several devices.
      const Json& first = *std::find_if(events.begin(), events.end(), [](const Json& e) { return e.is_object(); });
      int64_t claimed = 0;
      if (!sql.run("INSERT INTO stats_batches (app_id, device_id, batch_id, received_at) VALUES ($1, $2, $3, $4)"
                   " ON CONFLICT DO NOTHING",
                   {textOf(first, "app_id"), textOf(first, "device_id"), *batchId, receivedAtMs}, nullptr, &claimed))
        return result = {AppendOutcome::Failed}, false;
      // No row inserted means the id was there already, so a batch sent again is neither charged
      // nor stored twice. The claim shares the transaction with the events: if a later step fails,
      // the id is free again for the next attempt.
      if (claimed == 0) return result = {AppendOutcome::AlreadyStored}, false;
    }
    for (const auto& use : uses) {
      SqlRows total;
      // Adds and reads back in one statement, so the totals include this batch and no other writer
      // can slip in between.
      if (!sql.run("INSERT INTO stats_allowance (app_id, device_id, period_start, events, bytes)"
                   " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (app_id, device_id, period_start) DO UPDATE"
                   " SET events = stats_allowance.events + excluded.events,"
                   " bytes = stats_allowance.bytes + excluded.bytes RETURNING events, bytes",
                   {use.appId, use.deviceId, period, use.events, use.bytes}, &total) ||
          total.size() != 1)
        return result = {AppendOutcome::Failed}, false;
      // Reaching the allowance exactly is still accepted. Beyond it, the charge is undone with the
      // transaction and the answer carries the time until the next period: in the example above,
      // 3600000 + 3600000 - 3700000 = 3500000 ms.
      if (std::stoll(total[0][0]) > allowance.events || std::stoll(total[0][1]) > allowance.bytes)
        return result = {AppendOutcome::OverAllowance, period + allowance.periodMs - receivedAtMs}, false;
    }
    // Moves only on objects, by the same test that filled the stored texts; if the two tests
    // differed, events would be paired with the wrong text.
    size_t at = 0;
    for (const auto& event : events) {
      if (!event.is_object()) continue;
      if (!sql.run("INSERT INTO stats (received_at, app_id, device_id, action, version_name, old_version_name, event)"
                   " VALUES ($1, $2, $3, $4, $5, $6, $7)",
                   {receivedAtMs, textOf(event, "app_id"), textOf(event, "device_id"), textOf(event, "action"),
                    textOf(event, "version_name"), textOf(event, "old_version_name"), stored[at++]}))
        return result = {AppendOutcome::Failed}, false;
    }
    // Rolled up in the same transaction, so the dashboard's figures cannot count events that were
    // not kept.
    if (!rollUpEvents(sql, events, receivedAtMs)) return result = {AppendOutcome::Failed}, false;
    // Runs last, so a refused batch clears nothing. The current period's counts stay, as they are
    // still being charged.
    if (prune && (!sql.run("DELETE FROM stats_batches WHERE received_at < $1", {receivedAtMs - kBatchIdKeptMs}) ||
                  !sql.run("DELETE FROM stats_allowance WHERE period_start < $1", {period})))
      return result = {AppendOutcome::Failed}, false;
    return true;
  });
  // The work can finish and the commit still fail; the outcome would then say stored although
  // nothing was.
  if (!committed && result.outcome == AppendOutcome::Stored) result.outcome = AppendOutcome::Failed;
  return result;
}

// Gives 0 both when no version is recorded and when the read fails.
int ServerDatabase::schemaVersion() {
  SqlRows rows;
  engine_->transaction([&](SqlRunner& sql) { return sql.run("SELECT version FROM schema_version", {}, &rows); });
  return rows.empty() ? 0 : std::stoi(rows[0][0]);
}

// Without an app id the first condition holds for every row and all apps are counted. The casts
// give the parameter a type, which PostgreSQL cannot infer from an IS NULL test. Groups come in
// the order their first event was stored. A failed read throws, so it cannot pass for empty
// statistics.
std::vector<StatsCount> ServerDatabase::countEvents(const std::optional<std::string>& appId) {
  SqlRows rows;
  const bool ok = engine_->transaction([&](SqlRunner& sql) {
    return sql.run("SELECT app_id, device_id, version_name, action, COUNT(*) FROM stats"
                   " WHERE CAST($1 AS TEXT) IS NULL OR app_id = CAST($1 AS TEXT)"
                   " GROUP BY app_id, device_id, version_name, action ORDER BY MIN(id)",
                   {appId ? SqlValue(*appId) : SqlValue(nullptr)}, &rows);
  });
  if (!ok) throw std::runtime_error("cannot read the statistics");
  std::vector<StatsCount> counts;
  for (const auto& row : rows) counts.push_back(StatsCount{row[0], row[1], row[2], row[3], std::stoll(row[4])});
  return counts;
}

// A failed read looks the same as a device that made no choice: both come back absent.
std::optional<std::string> ServerDatabase::channelChoice(const std::string& appId, const std::string& deviceId) {
  SqlRows rows;
  engine_->read([&](SqlRunner& sql) {
    return sql.run("SELECT channel FROM channel_choices WHERE app_id = $1 AND device_id = $2", {appId, deviceId},
                   &rows);
  });
  if (rows.empty()) return std::nullopt;
  return rows[0][0];
}

bool ServerDatabase::setChannelChoice(const std::string& appId, const std::string& deviceId,
                                      const std::string& channel) {
  return engine_->transaction([&](SqlRunner& sql) {
    // The primary key allows one choice per app and device, so a new choice overwrites the old
    // one.
    return sql.run("INSERT INTO channel_choices (app_id, device_id, channel) VALUES ($1, $2, $3)"
                   " ON CONFLICT (app_id, device_id) DO UPDATE SET channel = excluded.channel",
                   {appId, deviceId, channel});
  });
}

// True says that the deletion went through, not that there was a choice to remove.
bool ServerDatabase::removeChannelChoice(const std::string& appId, const std::string& deviceId) {
  return engine_->transaction([&](SqlRunner& sql) {
    return sql.run("DELETE FROM channel_choices WHERE app_id = $1 AND device_id = $2", {appId, deviceId});
  });
}

}  // namespace lumorel::server
