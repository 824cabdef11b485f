#pragma once
// HTTP for the engine: blocking requests with a deadline and downloads streamed to a file with byte
// ranges. Callers run these on their own background queues (completions of the engine's network calls
// go to its serial network-response queue); the client itself never blocks the main queue. Only
// http and https URLs are fetched (also after redirects); TLS certificates are verified. Thread-safe:
// one client per engine, with connection reuse.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"

namespace lumorel {

// Cooperative cancellation shared between the caller and the transfer.
class CancelFlag {
 public:
  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};
using CancelFlagPtr = std::shared_ptr<CancelFlag>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;  // sent as given
  std::string body;
  Millis timeout{20000};  // the whole exchange's deadline
  // The progress limit: a transfer that moves fewer than max(1, minBytesPerSecond x stallTimeout)
  // bytes (sent or received) within any stretch of stallTimeout fails with kStalled. So a peer that
  // goes quiet fails after stallTimeout, and so does one that trickles below the rate. Absent: only
  // the deadline applies.
  std::optional<Millis> stallTimeout;
  int64_t minBytesPerSecond = 0;
  // The most body bytes accepted (for a resumed download, counted from the start of the file); an
  // answer announcing more, or sending more, fails with kTooLarge. 0: no bound.
  int64_t maxBodyBytes = 0;
  // Downloads only: a fresh (not resumed) 2xx body of at most this many bytes that arrives whole is
  // handed back in the answer's `body` (with `bodyHeld` set) and the destination is not touched. A
  // longer body goes to the destination as usual; one cut short is written there too, so that it can
  // be resumed. Many small files then cost no file of their own on the way in. 0: never held.
  int64_t holdBodyBytes = 0;
};

// A transport failure (no answer): domain, code and description, the way the engine reports system
// errors ("NSURLErrorDomain"-like domains are not used: the domain is "HttpClient").
struct HttpError {
  std::string domain = "HttpClient";
  int code = 0;
  std::string description;
};

namespace http_error_code {
inline constexpr int kCancelled = -999;
// The request's deadline (`timeout`) passed.
inline constexpr int kTimedOut = -1001;
inline constexpr int kUnsupportedUrl = -1002;
inline constexpr int kCannotConnect = -1004;
inline constexpr int kNetworkLost = -1005;
// The progress limit fired: nothing (or too little) arrived within `stallTimeout`.
inline constexpr int kStalled = -2001;
// The body is larger than `maxBodyBytes`.
inline constexpr int kTooLarge = -1103;
// A 206 answer whose range does not start where the file ends; nothing was written.
inline constexpr int kBadRange = -2002;
// The destination file could not be written (a full disk, a vanished folder).
inline constexpr int kCannotWrite = -3000;
inline constexpr int kOther = -1;
}  // namespace http_error_code

struct HttpResponse {
  int status = 0;                              // 0 when error is set
  std::map<std::string, std::string> headers;  // names lower-cased
  // For downloads: empty on 2xx (the body went to the file); on other statuses the answer's body,
  // up to 64 KiB, so that a 429's JSON or an error page can still be read.
  std::string body;
  // A download's 2xx body is in `body` rather than in the file (see HttpRequest::holdBodyBytes).
  bool bodyHeld = false;
  std::optional<HttpError> error;
  std::optional<std::string> header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// Progress of a download: bytes of this transfer so far and the expected total of this transfer
// (-1 when unknown).
using DownloadProgress = std::function<void(int64_t received, int64_t expected)>;
// Sees the body bytes of a download as they are written to the file, in order: a caller can digest
// the file without reading it back.
using DownloadObserver = std::function<void(const char* data, std::size_t size)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResponse perform(const HttpRequest& request, const CancelFlagPtr& cancel = nullptr) = 0;
  // Streams the body into `destination`. When `appendFrom` > 0 a "Range: bytes=<appendFrom>-" header is
  // sent; a 206 answer is written at that offset of the existing file, a 200 answer replaces it. The
  // body is written for 2xx answers only; other statuses leave the file untouched and are returned as
  // they are. A transfer cut short keeps the bytes that arrived in the file (resumable later), except
  // when the body outgrows maxBodyBytes (kTooLarge) or cannot be written (kCannotWrite). A 206 whose
  // Content-Range does not start at appendFrom fails with kBadRange before anything is written.
  // `observe` is handed every body byte kept, in the file or held (for a 206, only the appended ones).
  virtual HttpResponse download(const HttpRequest& request, const std::string& destination, int64_t appendFrom,
                                const DownloadProgress& progress, const CancelFlagPtr& cancel = nullptr,
                                const DownloadObserver& observe = nullptr) = 0;
};

}  // namespace lumorel
