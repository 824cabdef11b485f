/*
 * Lets tests place files in a server's folder tree, creating parent folders as needed, and read
 * back the events stored in its SQLite stats table.
 */
#include "support/test_server_files.h"

#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

namespace lumorel::test {

void writeServerFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<Json> serverStatsEvents(const std::string& databasePath) {
  sqlite3* db = nullptr;
  std::vector<Json> events;
  if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, so it is closed here too; closing
    // null does nothing.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + databasePath);
  }
  sqlite3_stmt* statement = nullptr;
  // When the query cannot be prepared, as without a stats table, the result is empty.
  if (sqlite3_prepare_v2(db, "SELECT event FROM stats ORDER BY id", -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW)
      events.push_back(Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return events;
}

}  // namespace lumorel::test
