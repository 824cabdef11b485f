#include "sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace lumorel::server {

namespace {


bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The handle's statements are kept prepared between uses: parsing and planning a statement again
// for each update check would cost more than running it. The texts are the server's own, a few
// dozen at most; a statement not being run is found by its text among the handle's.
sqlite3_stmt* preparedStatement(sqlite3* db, const char* sql) {
  for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement; statement = sqlite3_next_stmt(db, statement))
    if (!sqlite3_stmt_busy(statement) && std::strcmp(sqlite3_sql(statement), sql) == 0) return statement;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

// A handle closes only once none of its statements is left.
void closeHandle(sqlite3* db) {
  if (!db) return;
  while (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(statement);
  sqlite3_close(db);
}

class SqliteRunner : public SqlRunner {
 public:
  explicit SqliteRunner(sqlite3* db) : db_(db) {}

  bool run(const char* sql, const std::vector<SqlValue>& values, SqlRows* rows, int64_t* changed) override {
    // A text of several statements without parameters (a migration step) runs whole.
    if (values.empty() && !rows && !changed) return exec(db_, sql);
    sqlite3_stmt* statement = preparedStatement(db_, sql);
    if (!statement) return false;
    // "$1" is a named parameter to SQLite: bound by its name, it may appear more than once.
    bool bound = true;
    for (size_t i = 0; i < values.size() && bound; ++i) {
      const int index = sqlite3_bind_parameter_index(statement, ("$" + std::to_string(i + 1)).c_str());
      if (index == 0) continue;
      if (const auto* number = std::get_if<int64_t>(&values[i])) {
        bound = sqlite3_bind_int64(statement, index, *number) == SQLITE_OK;
      } else if (const auto* text = std::get_if<std::string>(&values[i])) {
        bound = sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT) ==
                SQLITE_OK;
      }
    }
    int rc = bound ? SQLITE_ROW : SQLITE_ERROR;
    while (bound && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
      if (!rows) continue;
      auto& row = rows->emplace_back();
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const unsigned char* text = sqlite3_column_text(statement, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    // Reset at once: a statement left stepped would hold its read of the file open.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (changed) *changed = sqlite3_changes(db_);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3* db_;
};

}  // namespace

SqliteEngine::SqliteEngine(const std::string& path, ServerDatabase::Mode mode)
    : path_(path), readOnly_(mode == ServerDatabase::Mode::ReadOnly) {
  const int flags = readOnly_ ? SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX
                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  if (path_ != ":memory:" && !path_.empty()) changesFile_ = path_ + "-changes";
  if (readOnly_) return;
  // Made before any reader counts on it; a folder the server cannot write to leaves readers reading
  // the generation row for every request.
  if (!changesFile_.empty())
    if (const int fd = ::open(changesFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); fd >= 0) ::close(fd);
  try {
    migrate(path);
  } catch (...) {
    closeHandle(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteEngine::~SqliteEngine() {
  for (sqlite3* reader : readers_) closeHandle(reader);
  closeHandle(db_);
}

void SqliteEngine::migrate(const std::string& path) {
  // In WAL mode, NORMAL makes a commit durable against the server's own crash and waits for the disk
  // only at checkpoints: a power cut may lose the last moments' statistics, not the file.
  {
    MutexLock lock(mutex_);
    if (!exec(db_, "PRAGMA journal_mode=WAL") || !exec(db_, "PRAGMA synchronous=NORMAL"))
      throw std::runtime_error("cannot prepare " + path + ": " + sqlite3_errmsg(db_));
  }
  migrateSchema(*this, "INTEGER PRIMARY KEY AUTOINCREMENT", nullptr, path);
}

std::optional<int64_t> SqliteEngine::changesSeen() {
  if (changesFile_.empty()) return std::nullopt;
  struct stat info {};
  if (::stat(changesFile_.c_str(), &info) != 0) return std::nullopt;
  // A file made anew (another inode) starts its count again: the inode keeps the counts apart.
  return static_cast<int64_t>((static_cast<uint64_t>(info.st_ino) << 40) ^ static_cast<uint64_t>(info.st_size));
}

void SqliteEngine::changed() {
  if (changesFile_.empty()) return;
  const int fd = ::open(changesFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t added = ::write(fd, "+", 1);
  ::close(fd);
}

bool SqliteEngine::read(const std::function<bool(SqlRunner&)>& work) {
  // A database in memory exists only on its one handle.
  if (path_ == ":memory:" || path_.empty()) {
    MutexLock lock(mutex_);
    SqliteRunner runner(db_);
    return work(runner);
  }
  sqlite3* reader = nullptr;
  {
    MutexLock lock(readersMutex_);
    if (!readers_.empty()) {
      reader = readers_.back();
      readers_.pop_back();
    }
  }
  if (!reader) {
    if (sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close(reader);
      return false;
    }
    sqlite3_busy_timeout(reader, 5000);
  }
  SqliteRunner runner(reader);
  const bool ok = work(runner);
  MutexLock lock(readersMutex_);
  readers_.push_back(reader);
  return ok;
}

bool SqliteEngine::transaction(const std::function<bool(SqlRunner&)>& work) {
  MutexLock lock(mutex_);
  // Writers take the lock at the start, so a transaction never fails half-way on a busy file.
  if (!exec(db_, readOnly_ ? "BEGIN" : "BEGIN IMMEDIATE")) return false;
  SqliteRunner runner(db_);
  if (!work(runner)) {
    exec(db_, "ROLLBACK");
    return false;
  }
  if (exec(db_, "COMMIT")) return true;
  exec(db_, "ROLLBACK");
  return false;
}
}  // namespace lumorel::server
