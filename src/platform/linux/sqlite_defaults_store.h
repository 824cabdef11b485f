#pragma once
// The defaults store on Linux: one SQLite file in the app container (AppContainer::defaultsDatabase()),
// in WAL mode with full synchronisation, so a write that returned true is on disk and survives the
// process being killed. One connection guarded by a mutex; every key and value is bound as a
// parameter. Another process may hold the same file open (a state inspector, a second shell): waits
// for its locks up to a busy time-out.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/defaults_store.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumorel {

class SqliteDefaultsStore final : public DefaultsStore {
 public:
  enum class Mode {
    ReadWrite,  // creates the file (and its folder) when absent
    ReadOnly,   // never changes the file: writes return false; an absent file is an error
  };

  // A failure when the database cannot be opened, with a readable description. kDataLoss when the
  // reason is the file itself: not a database, or one that fails its integrity check (a busy,
  // unreadable or full disk is not damage, and has another code).
  static StatusOr<std::unique_ptr<SqliteDefaultsStore>> open(const std::filesystem::path& file,
                                                             Mode mode = Mode::ReadWrite);

  // What openRepairing did with a damaged file.
  struct Repair {
    std::filesystem::path keptAs;  // the damaged file, moved aside beside it
    std::string reason;            // why it was taken for damaged
  };
  // Opens the file for reading and writing; when the file itself is damaged, moves it (and its WAL
  // and shared-memory files) aside as "<name>.damaged-<ms since 1970>" and starts from a fresh store
  // that holds only kDamagedDefaultsStoreKey, so that an app whose store was truncated or overwritten starts
  // again, without its settings, rather than not at all. *repair is set when that happened.
  static StatusOr<std::unique_ptr<SqliteDefaultsStore>> openRepairing(const std::filesystem::path& file,
                                                                      int64_t nowMs, std::optional<Repair>* repair);
  ~SqliteDefaultsStore() override;
  SqliteDefaultsStore(const SqliteDefaultsStore&) = delete;
  SqliteDefaultsStore& operator=(const SqliteDefaultsStore&) = delete;

  std::optional<DefaultsValue> get(const std::string& key) const override;
  bool set(const std::string& key, const DefaultsValue& value) override;
  bool remove(const std::string& key) override;
  std::vector<std::string> keys() const override;
  bool synchronize() override;
  // One transaction: one commit, so one sync of the log, whatever the number of values.
  bool setAll(const std::vector<std::pair<std::string, DefaultsValue>>& values) override;

  bool isReadOnly() const { return mode_ == Mode::ReadOnly; }
  const std::filesystem::path& file() const { return file_; }
  // The description of the last failed operation ("" when none failed yet).
  std::string lastError() const;

 private:
  SqliteDefaultsStore(sqlite3* db, std::filesystem::path file, Mode mode);
  bool execute(const char* sql) const LUMOREL_REQUIRES(mutex_);
  bool setLocked(const std::string& key, const DefaultsValue& value) LUMOREL_REQUIRES(mutex_);
  void recordError(const std::string& what) const LUMOREL_REQUIRES(mutex_);

  sqlite3* db_;
  std::filesystem::path file_;
  Mode mode_;
  mutable Mutex mutex_;
  mutable std::string lastError_ LUMOREL_GUARDED_BY(mutex_);
  // Prepared at their first use, kept for the connection's life.
  mutable sqlite3_stmt* getStatement_ LUMOREL_GUARDED_BY(mutex_) = nullptr;
  sqlite3_stmt* setStatement_ LUMOREL_GUARDED_BY(mutex_) = nullptr;
  sqlite3_stmt* removeStatement_ LUMOREL_GUARDED_BY(mutex_) = nullptr;
};

// The line that tells a user what openRepairing did: "The defaults database was damaged (<reason>);
// it was kept aside as <path> and the app starts from a fresh one".
std::string damagedDefaultsMessage(const SqliteDefaultsStore::Repair& repair);

}  // namespace lumorel
