#pragma once
// Everything the server stores, behind one interface with two engines: one SQLite file (the
// default: one process, nothing to install) and PostgreSQL (many instances on one database).
// What is stored: the statistics events devices sent (table "stats", one row per event, the event
// kept as received), the ids of the batches already stored, each device's statistics allowance
// for the current period, and the channel each device chose for itself. Each engine keeps a schema
// version and moves a database forward through numbered migrations; a database written by a newer
// server is refused rather than guessed at. Tables that later features add (releases, rollouts,
// halts, the audit log) come as further migrations and methods here. The statements are written
// once, here, for both engines; an engine gives connections, transactions and its migrations.
// Thread-safe.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.h"

namespace lumorel::server {

// How many events one device reported for one action while running one version.
struct StatsCount {
  std::string appId;
  std::string deviceId;
  std::string versionName;
  std::string action;
  int64_t events = 0;
};

// What one device may store per period, so that a device gone wrong cannot fill the disk (one was
// seen writing 204 MB in under 7 s). Periods are fixed windows of wall time.
struct StatsAllowance {
  int64_t periodMs = 3600 * 1000;
  int64_t events = 20000;
  int64_t bytes = 16 << 20;  // of the events as stored
};

enum class AppendOutcome {
  Stored,
  AlreadyStored,    // a batch with this id was stored before: nothing stored again
  OverAllowance,    // the batch would take a device past its allowance: nothing stored
  LargerThanAllowance,  // the batch alone exceeds a whole period's allowance: nothing stored
  Failed,
};

struct AppendResult {
  AppendOutcome outcome = AppendOutcome::Failed;
  int64_t retryAfterMs = 0;  // for OverAllowance: until the period ends
};

using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;
using SqlRows = std::vector<std::vector<std::string>>;

// One statement at a time inside a transaction of an engine.
class SqlRunner {
 public:
  virtual ~SqlRunner() = default;
  // Runs one statement; its parameters are $1, $2, … and always bound, never spliced into the
  // text. The rows it gives come back as texts (NULL as ""); `changed` is the rows it changed.
  virtual bool run(const char* sql, const std::vector<SqlValue>& values, SqlRows* rows = nullptr,
                   int64_t* changed = nullptr) = 0;
};

// What an engine provides: a connection, transactions, and its own schema migrations.
class SqlEngine {
 public:
  virtual ~SqlEngine() = default;
  // Runs `work` in one transaction: committed when it returns true, rolled back otherwise. False
  // when the work said so or the transaction could not be begun or committed.
  virtual bool transaction(const std::function<bool(SqlRunner&)>& work) = 0;
  // Runs one reading statement on its own, without a transaction around it (an update check reads
  // one row; a transaction would cost it more than the read).
  virtual bool read(const std::function<bool(SqlRunner&)>& work) = 0;

  // An engine that tells its instances of changes other instances committed: a statement for a
  // change's transaction to announce it, and a count that moves whenever an announcement (or
  // anything that may have lost one) arrived. Null and nullopt while it cannot: then readers ask
  // the database itself.
  virtual const char* changeNotice() const { return nullptr; }
  virtual std::optional<int64_t> changesSeen() { return std::nullopt; }
  // Called once a change's transaction committed, for an engine that announces it outside it.
  virtual void changed() {}
};

// Moves an engine's database forward to the newest schema version in one transaction, after
// `lock` (a statement, or null) has been run in it; `serialKey` is the engine's column type of an
// id that counts up. Throws std::runtime_error naming `database` when it cannot, and for a
// database of a newer server.
void migrateSchema(SqlEngine& engine, const std::string& serialKey, const char* lock, const std::string& database);

class ServerDatabase {
 public:
  enum class Mode { ReadWrite, ReadOnly };
  explicit ServerDatabase(std::unique_ptr<SqlEngine> engine);
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  // Stores the objects among `events` in one transaction: all of them, or none. A batch id, when
  // given, is kept for the device of the batch's first event, and a later batch of that device
  // with the same id is answered AlreadyStored. Allowances are counted per app and device id.
  AppendResult appendEvents(const Json& events, int64_t receivedAtMs,
                            const std::optional<std::string>& batchId = std::nullopt,
                            const StatsAllowance& allowance = StatsAllowance());
  // The stored events counted per app, device, version and action, in the order they first arrived.
  // An app id limits them to that app. Throws std::runtime_error when the query fails.
  std::vector<StatsCount> countEvents(const std::optional<std::string>& appId);

  std::optional<std::string> channelChoice(const std::string& appId, const std::string& deviceId);
  bool setChannelChoice(const std::string& appId, const std::string& deviceId, const std::string& channel);
  bool removeChannelChoice(const std::string& appId, const std::string& deviceId);

  // One transaction of the engine, for the stores kept beside the statistics (release_store.h).
  bool transaction(const std::function<bool(SqlRunner&)>& work) { return engine_->transaction(work); }
  // One reading statement without a transaction, beside the writers (SqlEngine::read).
  bool read(const std::function<bool(SqlRunner&)>& work) { return engine_->read(work); }
  const char* changeNotice() const { return engine_->changeNotice(); }
  std::optional<int64_t> changesSeen() { return engine_->changesSeen(); }
  void changed() { engine_->changed(); }

  // The schema version the database is at (the newest this server knows, once opened read-write).
  int schemaVersion();

 private:
  std::unique_ptr<SqlEngine> engine_;
  std::atomic<int64_t> appendsSincePrune_{0};
};

// Opens "sqlite:PATH", "postgresql:CONNINFO" or a bare PATH (SQLite). A PostgreSQL connection
// string must not hold a password: libpq takes it from its password file or service file. Throws
// std::runtime_error, without the connection string's secrets, when the database cannot be opened
// or moved to the current schema. A read-only SQLite file must exist and is never changed.
std::unique_ptr<ServerDatabase> openServerDatabase(const std::string& location,
                                                   ServerDatabase::Mode mode = ServerDatabase::Mode::ReadWrite);

}  // namespace lumorel::server
