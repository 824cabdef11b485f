#include "platform/linux/sqlite_defaults_store.h"

#include <sqlite3.h>

#include <system_error>

namespace lumorel {
namespace {

// How long a call waits for a lock held by another connection before SQLite gives up with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// Stored type names; readable in the sqlite3 shell.
constexpr const char* kText = "text";
// get() compares these exact strings, so renaming one would make rows already written fail as an
// unknown type.
constexpr const char* kBool = "bool";
constexpr const char* kInt = "int";
constexpr const char* kData = "data";
constexpr const char* kJson = "json";

// Finalises the statement on every path out of a function; or, made from a connection's slot, prepares
// it there once and only resets it (and its bindings) at the end, for the statements every read and
// write runs: parsing their SQL again each time cost more than the lookup itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : owned_(true) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  Statement(sqlite3* db, sqlite3_stmt*& slot, const char* sql) : owned_(false) {
    rc_ = slot ? SQLITE_OK : sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
    stmt_ = slot;
  }
  ~Statement() {
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  bool bindText(int index, const std::string& text) {
    return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
  bool owned_;
};

std::string columnText(sqlite3_stmt* stmt, int column) {
  // The text must be fetched before its byte count, since fetching may convert the value and
  // change its length. NULL reads as an empty string, and embedded zero bytes survive.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

}  // namespace

StatusOr<std::unique_ptr<SqliteDefaultsStore>> SqliteDefaultsStore::open(const std::filesystem::path& file,
                                                                         Mode mode) {
  sqlite3* db = nullptr;
  auto failure = [&](const std::string& message, bool damaged) {
    return Status(damaged ? StatusCode::kDataLoss : StatusCode::kUnavailable,
                  "cannot open defaults database " + file.string() + ": " + message);
  };
  auto fail = [&](const std::string& message) {
    const int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_OK;
    return failure(message, code == SQLITE_NOTADB || code == SQLITE_CORRUPT);
  };
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (mode == Mode::ReadWrite) {
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail(ec.message());
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  } else {
    flags |= SQLITE_OPEN_READONLY;
  }
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    Status failed = fail(message);
    sqlite3_close(db);
    return failed;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::unique_ptr<SqliteDefaultsStore> store(new SqliteDefaultsStore(db, file, mode));
  if (mode == Mode::ReadWrite) {
    // Full synchronisation in WAL mode makes every commit durable before it returns.
    bool prepared = false;
    {
      MutexLock lock(store->mutex_);
      prepared = store->execute("PRAGMA journal_mode=WAL") && store->execute("PRAGMA synchronous=FULL") &&
                 store->execute("CREATE TABLE IF NOT EXISTS defaults ("
                                "key TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, value BLOB)");
    }
    if (!prepared) return fail(store->lastError());
    // A file cut short or overwritten in its middle still opens; its pages tell. The store holds a
    // few hundred small values, so the check costs next to nothing.
    Statement check(db, "PRAGMA quick_check");
    if (!check.ok() || sqlite3_step(check.get()) != SQLITE_ROW) return fail(sqlite3_errmsg(db));
    if (const std::string verdict = columnText(check.get(), 0); verdict != "ok") return failure(verdict, true);
  } else {
    // Reading the schema proves the file is a database without writing anything.
    Statement probe(db, "SELECT count(*) FROM sqlite_master");
    if (!probe.ok() || sqlite3_step(probe.get()) != SQLITE_ROW) return fail(sqlite3_errmsg(db));
  }
  return store;
}

StatusOr<std::unique_ptr<SqliteDefaultsStore>> SqliteDefaultsStore::openRepairing(const std::filesystem::path& file,
                                                                                  int64_t nowMs,
                                                                                  std::optional<Repair>* repair) {
  if (repair) repair->reset();
  auto opened = open(file, Mode::ReadWrite);
  if (opened.ok() || opened.code() != StatusCode::kDataLoss) return opened;
  const std::string& reason = opened.status().message();
  // Kept, not deleted: whoever looks into what happened finds the file as it was.
  const std::filesystem::path keptAs = file.string() + ".damaged-" + std::to_string(nowMs);
  std::error_code ec;
  std::filesystem::rename(file, keptAs, ec);
  if (ec) return Status(StatusCode::kDataLoss, reason + "; cannot move it aside: " + ec.message());
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    if (std::filesystem::exists(file.string() + suffix, ignored))
      std::filesystem::rename(file.string() + suffix, keptAs.string() + suffix, ignored);
  }
  auto fresh = open(file, Mode::ReadWrite);
  if (!fresh) return fresh;
  std::unique_ptr<SqliteDefaultsStore> store = std::move(fresh).value();
  store->set(kDamagedDefaultsStoreKey, keptAs.filename().string());
  store->synchronize();
  if (repair) *repair = Repair{keptAs, reason};
  return store;
}

std::string damagedDefaultsMessage(const SqliteDefaultsStore::Repair& repair) {
  return "The defaults database was damaged (" + repair.reason + "); it was kept aside as " +
         repair.keptAs.string() + " and the app starts from a fresh one";
}

SqliteDefaultsStore::SqliteDefaultsStore(sqlite3* db, std::filesystem::path file, Mode mode)
    : db_(db), file_(std::move(file)), mode_(mode) {}

SqliteDefaultsStore::~SqliteDefaultsStore() {
  for (sqlite3_stmt* statement : {getStatement_, setStatement_, removeStatement_}) sqlite3_finalize(statement);
  sqlite3_close_v2(db_);
}

// Takes no lock: open() calls it before any other thread can see the store.
bool SqliteDefaultsStore::execute(const char* sql) const {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    recordError(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return false;
  }
  return true;
}

// Apart from the calls made during open(), callers already hold mutex_. Success does not clear the
// text, so lastError() may describe an older failure.
void SqliteDefaultsStore::recordError(const std::string& what) const {
  lastError_ = what;
}

std::string SqliteDefaultsStore::lastError() const {
  MutexLock lock(mutex_);
  return lastError_;
}

std::optional<DefaultsValue> SqliteDefaultsStore::get(const std::string& key) const {
  MutexLock lock(mutex_);
  Statement stmt(db_, getStatement_, "SELECT type, value FROM defaults WHERE key = ?1");
  // A read-only view of a database that never held a value has no table yet.
  if (!stmt.ok() || !stmt.bindText(1, key)) {
    recordError(sqlite3_errmsg(db_));
    return std::nullopt;
  }
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) recordError(sqlite3_errmsg(db_));
    return std::nullopt;
  }
  const std::string type = columnText(stmt.get(), 0);
  sqlite3_stmt* s = stmt.get();
  if (type == kText) return DefaultsValue(columnText(s, 1));
  if (type == kBool) return DefaultsValue(sqlite3_column_int64(s, 1) != 0);
  if (type == kInt) return DefaultsValue(static_cast<int64_t>(sqlite3_column_int64(s, 1)));
  if (type == kData) {
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(s, 1));
    const int size = sqlite3_column_bytes(s, 1);
    return DefaultsValue(bytes ? Bytes(bytes, bytes + size) : Bytes());
  }
  if (type == kJson) {
    Json value = parseExternalJson(columnText(s, 1));
    if (value.is_discarded()) {
      recordError("value of " + key + " is not valid JSON");
      return std::nullopt;
    }
    return DefaultsValue(std::move(value));
  }
  recordError("value of " + key + " has unknown type " + type);
  return std::nullopt;
}

bool SqliteDefaultsStore::set(const std::string& key, const DefaultsValue& value) {
  MutexLock lock(mutex_);
  if (mode_ == Mode::ReadOnly) {
    recordError("the defaults database is open read-only");
    return false;
  }
  return setLocked(key, value);
}

bool SqliteDefaultsStore::setAll(const std::vector<std::pair<std::string, DefaultsValue>>& values) {
  MutexLock lock(mutex_);
  if (mode_ == Mode::ReadOnly) {
    recordError("the defaults database is open read-only");
    return false;
  }
  if (!execute("BEGIN IMMEDIATE")) return false;
  bool written = true;
  for (const auto& [key, value] : values) {
    if (!(written = setLocked(key, value))) break;
  }
  if (written && execute("COMMIT")) return true;
  // The error that stopped the transaction is the one to report, not the roll-back's.
  const std::string why = lastError_;
  execute("ROLLBACK");
  lastError_ = why;
  return false;
}

bool SqliteDefaultsStore::setLocked(const std::string& key, const DefaultsValue& value) {
  Statement stmt(db_, setStatement_,
                 "INSERT INTO defaults (key, type, value) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(key) DO UPDATE SET type = excluded.type, value = excluded.value");
  if (!stmt.ok() || !stmt.bindText(1, key)) {
    recordError(sqlite3_errmsg(db_));
    return false;
  }
  sqlite3_stmt* s = stmt.get();
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          stmt.bindText(2, kText);
          return sqlite3_bind_text(s, 3, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        } else if constexpr (std::is_same_v<T, bool>) {
          stmt.bindText(2, kBool);
          return sqlite3_bind_int64(s, 3, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          stmt.bindText(2, kInt);
          return sqlite3_bind_int64(s, 3, v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          stmt.bindText(2, kData);
          // A zero-length blob still needs a non-null pointer, or it would read back as NULL.
          static const uint8_t empty = 0;
          return sqlite3_bind_blob(s, 3, v.empty() ? &empty : v.data(), static_cast<int>(v.size()),
                                   SQLITE_TRANSIENT);
        } else {
          stmt.bindText(2, kJson);
          const std::string text = v.dump();
          return sqlite3_bind_text(s, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
      },
      value);
  if (rc != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE) {
    recordError(sqlite3_errmsg(db_));
    return false;
  }
  return true;
}

bool SqliteDefaultsStore::remove(const std::string& key) {
  MutexLock lock(mutex_);
  if (mode_ == Mode::ReadOnly) {
    recordError("the defaults database is open read-only");
    return false;
  }
  Statement stmt(db_, removeStatement_, "DELETE FROM defaults WHERE key = ?1");
  if (!stmt.ok() || !stmt.bindText(1, key) || sqlite3_step(stmt.get()) != SQLITE_DONE) {
    recordError(sqlite3_errmsg(db_));
    return false;
  }
  return true;
}

std::vector<std::string> SqliteDefaultsStore::keys() const {
  MutexLock lock(mutex_);
  std::vector<std::string> result;
  Statement stmt(db_, "SELECT key FROM defaults ORDER BY key");
  if (!stmt.ok()) {
    recordError(sqlite3_errmsg(db_));
    return result;
  }
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) result.push_back(columnText(stmt.get(), 0));
  if (rc != SQLITE_DONE) recordError(sqlite3_errmsg(db_));
  return result;
}

bool SqliteDefaultsStore::synchronize() {
  // Every commit is already durable (WAL, synchronous=FULL), so there is nothing left to flush. The
  // log is moved into the main file by SQLite's own checkpoint once it reaches its page limit, and
  // when the last connection closes: a checkpoint here would cost two more syncs at every call (one
  // of the log, one of the main file) and buy no durability.
  return true;
}

}  // namespace lumorel
