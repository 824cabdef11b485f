#pragma once
// The HTTP face of the reference service: routes, JSON in and out, bundle files with byte ranges,
// and the test knobs.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>

#include <memory>

#include "admin_api.h"
#include "dashboard.h"
#include "release_store.h"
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
  // Throws std::runtime_error when the administration tokens file cannot be used.
  UpdateService(ServerOptions options, ServerDatabase& database);
  // Registers every route and the knobs on the server. `baseUrl` is what answers put in front of
  // file paths.
  void install(httplib::Server& server, const std::string& baseUrl);

 private:
  ServerOptions options_;
  ServerDatabase& database_;
  std::string baseUrl_;
  // Release operations: what the administration API decided, laid over the releases folder.
  ReleaseStore releases_;
  std::unique_ptr<AdminApi> admin_;
  std::unique_ptr<Dashboard> dashboard_;
  std::atomic<int> requestsSeen_{0};
  std::atomic<int> rateLimitedAnswers_{0};
};

}  // namespace lumorel::server
