#pragma once
// The HTTP face of the reference service: routes, JSON in and out, bundle files with byte ranges,
// and the test knobs.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>

#include "server_database.h"
#include "server_options.h"

namespace httplib {
class Server;
}

namespace lumorel::server {

// The largest request body each endpoint takes; larger ones are refused with 413 unread.
size_t requestBodyLimit(const std::string& method, const std::string& path);
// The requests whose handlers never wait (they read the releases and at most one row), answered on
// the connection loop without a hand-over to a worker: update checks and channel reads.
bool answeredWithoutWaiting(const std::string& method, const std::string& path);

class UpdateService {
 public:
  UpdateService(ServerOptions options, ServerDatabase& database);
  // Registers every route and the knobs on the server. `baseUrl` is what answers put in front of
  // file paths.
  void install(httplib::Server& server, const std::string& baseUrl);

 private:
  ServerOptions options_;
  ServerDatabase& database_;
  std::string baseUrl_;
  std::atomic<int> requestsSeen_{0};
  std::atomic<int> rateLimitedAnswers_{0};
};

}  // namespace lumorel::server
