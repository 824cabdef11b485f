#pragma once
// The default engine: one SQLite file, for one server process.
#include "platform/thread_annotations.h"
#include "server_database.h"

struct sqlite3;

namespace lumorel::server {

class SqliteEngine : public SqlEngine {
 public:
  SqliteEngine(const std::string& path, ServerDatabase::Mode mode);
  ~SqliteEngine() override;
  SqliteEngine(const SqliteEngine&) = delete;
  SqliteEngine& operator=(const SqliteEngine&) = delete;

  bool transaction(const std::function<bool(SqlRunner&)>& work) override;

 private:
  void migrate(const std::string& path);

  Mutex mutex_;
  sqlite3* db_ LUMOREL_GUARDED_BY(mutex_) = nullptr;
  bool readOnly_ = false;
};

}  // namespace lumorel::server
