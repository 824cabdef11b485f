#pragma once
// Command line of lumorel-server. Every test knob is off unless asked for.
#include <cstdint>
#include <optional>
#include <string>

#include "server_database.h"

namespace lumorel::server {

struct FaultKnobs {
  // Answer the service endpoints with 429; the value is sent as "Retry-After" (empty: no header).
  std::optional<std::string> rateLimitRetryAfter;
  // How many 429 answers to give before answering normally again (negative: every request).
  int rateLimitCount = -1;
  // The first N requests (any path) answer 503.
  int failTimes = 0;
  // Bundle file answers stop after this many body bytes and the connection is closed.
  std::optional<int64_t> cutAfterBytes;
  // Bundle file answers are sent at about this many bytes a second (a slow link); 0: at full speed.
  int64_t paceBytesPerSecond = 0;
  // Every answer waits this long first.
  int delayMs = 0;
};

struct DashboardOptions {
  std::string secretFile;  // empty: the dashboard is off
  int64_t sessionMs = 8 * 3600 * 1000;
  std::string chartJs = "/usr/share/javascript/chart.js/chart.min.js";
};

struct ServerOptions {
  std::string releasesFolder;
  std::string host = "127.0.0.1";
  int port = 8080;  // 0 picks a free port
  // "sqlite:PATH", "postgresql:CONNINFO" (without a password) or a bare SQLite path.
  std::string databasePath = "lumorel-server.sqlite";
  std::string baseUrl;         // empty: http://<host>:<port>
  std::string defaultChannel;  // empty: from channels.json, else "production", else the only channel
  // "name:token" lines for the administration API; empty: the API is off.
  std::string adminTokensFile;
  DashboardOptions dashboard;
  // What one device may store in statistics per period.
  StatsAllowance statsAllowance;
  FaultKnobs knobs;
};

struct ParsedCommandLine {
  std::optional<ServerOptions> options;  // absent when help was asked for or on an error
  bool help = false;
  std::string error;
};

ParsedCommandLine parseCommandLine(int argc, const char* const* argv);
const char* usageText();

}  // namespace lumorel::server
