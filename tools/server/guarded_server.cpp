#include "guarded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/thread_annotations.h"

namespace lumorel::server {

namespace {

using Clock = std::chrono::steady_clock;

// The accept loop hands each connection straight to the hub, which only registers it: running that
// on the accept thread keeps the library's fixed pool out of the way.
class InlineQueue : public httplib::TaskQueue {
 public:
  // Runs the task before returning, so adopt() is called on the accept thread and must not block.
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The result still points into the caller's text and is valid only as long as that text.
  return text;
}

std::string statusLine(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 411:
      return "411 Length Required";
    case 413:
      return "413 Payload Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    // Any status without a case of its own is sent as 503, here and in refusalBody(), so a new
    // status needs an entry in both.
    default:
      return "503 Service Unavailable";
  }
}

std::string refusalBody(int status) {
  switch (status) {
    case 400:
      return R"({"error":"invalid_request","message":"Malformed request"})";
    case 411:
      return R"({"error":"length_required","message":"The body must state its length"})";
    case 413:
      return R"({"error":"payload_too_large","message":"The body is larger than this endpoint accepts"})";
    case 431:
      return R"({"error":"headers_too_large","message":"The request headers are too large"})";
    default:
      return R"({"error":"service_unavailable","message":"Service unavailable"})";
  }
}

void addressText(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  // For an address family other than IPv4 and IPv6 the text is empty and port keeps the caller's
  // value.
  ip = text;
}

// A connection's two ends, asked of the system once rather than for every request on it.
struct Addresses {
  bool known = false;
  std::string remoteIp, localIp;
  int remotePort = 0, localPort = 0;

  void learn(int fd) {
    if (known) return;
    known = true;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      addressText(address, remoteIp, remotePort);
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      addressText(address, localIp, localPort);
  }
};

// One complete request, read from memory, with the answer written to the socket. Reading past the
// request's end finds the end of the stream, so a handler cannot reach into the next request.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(int fd, Addresses& addresses, std::string_view request, std::chrono::milliseconds writeTimeout)
      : fd_(fd), addresses_(addresses), request_(request), writeTimeout_(writeTimeout) {}
  // An answer given on the event loop is collected whole, for the loop to write as the peer takes it.
  RequestStream(int fd, Addresses& addresses, std::string_view request, std::string& collected)
      : fd_(fd), addresses_(addresses), request_(request), collected_(&collected) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return collected_ || (flush() && waitWritable()); }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, request_.size() - offset_);
    std::memcpy(ptr, request_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  // The library writes an answer in pieces: the status line and headers first, then the body (or
  // each piece of a file). The head is held back and leaves with the first piece of the body, so a
  // small answer is one segment; later pieces go out as they come, as a paced transfer needs.
  ssize_t write(const char* ptr, size_t size) override {
    if (collected_) {
      collected_->append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (failed_) return -1;
    if (!headHeld_) {
      headHeld_ = true;
      out_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!out_.empty() && size < kGather) {
      out_.append(ptr, size);
      return flush() ? static_cast<ssize_t>(size) : -1;
    }
    if (!flush() || !sendAll(ptr, size)) return -1;
    return static_cast<ssize_t>(size);
  }
  // Sends what is gathered; false once the peer stopped taking the answer.
  bool flush() const {
    if (failed_) return false;
    bool ok = out_.empty() || sendAll(out_.data(), out_.size());
    out_.clear();
    return ok;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addresses_.learn(fd_);
    ip = addresses_.remoteIp;
    port = addresses_.remotePort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addresses_.learn(fd_);
    ip = addresses_.localIp;
    port = addresses_.localPort;
  }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr size_t kGather = 64 * 1024;

  bool sendAll(const char* ptr, size_t size) const {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitWritable()) return failed_ = true, false;
      } else {
        return failed_ = true, false;
      }
    }
    return true;
  }

  bool waitWritable() const {
    pollfd poller{fd_, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&poller, 1, static_cast<int>(writeTimeout_.count()));
    } while (ready < 0 && errno == EINTR);
    // A time-out gives 0, and an error event without POLLOUT also counts as not writable.
    return ready > 0 && (poller.revents & POLLOUT) != 0;
  }

  int fd_;
  Addresses& addresses_;
  std::string_view request_;
  size_t offset_ = 0;
  std::chrono::milliseconds writeTimeout_{0};
  mutable std::string out_;
  mutable bool failed_ = false;
  bool headHeld_ = false;
  std::string* collected_ = nullptr;
};

}  // namespace

struct Connection {
  explicit Connection(int socket) : fd(socket) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class State { Waiting, Writing, Lingering };
  int fd;
  State state = State::Waiting;
  std::string pending;  // received, not yet served
  Clock::time_point deadline;
  bool requestBegun = false;
  bool peerClosed = false;
  bool continueSent = false;
  size_t wanted = 0;      // bytes to read before looking at the request again
  size_t requestEnd = 0;  // set when the request is complete
  size_t served = 0;
  std::string method, path;  // of the request being collected, for the log
  std::string outgoing;      // an answer given on the loop, still to be written
  size_t outgoingSent = 0;
  bool closeAfterWriting = false;
  bool wantsWritable = false;  // watched for room to write rather than for bytes to read
  Addresses addresses;
};

class GuardedServer::Hub {
 public:
  Hub(GuardedServer& server, ConnectionLimits limits, BodyLimit bodyLimit, AnsweredInline answeredInline)
      : server_(server), limits_(limits), bodyLimit_(std::move(bodyLimit)), answeredInline_(std::move(answeredInline)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("cannot create the connection event loop");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    loop_ = std::thread([this] { run(); });
    for (size_t i = 0; i < std::max<size_t>(1, limits_.workers); ++i)
      workers_.emplace_back([this] { work(); });
  }

  ~Hub() { stop(); }

  void stop() {
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wakeLoop();
    workAvailable_.notify_all();
    if (loop_.joinable()) loop_.join();
    for (auto& worker : workers_)
      if (worker.joinable()) worker.join();
    {
      MutexLock lock(mutex_);  // no other thread is left; the lock keeps the analysis honest
      inbox_.clear();
      queue_.clear();
    }
    held_.clear();
    ::close(epoll_);
    ::close(wake_);
  }

  // From the accept thread.
  void adopt(int fd) {
    if (open_.load() >= limits_.maxConnections) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Answers are gathered into whole sends already (RequestStream). Left on, Nagle's algorithm
    // holds the second segment of an answer until the first is acknowledged, and a peer that
    // delays its acknowledgements (Linux does, by 40 ms, once a connection is past its start)
    // stalls every answer after the first on a kept-alive connection.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_unique<Connection>(fd);
    connection->deadline = Clock::now() + limits_.idleTimeout;
    open_.fetch_add(1);
    handBack(std::move(connection));
  }

 private:
  void wakeLoop() {
    uint64_t one = 1;
    // The eventfd counter adds up, so several wake-ups before the loop runs collapse into one
    // event.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // A connection enters (or returns to) the loop; from any thread.
  void handBack(std::unique_ptr<Connection> connection) {
    {
      MutexLock lock(mutex_);
      if (!stopping_) {
        inbox_.push_back(std::move(connection));
        connection = nullptr;
      }
    }
    if (connection) {
      release(std::move(connection));
      return;
    }
    wakeLoop();
  }

  void release(std::unique_ptr<Connection> connection) {
    // The descriptor is closed before the count drops, so a newcomer is not admitted while the old
    // socket is still open.
    connection.reset();
    open_.fetch_sub(1);
  }

  void run() {
    std::vector<epoll_event> events(64);
    for (;;) {
      {
        MutexLock lock(mutex_);
        if (stopping_) break;
      }
      int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), msUntilNextDeadline());
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          uint64_t count;
          [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
          continue;
        }
        // A connection dropped by an earlier event of this batch is gone; its number cannot have
        // been reused yet, as new connections join only between batches.
        auto found = held_.find(fd);
        if (found == held_.end()) continue;
        if (found->second->state == Connection::State::Writing) {
          if (events[i].events & (EPOLLERR | EPOLLHUP))
            drop(fd);
          else
            writeOutgoing(fd);
        } else {
          onReadable(fd);
        }
      }
      takeInbox();
      expire();
    }
    open_.fetch_sub(held_.size());
    held_.clear();
  }

  int msUntilNextDeadline() const {
    // With nothing held there is no deadline, so the loop sleeps until the eventfd wakes it.
    if (held_.empty()) return -1;
    auto next = Clock::time_point::max();
    for (const auto& [fd, connection] : held_) next = std::min(next, connection->deadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // The cast cuts off fractions, so 12.7 ms left becomes 12 and the wait 13; without the extra
    // one the loop would wake just before the deadline and spin. A passed deadline gives 0, and
    // the wait is capped at one minute.
    return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 60000));
  }

  void takeInbox() {
    std::vector<std::unique_ptr<Connection>> arrived;
    {
      MutexLock lock(mutex_);
      arrived.swap(inbox_);
    }
    for (auto& connection : arrived) {
      int fd = connection->fd;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        release(std::move(connection));
        continue;
      }
      buffered_ += connection->pending.size();
      held_[fd] = std::move(connection);
      // Bytes of a next request may have come with the last one.
      examine(fd);
    }
  }

  void expire() {
    auto now = Clock::now();
    // The descriptors are collected first because drop() erases from held_, which would break the
    // iteration.
    std::vector<int> late;
    for (const auto& [fd, connection] : held_)
      if (connection->deadline <= now) late.push_back(fd);
    for (int fd : late) drop(fd);
  }

  // Leaves the loop for good.
  void drop(int fd) {
    auto found = held_.find(fd);
    if (found == held_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    buffered_ -= found->second->pending.size();
    auto connection = std::move(found->second);
    held_.erase(found);
    release(std::move(connection));
  }

  void onReadable(int fd) {
    Connection& connection = *held_[fd];
    char buffer[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (connection.state == Connection::State::Lingering) continue;
        if (buffered_ + static_cast<size_t>(n) > limits_.bufferedBytes) {
          refuse(fd, 503);
          return;
        }
        connection.pending.append(buffer, static_cast<size_t>(n));
        buffered_ += static_cast<size_t>(n);
        // Enough to decide on the request: an oversized body is refused before it is read.
        if (connection.pending.size() >= std::max(connection.wanted, limits_.headerBytes + 1)) break;
        // A short read took all there was; the loop hears of more (one system call less per request).
        if (static_cast<size_t>(n) < sizeof buffer) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      connection.peerClosed = true;
      break;
    }
    if (connection.state == Connection::State::Lingering) {
      if (connection.peerClosed) drop(fd);
      return;
    }
    examine(fd);
  }

  // Serves what has arrived, request after request while answers given on the loop leave the
  // connection ready for the next one (a peer may send several without waiting).
  void examine(int fd) {
    while (examineOnce(fd)) {
    }
  }

  // Decides what the bytes so far are: not yet a request, a refused one, or one to serve. True when
  // it was answered on the loop and the connection waits for its next request.
  bool examineOnce(int fd) {
    auto found = held_.find(fd);
    if (found == held_.end()) return false;
    Connection& connection = *found->second;
    if (connection.state != Connection::State::Waiting) return false;
    if (connection.pending.empty()) {
      if (connection.peerClosed) drop(fd);
      return false;
    }
    if (!connection.requestBegun) {
      connection.requestBegun = true;
      connection.deadline = Clock::now() + limits_.requestTimeout;
    }
    std::string& pending = connection.pending;
    size_t headerEnd = pending.find("\r\n\r\n");
    if (headerEnd == std::string::npos || headerEnd + 4 > limits_.headerBytes) {
      if (pending.size() > limits_.headerBytes)
        refuse(fd, 431);
      else if (connection.peerClosed)
        drop(fd);
      return false;
    }
    headerEnd += 4;

    size_t lineEnd = pending.find("\r\n");
    std::string_view requestLine(pending.data(), lineEnd);
    size_t space = requestLine.find(' ');
    connection.method = std::string(requestLine.substr(0, space));
    if (space != std::string_view::npos) {
      auto target = requestLine.substr(space + 1);
      target = target.substr(0, std::min(target.find(' '), target.find('?')));
      connection.path = std::string(target);
    }

    std::optional<size_t> length;
    bool chunked = false, expectContinue = false;
    size_t expectFrom = 0, expectTo = 0;
    for (size_t at = lineEnd + 2; at + 2 < headerEnd;) {
      size_t next = pending.find("\r\n", at);
      std::string_view line(pending.data() + at, next - at);
      size_t colon = line.find(':');
      std::string_view name = line.substr(0, colon);
      std::string_view value =
          colon == std::string_view::npos ? std::string_view() : trimmed(line.substr(colon + 1));
      if (equalsIgnoringCase(name, "transfer-encoding")) {
        chunked = true;
      } else if (equalsIgnoringCase(name, "content-length")) {
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return refuse(fd, 400), false;
        size_t stated = std::stoull(std::string(value));
        if (length && *length != stated) return refuse(fd, 400), false;
        length = stated;
      } else if (equalsIgnoringCase(name, "expect") && equalsIgnoringCase(value, "100-continue")) {
        expectContinue = true;
        expectFrom = at;
        expectTo = next + 2;
      }
      at = next + 2;
    }
    // A body without a stated length could only be bounded after reading it.
    if (chunked) return refuse(fd, 411), false;
    const size_t bodyBytes = length.value_or(0);
    if (bodyBytes > bodyLimit_(connection.method, connection.path)) return refuse(fd, 413), false;
    if (expectContinue) {
      // Answered here, so the body comes to the loop; the library must not answer it a second time.
      pending.erase(expectFrom, expectTo - expectFrom);
      headerEnd -= expectTo - expectFrom;
      buffered_ -= expectTo - expectFrom;
      if (pending.size() < headerEnd + bodyBytes && !connection.continueSent) {
        sendWhole(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        connection.continueSent = true;
      }
    }
    connection.wanted = headerEnd + bodyBytes;
    if (pending.size() < headerEnd + bodyBytes) {
      if (connection.peerClosed) return drop(fd), false;
      // A client that writes its headers and its body apart, with Nagle's algorithm on, holds the
      // body until the headers are acknowledged: acknowledge now instead of 40 ms from now.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      return false;
    }
    connection.requestEnd = headerEnd + bodyBytes;
    if (answeredInline_ && answeredInline_(connection.method, connection.path)) return serveOnLoop(fd);
    dispatch(fd);
    return false;
  }

  bool serveOnLoop(int fd) {
    Connection& connection = *held_[fd];
    const bool last = connection.peerClosed || ++connection.served >= limits_.requestsPerConnection;
    bool closed = false;
    bool ok;
    {
      RequestStream stream(fd, connection.addresses,
                           std::string_view(connection.pending).substr(0, connection.requestEnd), connection.outgoing);
      ok = server_.serveRequest(stream, last, closed);
    }
    buffered_ -= connection.requestEnd;
    finishRequest(connection);
    connection.closeAfterWriting = !ok || closed || last;
    connection.outgoingSent = 0;
    connection.state = Connection::State::Writing;
    connection.deadline = Clock::now() + limits_.writeTimeout;
    return writeOutgoing(fd);
  }

  // Writes what the peer takes of an answer given on the loop. True when it is all written and the
  // connection waits for its next request.
  bool writeOutgoing(int fd) {
    Connection& connection = *held_[fd];
    while (connection.outgoingSent < connection.outgoing.size()) {
      ssize_t n = ::send(fd, connection.outgoing.data() + connection.outgoingSent,
                         connection.outgoing.size() - connection.outgoingSent, MSG_NOSIGNAL);
      if (n > 0) {
        connection.outgoingSent += static_cast<size_t>(n);
        connection.deadline = Clock::now() + limits_.writeTimeout;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!connection.wantsWritable) watch(connection, EPOLLOUT);
        return false;
      } else {
        drop(fd);
        return false;
      }
    }
    connection.outgoing.clear();
    connection.outgoing.shrink_to_fit();
    if (connection.wantsWritable) watch(connection, EPOLLIN);
    connection.state = Connection::State::Waiting;
    if (connection.closeAfterWriting) {
      linger(connection);
      return false;
    }
    connection.deadline = Clock::now() + limits_.idleTimeout;
    return true;
  }

  void watch(Connection& connection, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = connection.fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
    connection.wantsWritable = events == EPOLLOUT;
  }

  // Forgets the request just answered; bytes of the next one stay.
  static void finishRequest(Connection& connection) {
    connection.pending.erase(0, connection.requestEnd);
    connection.requestEnd = 0;
    connection.wanted = 0;
    connection.requestBegun = false;
    connection.continueSent = false;
    connection.method.clear();
    connection.path.clear();
  }

  void sendWhole(int fd, const std::string& bytes) {
    // Refusals and interim answers are small enough for the empty send buffer of a connection whose
    // request is still being read; a peer that does not read loses them.
    [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // The connection may be destroyed before this returns, so callers must leave at once and not use
  // their reference again.
  void refuse(int fd, int status) {
    Connection& connection = *held_[fd];
    std::string body = refusalBody(status);
    sendWhole(fd, "HTTP/1.1 " + statusLine(status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
    std::cerr << "lumorel-server: " << (connection.method.empty() ? "-" : connection.method) << " "
              << (connection.path.empty() ? "-" : connection.path) << " -> " << status << "\n";
    linger(connection);
  }

  // Closes only the sending side. Closing the socket with unread input would make the kernel send
  // a reset, which can destroy the answer on its way.
  void linger(Connection& connection) {
    ::shutdown(connection.fd, SHUT_WR);
    buffered_ -= connection.pending.size();
    connection.pending.clear();
    connection.pending.shrink_to_fit();
    connection.state = Connection::State::Lingering;
    connection.deadline = Clock::now() + limits_.lingerTimeout;
    // This has to stay last, as drop() destroys the connection the reference names.
    if (connection.peerClosed) drop(connection.fd);
  }

  void dispatch(int fd) {
    auto found = held_.find(fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    buffered_ -= found->second->pending.size();
    auto connection = std::move(found->second);
    held_.erase(found);
    {
      MutexLock lock(mutex_);
      queue_.push_back(std::move(connection));
    }
    workAvailable_.notify_one();
  }

  void work() {
    for (;;) {
      std::unique_ptr<Connection> connection;
      {
        MutexLock lock(mutex_);
        while (!stopping_ && queue_.empty()) workAvailable_.wait(mutex_);
        if (queue_.empty()) return;
        connection = std::move(queue_.front());
        queue_.pop_front();
      }
      serve(std::move(connection));
    }
  }

  void serve(std::unique_ptr<Connection> connection) {
    RequestStream stream(connection->fd, connection->addresses,
                         std::string_view(connection->pending).substr(0, connection->requestEnd),
                         limits_.writeTimeout);
    const bool last = connection->peerClosed || ++connection->served >= limits_.requestsPerConnection;
    bool closed = false;
    bool ok = server_.serveRequest(stream, last, closed);
    ok = stream.flush() && ok;
    // Whatever of the body the handler left unread is dropped with the request.
    finishRequest(*connection);
    if (!ok || closed || last) {
      ::shutdown(connection->fd, SHUT_WR);
      connection->pending.clear();
      connection->state = Connection::State::Lingering;
      connection->deadline = Clock::now() + limits_.lingerTimeout;
    } else {
      connection->deadline = Clock::now() + limits_.idleTimeout;
    }
    handBack(std::move(connection));
  }

  GuardedServer& server_;
  const ConnectionLimits limits_;
  const BodyLimit bodyLimit_;
  const AnsweredInline answeredInline_;
  int epoll_ = -1;
  int wake_ = -1;
  // Counts connections wherever they are: inbox, loop, queue or worker. It is atomic because
  // several threads change it.
  std::atomic<size_t> open_{0};

  // Owned by the loop thread.
  std::unordered_map<int, std::unique_ptr<Connection>> held_;
  // Equals the sum of the pending sizes in held_; each change to one must be matched in the other.
  size_t buffered_ = 0;

  Mutex mutex_;
  bool stopping_ LUMOREL_GUARDED_BY(mutex_) = false;
  std::vector<std::unique_ptr<Connection>> inbox_ LUMOREL_GUARDED_BY(mutex_);
  std::deque<std::unique_ptr<Connection>> queue_ LUMOREL_GUARDED_BY(mutex_);
  std::condition_variable_any workAvailable_;
  std::thread loop_;
  std::vector<std::thread> workers_;
};

GuardedServer::GuardedServer(ConnectionLimits limits, BodyLimit bodyLimit, AnsweredInline answeredInline) {
  new_task_queue = [] { return new InlineQueue; };
  // As many loops as cores this process may run on (its affinity, not the machine's count); the
  // limits are shared out so that together they are the ones documented.
  cpu_set_t cpus;
  size_t loops = 1;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) loops = std::max(1, CPU_COUNT(&cpus));
  loops = std::min<size_t>(loops, 16);
  ConnectionLimits share = limits;
  share.maxConnections = std::max<size_t>(1, limits.maxConnections / loops);
  share.bufferedBytes = std::max<size_t>(1, limits.bufferedBytes / loops);
  share.workers = std::max<size_t>(2, limits.workers / loops);
  for (size_t i = 0; i < loops; ++i) hubs_.push_back(std::make_unique<Hub>(*this, share, bodyLimit, answeredInline));
}

GuardedServer::~GuardedServer() {
  for (auto& hub : hubs_) hub->stop();
}

bool GuardedServer::serve() {
  // The library listens with a backlog of five; a burst of connections would have the kernel drop
  // handshakes and make devices retry a second later.
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
  bool ok = listen_after_bind();
  for (auto& hub : hubs_) hub->stop();
  return ok;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  hubs_[nextHub_.fetch_add(1) % hubs_.size()]->adopt(sock);
  return true;
}

bool GuardedServer::serveRequest(httplib::Stream& stream, bool lastOnConnection, bool& connectionClosed) {
  // Hub is a nested class, which is what lets it reach this private method and, through it,
  // httplib's request handling.
  return process_request(stream, lastOnConnection, connectionClosed, nullptr);
}

}  // namespace lumorel::server
