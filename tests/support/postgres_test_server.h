#pragma once
// The PostgreSQL server of a test run: the one the ctest fixture "postgres" started
// (tests/support/postgres_fixture.sh), or, for a test program run by itself, one this process
// starts on first use and stops at its exit. Its connection settings (socket folder, role and
// password file) are put in this process's environment, where libpq and the servers the test
// starts find them; connection strings never hold the password.
#include <string>

namespace lumorel::test {

class PostgresTestServer {
 public:
  static PostgresTestServer& shared();

  // A new, empty database for one test; the name, for `conninfo`.
  std::string createDatabase();
  // The connection string of a database, as `--db postgresql:` takes it.
  static std::string conninfo(const std::string& database) { return "dbname=" + database; }
  // Where a storage test of `engine` ("sqlite" or "postgresql") keeps its data: the SQLite file, or a
  // new database of the shared server.
  static std::string storageLocation(const std::string& engine, const std::string& sqliteFile) {
    return engine == "sqlite" ? "sqlite:" + sqliteFile : "postgresql:" + conninfo(shared().createDatabase());
  }

 private:
  PostgresTestServer();
};

}  // namespace lumorel::test
