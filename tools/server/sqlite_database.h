#pragma once
// The default engine: one SQLite file, for one server process.
#include <vector>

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
  bool read(const std::function<bool(SqlRunner&)>& work) override;
  // Changes are announced by a byte added to a file beside the database, "<file>-changes", after
  // their commit: its size (with its inode) is the count, one stat to read. Any process on the file
  // (another server, `lumorel-server import`) adds its byte the same way.
  std::optional<int64_t> changesSeen() override;
  void changed() override;

 private:
  void migrate(const std::string& path);

  std::string path_;
  Mutex mutex_;
  sqlite3* db_ LUMOREL_GUARDED_BY(mutex_) = nullptr;
  bool readOnly_ = false;
  // Readers of their own: in WAL mode they read beside the writer and beside each other, so update
  // checks on several connection loops do not queue behind one handle.
  Mutex readersMutex_;
  std::vector<sqlite3*> readers_ LUMOREL_GUARDED_BY(readersMutex_);
  std::string changesFile_;  // empty for a database in memory
};

}  // namespace lumorel::server
