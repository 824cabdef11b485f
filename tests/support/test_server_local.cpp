/*
 * Runs an HTTP server inside the test process and copies each request that httplib hands to the
 * logger into a list. Binding comes before serving, which then occupies its own thread. The server
 * fills the list while the test reads it, so a mutex guards both sides and readers get copies.
 */
#include "support/test_server_local.h"

#include <stdexcept>

namespace lumorel::test {

LocalTestServer::LocalTestServer() {
  server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.method, req.path, req.body, req.headers});
  });
}

LocalTestServer::~LocalTestServer() { stop(); }

std::string LocalTestServer::start() {
  bind();
  serve();
  return baseUrl_;
}

std::string LocalTestServer::bind() {
  int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind a local test server");
  baseUrl_ = "http://127.0.0.1:" + std::to_string(port);
  return baseUrl_;
}

void LocalTestServer::serve() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

void LocalTestServer::stop() {
  // The thread is joinable only between serve() and the first stop(), so the destructor does
  // nothing after an explicit stop.
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::vector<LocalTestServer::Seen> LocalTestServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<LocalTestServer::Seen> LocalTestServer::seenAt(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Seen> out;
  for (const auto& s : seen_)
    if (s.path == path) out.push_back(s);
  return out;
}

}  // namespace lumorel::test
