#include "postgres_database.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace lumorel::server {

namespace {

// Instances starting together migrate one at a time under this lock (any fixed number).
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7244513)";
// At most this many connections per instance: one per worker serving a request.
constexpr size_t kMaxConnections = 16;

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Result exec(PGconn* connection, const char* sql) { return Result(PQexec(connection, sql), &PQclear); }

bool succeeded(const Result& result) {
  const auto status = PQresultStatus(result.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

class PostgresRunner : public SqlRunner {
 public:
  explicit PostgresRunner(PGconn* connection) : connection_(connection) {}

  bool run(const char* sql, const std::vector<SqlValue>& values, SqlRows* rows, int64_t* changed) override {
    std::vector<std::string> texts(values.size());
    std::vector<const char*> pointers(values.size(), nullptr);
    for (size_t i = 0; i < values.size(); ++i) {
      if (const auto* number = std::get_if<int64_t>(&values[i]))
        texts[i] = std::to_string(*number);
      else if (const auto* text = std::get_if<std::string>(&values[i]))
        texts[i] = *text;
      else
        continue;
      pointers[i] = texts[i].c_str();
    }
    // A statement without parameters goes by the simple protocol, which also runs a text of several
    // (a migration step); everything else is bound.
    Result result(values.empty() ? PQexec(connection_, sql)
                                 : PQexecParams(connection_, sql, static_cast<int>(values.size()), nullptr,
                                                pointers.data(), nullptr, nullptr, 0),
                  &PQclear);
    if (!succeeded(result)) {
      std::cerr << "lumorel-server: PostgreSQL: " << PQresultErrorMessage(result.get());
      return false;
    }
    if (rows)
      for (int r = 0; r < PQntuples(result.get()); ++r) {
        auto& row = rows->emplace_back();
        for (int c = 0; c < PQnfields(result.get()); ++c) row.emplace_back(PQgetvalue(result.get(), r, c));
      }
    if (changed) {
      const char* count = PQcmdTuples(result.get());
      *changed = count && *count ? std::stoll(count) : 0;
    }
    return true;
  }

 private:
  PGconn* connection_;
};

}  // namespace

PostgresEngine::PostgresEngine(const std::string& conninfo, ServerDatabase::Mode mode)
    : conninfo_(conninfo), readOnly_(mode == ServerDatabase::Mode::ReadOnly) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    std::string message = error ? error : "out of memory";
    PQfreemem(error);
    throw std::runtime_error("the PostgreSQL connection string is not valid: " + message);
  }
  bool password = false;
  for (PQconninfoOption* option = options; option->keyword; ++option)
    if (std::string_view(option->keyword) == "password" && option->val && *option->val) password = true;
  PQconninfoFree(options);
  // A password given here would show in the process list and in shell histories.
  if (password)
    throw std::runtime_error(
        "the PostgreSQL connection string holds a password: keep it in the password file (PGPASSFILE, "
        "~/.pgpass) or a service file instead");
  PGconn* first = connect();
  if (PQstatus(first) != CONNECTION_OK) {
    // libpq's message names the host and the database, never the password.
    std::string message = PQerrorMessage(first);
    PQfinish(first);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    throw std::runtime_error("cannot connect to PostgreSQL: " + message);
  }
  ++open_;
  giveBack(first);
  if (readOnly_) return;
  try {
    migrate();
  } catch (...) {
    // The destructor does not run for an object that was never made.
    for (PGconn* connection : idle_) PQfinish(connection);
    throw;
  }
}

PostgresEngine::~PostgresEngine() {
  if (listener_.joinable()) {
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(wake_, &one, sizeof one);
    listener_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  for (PGconn* connection : idle_) PQfinish(connection);
}

const char* PostgresEngine::changeNotice() const { return "NOTIFY lumorel_release_changes"; }

std::optional<int64_t> PostgresEngine::changesSeen() {
  std::call_once(listenerStarted_, [this] {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ >= 0) listener_ = std::thread([this] { listen(); });
    // The first request waits (a little) for the LISTEN, so that the ones after it read nothing.
    for (int i = 0; i < 200 && !listening_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  if (!listening_) return std::nullopt;
  return changes_.load();
}

void PostgresEngine::listen() {
  // Waits for `fd` to be readable or the engine to stop; false when it stops.
  const auto waitFor = [this](int fd, int timeoutMs) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    return !stopping_ && !(fds[0].revents & POLLIN);
  };
  while (!stopping_) {
    PGconn* connection = PQconnectdb(conninfo_.c_str());
    if (PQstatus(connection) == CONNECTION_OK && succeeded(exec(connection, "LISTEN lumorel_release_changes"))) {
      // Whatever was announced before the LISTEN took hold is read by the next snapshot.
      ++changes_;
      listening_ = true;
      while (waitFor(PQsocket(connection), -1) && PQconsumeInput(connection) == 1)
        while (PGnotify* notice = PQnotifies(connection)) {
          ++changes_;
          PQfreemem(notice);
        }
    }
    // Announcements may be lost while no connection listens: readers ask the database meanwhile.
    listening_ = false;
    ++changes_;
    PQfinish(connection);
    waitFor(-1, 1000);
  }
}

PGconn* PostgresEngine::connect() {
  PGconn* connection = PQconnectdb(conninfo_.c_str());
  // Notices ("relation already exists, skipping") are no news to anyone reading the server's log.
  PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
  if (readOnly_ && PQstatus(connection) == CONNECTION_OK) exec(connection, "SET default_transaction_read_only = on");
  return connection;
}

PGconn* PostgresEngine::take() {
  {
    MutexLock lock(mutex_);
    while (idle_.empty() && open_ >= kMaxConnections) returned_.wait(mutex_);
    if (!idle_.empty()) {
      PGconn* connection = idle_.back();
      idle_.pop_back();
      return connection;
    }
    ++open_;  // held for the connection being made
  }
  return connect();
}

void PostgresEngine::giveBack(PGconn* connection) {
  {
    MutexLock lock(mutex_);
    if (PQstatus(connection) == CONNECTION_OK) {
      idle_.push_back(connection);
      connection = nullptr;
    } else {
      --open_;
    }
  }
  // A broken connection is dropped; the next transaction opens a fresh one.
  if (connection) PQfinish(connection);
  returned_.notify_one();
}

bool PostgresEngine::transaction(const std::function<bool(SqlRunner&)>& work) {
  PGconn* connection = take();
  bool ok = PQstatus(connection) == CONNECTION_OK && succeeded(exec(connection, "BEGIN"));
  if (ok) {
    PostgresRunner runner(connection);
    ok = work(runner);
    ok = ok && succeeded(exec(connection, "COMMIT"));
    if (!ok) exec(connection, "ROLLBACK");
  }
  giveBack(connection);
  return ok;
}

bool PostgresEngine::read(const std::function<bool(SqlRunner&)>& work) {
  PGconn* connection = take();
  bool ok = PQstatus(connection) == CONNECTION_OK;
  if (ok) {
    PostgresRunner runner(connection);
    ok = work(runner);
  }
  giveBack(connection);
  return ok;
}

void PostgresEngine::migrate() {
  migrateSchema(*this, "BIGSERIAL PRIMARY KEY", kMigrationLock, "the PostgreSQL database");
}
}  // namespace lumorel::server
