#pragma once
// The server's own state in one SQLite file: the statistics events devices sent (table "stats",
// one row per event, readable by tests and by people with the sqlite3 tool) and the channel each
// device chose for itself (table "channel_choices"). Thread-safe.
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

struct sqlite3;

namespace lumorel::server {

// How many events one device reported for one action while running one version.
struct StatsCount {
  std::string appId;
  std::string deviceId;
  std::string versionName;
  std::string action;
  int64_t events = 0;
};

class ServerDatabase {
 public:
  enum class Mode { ReadWrite, ReadOnly };

  // Throws std::runtime_error with SQLite's message when the file cannot be opened or prepared. A
  // read-only database must exist and is never changed.
  explicit ServerDatabase(const std::string& path, Mode mode = Mode::ReadWrite);
  ~ServerDatabase();
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  // Appends the objects among `events` in one transaction: all of them, or none and false.
  bool appendEvents(const Json& events, int64_t receivedAtMs);
  // The stored events counted per app, device, version and action, in the order they first arrived.
  // An app id limits them to that app. Throws std::runtime_error when the query fails.
  std::vector<StatsCount> countEvents(const std::optional<std::string>& appId);

  std::optional<std::string> channelChoice(const std::string& appId, const std::string& deviceId);
  bool setChannelChoice(const std::string& appId, const std::string& deviceId, const std::string& channel);
  bool removeChannelChoice(const std::string& appId, const std::string& deviceId);

 private:
  bool run(const char* sql, std::initializer_list<std::string> texts, int64_t number = 0, bool bindNumber = false);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace lumorel::server
