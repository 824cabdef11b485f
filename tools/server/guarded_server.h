#pragma once
// An httplib::Server whose connections wait in one event loop instead of in worker threads. A
// worker is given a connection only when a whole request (headers and body) has arrived, so peers
// that connect and stay silent, or stop half-way through a request, cost a socket and a few bytes
// of memory until their time-out, never a worker. Bodies are bounded per endpoint before they are
// read, and refused ones are answered without a worker too.
#include <httplib.h>

#include <chrono>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumorel::server {

struct ConnectionLimits {
  // A connection with no request begun: before its first request and between kept-alive ones.
  std::chrono::milliseconds idleTimeout{5000};
  // From the first byte of a request to its last.
  std::chrono::milliseconds requestTimeout{10000};
  // Each wait for the peer to take more of an answer.
  std::chrono::milliseconds writeTimeout{10000};
  // After a refusal or the last answer, what the peer still sends is read and dropped this long so
  // that the answer reaches it instead of a reset.
  std::chrono::milliseconds lingerTimeout{2000};
  size_t headerBytes = 16 * 1024;
  // Bytes held for requests not yet complete, all connections together.
  size_t bufferedBytes = 256u << 20;
  size_t maxConnections = 1000;
  size_t workers = 16;  // all loops together
  size_t requestsPerConnection = 100;
};

// The largest body accepted for a method and path.
using BodyLimit = std::function<size_t(const std::string& method, const std::string& path)>;
// Whether a request is answered on the event loop itself rather than by a worker: only for handlers
// that never wait (no disk write, no file body, no sleeping knob). Their answers are written by the
// loop as the peer takes them, so a slow reader still holds nothing but its socket.
using AnsweredInline = std::function<bool(const std::string& method, const std::string& path)>;

class GuardedServer : public httplib::Server {
 public:
  GuardedServer(ConnectionLimits limits, BodyLimit bodyLimit, AnsweredInline answeredInline = nullptr);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Accepts connections until stop(), then closes every connection still held and waits for the
  // workers to finish the requests they are serving.
  bool serve();

  class Hub;

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool serveRequest(httplib::Stream& stream, bool lastOnConnection, bool& connectionClosed);

  // One event loop per core the process may run on; connections are dealt to them in turn.
  std::vector<std::unique_ptr<Hub>> hubs_;
  std::atomic<size_t> nextHub_{0};
};

}  // namespace lumorel::server
