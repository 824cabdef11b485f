/*
 * Keeps statistics events and channel choices in SQLite through one connection guarded by one
 * mutex. The constructor opens the file and, in read-write mode, creates the tables; after that
 * each public method holds the mutex for its whole call. Writes go through run, which does not
 * lock, so its callers must already hold mutex_. Failed writes come back as false, while opening
 * and counting throw.
 */
#include "server_database.h"

#include <sqlite3.h>

#include <stdexcept>

namespace lumorel::server {

namespace {

// A missing or non-text field becomes an empty string, which still satisfies the NOT NULL columns
// of stats.
std::string textOf(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

ServerDatabase::ServerDatabase(const std::string& path, Mode mode) {
  const int flags = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX
                                           : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and the error text belongs to it,
    // so the text is copied before the close. The destructor does not run after a throwing
    // constructor, which is why the handle is closed here.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  // A statement that meets another connection's lock retries for up to 5 seconds before it fails
  // as busy.
  sqlite3_busy_timeout(db_, 5000);
  // The journal mode and the tables are changes to the file, so a read-only connection stops here.
  if (mode == Mode::ReadOnly) return;
  // IF NOT EXISTS lets this script run on each start without touching stored rows. The two-column
  // primary key of channel_choices is what makes setChannelChoice replace a device's earlier row
  // instead of adding a second one.
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS stats ("
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  received_at INTEGER NOT NULL,"
      "  app_id TEXT NOT NULL, device_id TEXT NOT NULL, action TEXT NOT NULL,"
      "  version_name TEXT NOT NULL, old_version_name TEXT NOT NULL,"
      "  event TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS channel_choices ("
      "  app_id TEXT NOT NULL, device_id TEXT NOT NULL, channel TEXT NOT NULL,"
      "  PRIMARY KEY (app_id, device_id));";
  char* error = nullptr;
  if (sqlite3_exec(db_, schema, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot prepare " + path + ": " + message);
  }
}

ServerDatabase::~ServerDatabase() { sqlite3_close(db_); }

// With bindNumber the number takes the first placeholder and the texts follow, so the SQL must
// name the numeric column first, as the stats insert does with received_at. Only SQLITE_DONE
// counts as success, so a statement that yields a row would be reported as failed.
bool ServerDatabase::run(const char* sql, std::initializer_list<std::string> texts, int64_t number, bool bindNumber) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
  int index = 1;
  if (bindNumber) sqlite3_bind_int64(statement, index++, number);
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind.
  for (const auto& text : texts)
    sqlite3_bind_text(statement, index++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  return rc == SQLITE_DONE;
}

bool ServerDatabase::appendEvents(const Json& events, int64_t receivedAtMs) {
  std::lock_guard lock(mutex_);
  // One commit per batch: a batch of thousands of small events would otherwise wait on the disk
  // once per event while holding the database.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  for (const auto& event : events) {
    // Skipped items do not fail the batch: two objects and a number store two rows and return
    // true.
    if (!event.is_object()) continue;
    if (!run("INSERT INTO stats (received_at, app_id, device_id, action, version_name, old_version_name, event)"
             " VALUES (?, ?, ?, ?, ?, ?, ?)",
             {textOf(event, "app_id"), textOf(event, "device_id"), textOf(event, "action"),
              textOf(event, "version_name"), textOf(event, "old_version_name"), event.dump()},
             receivedAtMs, true)) {
      // Without the rollback the connection would stay inside the transaction and the next BEGIN
      // would fail.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
  // A failed COMMIT can leave the transaction open, so it is rolled back; the comma expression
  // then yields false.
  return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ||
         (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr), false);
}

std::vector<StatsCount> ServerDatabase::countEvents(const std::optional<std::string>& appId) {
  std::lock_guard lock(mutex_);
  // An unbound parameter reads as NULL, so without an appId the WHERE accepts each row. ?1 appears
  // twice but needs one bind. MIN(id) is the group's earliest row, which gives the order of first
  // arrival.
  const char* sql =
      "SELECT app_id, device_id, version_name, action, COUNT(*) FROM stats"
      " WHERE ?1 IS NULL OR app_id = ?1"
      " GROUP BY app_id, device_id, version_name, action ORDER BY MIN(id)";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("cannot read the statistics: ") + sqlite3_errmsg(db_));
  if (appId) sqlite3_bind_text(statement, 1, appId->data(), static_cast<int>(appId->size()), SQLITE_TRANSIENT);
  std::vector<StatsCount> counts;
  auto column = [&](int i) {
    // SQLite's text pointer is valid only until the next step, so it is copied into a string at
    // once.
    const unsigned char* text = sqlite3_column_text(statement, i);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
  };
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
    counts.push_back(StatsCount{column(0), column(1), column(2), column(3), sqlite3_column_int64(statement, 4)});
  // Finalized before the check below, so the throw does not leave the statement open.
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("cannot read the statistics: ") + sqlite3_errmsg(db_));
  return counts;
}

// nullopt stands for no stored choice and also for a query that failed; the caller cannot tell
// them apart.
std::optional<std::string> ServerDatabase::channelChoice(const std::string& appId, const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT channel FROM channel_choices WHERE app_id = ? AND device_id = ?", -1,
                         &statement, nullptr) != SQLITE_OK)
    return std::nullopt;
  sqlite3_bind_text(statement, 1, appId.data(), static_cast<int>(appId.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, deviceId.data(), static_cast<int>(deviceId.size()), SQLITE_TRANSIENT);
  std::optional<std::string> channel;
  if (sqlite3_step(statement) == SQLITE_ROW)
    channel = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  return channel;
}

bool ServerDatabase::setChannelChoice(const std::string& appId, const std::string& deviceId,
                                      const std::string& channel) {
  std::lock_guard lock(mutex_);
  return run("INSERT OR REPLACE INTO channel_choices (app_id, device_id, channel) VALUES (?, ?, ?)",
             {appId, deviceId, channel});
}

// Deleting a choice that was not stored also returns true, because the statement still runs to
// SQLITE_DONE.
bool ServerDatabase::removeChannelChoice(const std::string& appId, const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  return run("DELETE FROM channel_choices WHERE app_id = ? AND device_id = ?", {appId, deviceId});
}

}  // namespace lumorel::server
