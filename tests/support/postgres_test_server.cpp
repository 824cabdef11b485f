/*
 * Finds or starts a PostgreSQL server for the tests and creates databases on it. The first use of
 * shared() reads the settings file left by the ctest fixture; if there is none, it runs the
 * fixture script itself and reads the file that produces. Either way the settings go into the
 * environment before libpq connects, which is why conninfo needs no more than a database name.
 */
#include "support/postgres_test_server.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace lumorel::test {

namespace {

std::string fixtureScript() { return std::string(LUMOREL_SOURCE_DIR) + "/tests/support/postgres_fixture.sh"; }

std::string ownState;  // set when this process started its own server

void stopOwnServer() {
  if (!ownState.empty()) [[maybe_unused]] int status = std::system(("bash " + fixtureScript() + " stop " + ownState).c_str());
}

bool loadEnvironment(const std::filesystem::path& state) {
  std::ifstream env(state / "env");
  if (!env) return false;
  std::string line;
  while (std::getline(env, line)) {
    const auto equals = line.find('=');
    // Splits at the first '=', so a value may contain more: "A=b=c" sets A to "b=c". Existing
    // variables are overwritten, and lines without '=' are skipped.
    if (equals != std::string::npos) ::setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
  }
  return true;
}

}  // namespace

PostgresTestServer& PostgresTestServer::shared() {
  // Built once, even with several threads calling. If the constructor throws, the next call tries
  // again.
  static PostgresTestServer server;
  return server;
}

PostgresTestServer::PostgresTestServer() {
  if (loadEnvironment(LUMOREL_POSTGRES_FIXTURE)) return;
  // The process id keeps test programs running at the same time from sharing a state folder.
  ownState = (std::filesystem::temp_directory_path() / ("lumorel-pg-state-" + std::to_string(::getpid()))).string();
  if (std::system(("bash " + fixtureScript() + " start " + ownState).c_str()) != 0 || !loadEnvironment(ownState))
    throw std::runtime_error("cannot start PostgreSQL for the tests");
  // Reached only when this process started the server, so one belonging to the ctest fixture is
  // left running.
  std::atexit(stopOwnServer);
}

std::string PostgresTestServer::createDatabase() {
  static std::atomic<int> count{0};
  std::random_device random;
  // Tests of several processes share the server: the name is this process's and random.
  const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(count++) + "_" +
                           std::to_string(random() % 1000000);
  // CREATE DATABASE has to be sent over a connection to an existing database, here "postgres".
  PGconn* connection = PQconnectdb(conninfo("postgres").c_str());
  if (PQstatus(connection) != CONNECTION_OK) {
    std::string message = PQerrorMessage(connection);
    PQfinish(connection);
    throw std::runtime_error("cannot reach the test PostgreSQL: " + message);
  }
  // A database name cannot be a parameter; this one is made of letters, digits and '_' only.
  PGresult* result = PQexec(connection, ("CREATE DATABASE " + name).c_str());
  const bool created = PQresultStatus(result) == PGRES_COMMAND_OK;
  // Copied before PQfinish, which frees the text that PQerrorMessage points to.
  std::string message = PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
  if (!created) throw std::runtime_error("cannot create a test database: " + message);
  return name;
}

}  // namespace lumorel::test
