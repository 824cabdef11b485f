#pragma once
// A cpp-httplib server on 127.0.0.1 inside the test process, for answers the reference server does
// not give (odd Retry-After values, hand-made bodies). Register routes on server() before start();
// every request is recorded.
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumorel::test {

class LocalTestServer {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
  };

  LocalTestServer();
  ~LocalTestServer();
  LocalTestServer(const LocalTestServer&) = delete;
  LocalTestServer& operator=(const LocalTestServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds a free port and serves on a thread; returns the base URL "http://127.0.0.1:<port>".
  std::string start();
  // The same in two steps, for a test that forks between them: a child forked while the serving
  // threads run may inherit a lock one of them held (the allocator's, under the sanitizers) and hang.
  std::string bind();
  void serve();
  void stop();
  const std::string& baseUrl() const { return baseUrl_; }
  std::vector<Seen> seen() const;
  std::vector<Seen> seenAt(const std::string& path) const;

 private:
  httplib::Server server_;
  std::thread thread_;
  std::string baseUrl_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace lumorel::test
