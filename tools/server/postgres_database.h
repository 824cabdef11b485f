#pragma once
// The fleet engine: a PostgreSQL database shared by any number of server instances. Connections
// are pooled (one per request being served at most); the password comes from libpq's password
// file or service file, never from the connection string.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"
#include "server_database.h"

struct pg_conn;

namespace lumorel::server {

class PostgresEngine : public SqlEngine {
 public:
  // `conninfo` is a libpq connection string or URI without a password; throws otherwise, and when
  // the database cannot be reached or moved to the current schema.
  PostgresEngine(const std::string& conninfo, ServerDatabase::Mode mode);
  ~PostgresEngine() override;
  PostgresEngine(const PostgresEngine&) = delete;
  PostgresEngine& operator=(const PostgresEngine&) = delete;

  bool transaction(const std::function<bool(SqlRunner&)>& work) override;
  bool read(const std::function<bool(SqlRunner&)>& work) override;
  // Changes are announced with NOTIFY and heard on a connection of its own, opened at the first ask.
  const char* changeNotice() const override;
  std::optional<int64_t> changesSeen() override;

 private:
  void listen();

  pg_conn* take();
  void giveBack(pg_conn* connection);
  pg_conn* connect();
  void migrate();

  std::string conninfo_;
  bool readOnly_;
  Mutex mutex_;
  std::condition_variable_any returned_;
  std::vector<pg_conn*> idle_ LUMOREL_GUARDED_BY(mutex_);
  size_t open_ LUMOREL_GUARDED_BY(mutex_) = 0;

  std::once_flag listenerStarted_;
  std::thread listener_;
  int wake_ = -1;  // an eventfd that stops the listener
  std::atomic<bool> stopping_{false}, listening_{false};
  std::atomic<int64_t> changes_{0};
};

}  // namespace lumorel::server
