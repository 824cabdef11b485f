#pragma once
// The server's own state in one SQLite file: the statistics events devices sent (table "stats",
// one row per event, readable by tests and by people with the sqlite3 tool) and the channel each
// device chose for itself (table "channel_choices"). Thread-safe.
#include <mutex>
#include <optional>
#include <string>

#include "platform/json.h"

struct sqlite3;

namespace lumorel::server {

class ServerDatabase {
 public:
  // Throws std::runtime_error with SQLite's message when the file cannot be opened or prepared.
  explicit ServerDatabase(const std::string& path);
  ~ServerDatabase();
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  // Appends the objects among `events` in one transaction: all of them, or none and false.
  bool appendEvents(const Json& events, int64_t receivedAtMs);

  std::optional<std::string> channelChoice(const std::string& appId, const std::string& deviceId);
  bool setChannelChoice(const std::string& appId, const std::string& deviceId, const std::string& channel);
  bool removeChannelChoice(const std::string& appId, const std::string& deviceId);

 private:
  bool run(const char* sql, std::initializer_list<std::string> texts, int64_t number = 0, bool bindNumber = false);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace lumorel::server
