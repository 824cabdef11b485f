#include "platform/linux/curl_http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/thread_annotations.h"

namespace lumorel {
namespace {

// Bodies of non-2xx download answers are kept for the caller (a 429's JSON, an error page) up to
// this size; the rest is dropped.
constexpr size_t kErrorBodyLimit = size_t{64} * 1024;

void ensureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

int errorCodeFor(CURLcode code) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: return http_error_code::kCancelled;
    case CURLE_OPERATION_TIMEDOUT: return http_error_code::kTimedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return http_error_code::kUnsupportedUrl;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return http_error_code::kCannotConnect;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return http_error_code::kNetworkLost;
    default: return http_error_code::kOther;
  }
}

using SteadyClock = std::chrono::steady_clock;

struct Transfer {
  HttpResponse response;
  CancelFlagPtr cancel;
  CURL* easy = nullptr;
  // A failure decided here (too large, stalled, unwritable, a wrong range) rather than by curl.
  int failCode = 0;
  std::string failText;
  int64_t maxBody = 0;
  // The progress limit: samples of (time, bytes moved) covering at least the last window.
  std::optional<Millis> stallWindow;
  int64_t minBytesPerSecond = 0;
  std::deque<std::pair<SteadyClock::time_point, int64_t>> samples;
  // Download state; fd < 0 means the body is collected in response.body.
  bool isDownload = false;
  std::string destination;
  int64_t appendFrom = 0;
  int fd = -1;
  // Body bytes accepted but not yet written: curl hands them over 16 KiB at a time, and a system
  // call for each would cost more than the copy into this buffer. They wait at most kWriteDelay, so
  // a process killed during a slow transfer leaves nearly all it received for the next attempt.
  std::string unwritten;
  SteadyClock::time_point unwrittenSince;  // when the oldest byte in `unwritten` arrived
  bool bodyStarted = false;
  // A small fresh body stays in response.body until it outgrows `hold` (see holdBodyBytes).
  int64_t hold = 0;
  bool holding = false;
  int64_t base = 0;  // where this answer's bytes start in the file
  int64_t received = 0;
  const DownloadProgress* progress = nullptr;
  const DownloadObserver* observe = nullptr;
};

size_t fail(Transfer* t, int code, std::string text) {
  t->failCode = code;
  t->failText = std::move(text);
  return CURL_WRITEFUNC_ERROR;
}

// "bytes <first>-<last>/<total>" → first.
std::optional<int64_t> rangeFirst(const std::string& contentRange) {
  const std::string prefix = "bytes ";
  if (contentRange.rfind(prefix, 0) != 0) return std::nullopt;
  const size_t dash = contentRange.find('-', prefix.size());
  if (dash == std::string::npos || dash == prefix.size()) return std::nullopt;
  int64_t first = 0;
  for (size_t i = prefix.size(); i < dash; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(contentRange[i]))) return std::nullopt;
    first = first * 10 + (contentRange[i] - '0');
    if (first > (int64_t{1} << 60)) return std::nullopt;
  }
  return first;
}

std::string tooLarge(int64_t limit) {
  return "The answer is larger than the allowed " + std::to_string(limit) + " bytes";
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect or a 100-continue): only the last one's headers count.
    t->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  const std::string name = lower(trim(line.substr(0, colon)));
  const std::string value = trim(line.substr(colon + 1));
  auto [it, inserted] = t->response.headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
  return n;
}

// Opens the destination once the final status is known: appended to at appendFrom for a 206 that
// answers our range, replaced for any other 2xx.
bool openDestination(Transfer* t, long status) {
  const bool append = t->appendFrom > 0 && status == 206;
  t->fd = ::open(t->destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (t->fd < 0) {
    fail(t, http_error_code::kCannotWrite, "Cannot open " + t->destination + ": " + std::strerror(errno));
    return false;
  }
  // Emptied only when it holds something: on ext4 any truncation to zero (even of an empty file, as
  // a destination created beforehand to be locked is) makes the close write the whole file out at
  // once, and removing the archive then waits for that writing and for the disk to discard it.
  struct stat st {};
  if (!append && (::fstat(t->fd, &st) != 0 || (st.st_size > 0 && ::ftruncate(t->fd, 0) != 0))) {
    fail(t, http_error_code::kCannotWrite, "Cannot empty " + t->destination + ": " + std::strerror(errno));
    return false;
  }
  if (append) {
    if (::ftruncate(t->fd, t->appendFrom) != 0 || ::lseek(t->fd, t->appendFrom, SEEK_SET) < 0) {
      fail(t, http_error_code::kCannotWrite, "Cannot seek in " + t->destination + ": " + std::strerror(errno));
      return false;
    }
  }
  return true;
}

constexpr long kDownloadBufferSize = 512L * 1024;
// The idle connections kept for the next request, over all hosts: the transfers to one host are
// at most kTransfersPerHost at once, so no host has more open; room for a few hosts (the update
// service, a file host, the statistics endpoint).
constexpr long kIdleConnections = long{CurlHttpClient::kTransfersPerHost} * 4;
constexpr auto kWriteDelay = std::chrono::milliseconds(100);

bool writeAll(Transfer* t, const char* data, size_t n) {
  size_t written = 0;
  while (written < n) {
    const ssize_t w = ::write(t->fd, data + written, n - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(t, http_error_code::kCannotWrite, "Cannot write " + t->destination + ": " + std::strerror(errno));
      return false;
    }
    written += static_cast<size_t>(w);
  }
  return true;
}

// Writes what waits in `unwritten`; false (with the failure recorded) when the disk refused it.
bool flushUnwritten(Transfer* t) {
  if (t->unwritten.empty() || t->fd < 0) return true;
  const bool written = writeAll(t, t->unwritten.data(), t->unwritten.size());
  t->unwritten.clear();
  return written;
}

// A held body cut short is kept in the file like any other, so that the next attempt resumes it.
// Bytes refused as too many, or from the wrong offset, are not kept anywhere.
void keepHeldBody(Transfer* t) {
  if (!t->holding || t->response.body.empty()) return;
  if (t->failCode == http_error_code::kTooLarge || t->failCode == http_error_code::kBadRange) return;
  t->holding = false;
  if (openDestination(t, 200)) writeAll(t, t->response.body.data(), t->response.body.size());
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->isDownload) {
    if (t->maxBody > 0 && static_cast<int64_t>(t->response.body.size() + n) > t->maxBody)
      return fail(t, http_error_code::kTooLarge, tooLarge(t->maxBody));
    t->response.body.append(data, n);
    return n;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    const size_t room = kErrorBodyLimit > t->response.body.size() ? kErrorBodyLimit - t->response.body.size() : 0;
    t->response.body.append(data, std::min(room, n));
    return n;
  }
  if (!t->bodyStarted) {
    t->bodyStarted = true;
    if (t->appendFrom > 0 && status == 206) {
      // Bytes from elsewhere in the resource would be spliced in at the wrong place.
      const std::optional<int64_t> first = rangeFirst(t->response.header("content-range").value_or(""));
      if (first != t->appendFrom) {
        return fail(t, http_error_code::kBadRange,
                    "The answer's range does not start at byte " + std::to_string(t->appendFrom));
      }
      t->base = t->appendFrom;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (t->maxBody > 0 && announced >= 0 && t->base + static_cast<int64_t>(announced) > t->maxBody)
      return fail(t, http_error_code::kTooLarge, tooLarge(t->maxBody));
    t->holding = t->hold > 0 && t->appendFrom == 0 && (announced < 0 || announced <= t->hold);
    if (!t->holding && !openDestination(t, status)) return CURL_WRITEFUNC_ERROR;
  }
  if (t->maxBody > 0 && t->base + t->received + static_cast<int64_t>(n) > t->maxBody)
    return fail(t, http_error_code::kTooLarge, tooLarge(t->maxBody));
  if (t->holding && static_cast<int64_t>(t->response.body.size() + n) > t->hold) {
    // Too large to hold after all: what came so far goes first into the file.
    t->holding = false;
    if (!openDestination(t, status) || !writeAll(t, t->response.body.data(), t->response.body.size()))
      return CURL_WRITEFUNC_ERROR;
    t->response.body.clear();
  }
  if (t->holding) {
    t->response.body.append(data, n);
  } else {
    const auto now = SteadyClock::now();
    if (t->unwritten.empty()) t->unwrittenSince = now;
    t->unwritten.append(data, n);
    const bool due = t->unwritten.size() >= static_cast<size_t>(kDownloadBufferSize) ||
                     now - t->unwrittenSince >= kWriteDelay;
    if (due && !flushUnwritten(t)) return CURL_WRITEFUNC_ERROR;
  }
  if (t->observe && *t->observe) (*t->observe)(data, n);
  t->received += static_cast<int64_t>(n);
  if (t->progress && *t->progress) {
    curl_off_t expected = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    (*t->progress)(t->received, expected >= 0 ? static_cast<int64_t>(expected) : -1);
  }
  return n;
}

// Samples are kept this far apart at most, so a fast transfer does not pile them up.
constexpr auto kSampleSpacing = std::chrono::milliseconds(100);

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->isCancelled()) return 1;
  const auto now = SteadyClock::now();
  // A body that stopped arriving still reaches the disk in time.
  if (!t->unwritten.empty() && now - t->unwrittenSince >= kWriteDelay && !flushUnwritten(t)) return 1;
  if (!t->stallWindow) return 0;
  const int64_t moved = static_cast<int64_t>(downloaded) + static_cast<int64_t>(uploaded);
  if (t->samples.empty() || now - t->samples.back().first >= kSampleSpacing) t->samples.emplace_back(now, moved);
  const auto windowStart = now - *t->stallWindow;
  while (t->samples.size() >= 2 && t->samples[1].first <= windowStart) t->samples.pop_front();
  if (t->samples.front().first > windowStart) return 0;
  const double seconds = std::chrono::duration<double>(*t->stallWindow).count();
  const int64_t needed = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(t->minBytesPerSecond) * seconds));
  if (moved - t->samples.front().second >= needed) return 0;
  t->failCode = http_error_code::kStalled;
  t->failText = "Fewer than " + std::to_string(needed) + " bytes moved in the last " +
                std::to_string(t->stallWindow->count()) + " ms";
  return 1;
}

}  // namespace

struct CurlHttpClient::Shared {
  CURLSH* share = nullptr;
  Mutex locks[CURL_LOCK_DATA_LAST];
  // The transfers running now and those waiting for a place, by "scheme://host:port" as the
  // request names it.
  struct Host {
    int running = 0;
    int waiting = 0;
    std::condition_variable_any freed;
  };
  Mutex hostsMutex;
  std::map<std::string, Host> hosts LUMOREL_GUARDED_BY(hostsMutex);

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) LUMOREL_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) LUMOREL_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

CurlHttpClient::CurlHttpClient() : shared_(std::make_unique<Shared>()) {
  ensureGlobalInit();
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlHttpClient::~CurlHttpClient() { curl_share_cleanup(shared_->share); }

namespace {

// Each thread keeps one transfer handle between requests: a fresh handle builds its own event loop
// (a socket pair and its flags) and receive buffer for every request, several system calls a file
// when a manifest brings thousands of small ones. A request made from inside a transfer's
// call-backs gets a handle of its own.
class ThreadHandle {
 public:
  ThreadHandle() {
    if (slot_.busy) {
      easy_ = curl_easy_init();
      owned_ = true;
      return;
    }
    if (!slot_.easy) slot_.easy = curl_easy_init();
    easy_ = slot_.easy;
    slot_.busy = easy_ != nullptr;
  }
  ~ThreadHandle() {
    if (!easy_) return;
    if (owned_) {
      curl_easy_cleanup(easy_);
      return;
    }
    // Nothing of this request (options pointing at its buffers, the client's share, which may go
    // with its client) outlives it; a reset alone would leave the handle in the share.
    curl_easy_setopt(easy_, CURLOPT_SHARE, nullptr);
    curl_easy_reset(easy_);
    slot_.busy = false;
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  CURL* get() const { return easy_; }
  bool nested() const { return owned_; }

 private:
  struct Slot {
    CURL* easy = nullptr;
    bool busy = false;
    ~Slot() {
      if (easy) curl_easy_cleanup(easy);
    }
  };
  static thread_local Slot slot_;
  CURL* easy_ = nullptr;
  bool owned_ = false;
};

thread_local ThreadHandle::Slot ThreadHandle::slot_;

// The part of a URL that names its server, lower-cased: "http://127.0.0.1:8080" of
// "http://127.0.0.1:8080/files/a.js". Empty for a text without "://".
std::string hostKeyOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t end = url.find_first_of("/?#", scheme + 3);
  return lower(url.substr(0, end));
}

// One place among the transfers to a host, held for the whole transfer. A server that gives each
// connection a thread of its own serves only as many at once as it has threads, and keeps a thread
// on each idle kept-alive connection until it times out: transfers beyond that wait on connections
// the server has accepted but never reads, for seconds each. Browsers keep to six per host, and
// servers are sized for them; so does this client, whatever the number of threads asking.
class HostPlace {
 public:
  // Waits for a place, or until `cancel` is set (then held() is false).
  HostPlace(CurlHttpClient::Shared& shared, const std::string& url, const CancelFlagPtr& cancel)
      : shared_(shared), host_(hostKeyOf(url)) {
    MutexLock lock(shared_.hostsMutex);
    CurlHttpClient::Shared::Host& host = shared_.hosts[host_];
    while (host.running >= CurlHttpClient::kTransfersPerHost) {
      if (cancel && cancel->isCancelled()) {
        forget(host);
        return;
      }
      // Woken by a transfer to this host that ends; a cancel is seen within the wait's bound.
      ++host.waiting;
      host.freed.wait_for(shared_.hostsMutex, std::chrono::milliseconds(100));
      --host.waiting;
    }
    ++host.running;
    held_ = true;
  }
  ~HostPlace() {
    if (!held_) return;
    MutexLock lock(shared_.hostsMutex);
    CurlHttpClient::Shared::Host& host = shared_.hosts[host_];
    --host.running;
    // One place came free: one waiter takes it (waking them all would cost every ending transfer a
    // wake-up of each thread in line).
    if (host.waiting > 0) {
      host.freed.notify_one();
    } else {
      forget(host);
    }
  }
  HostPlace(const HostPlace&) = delete;
  HostPlace& operator=(const HostPlace&) = delete;
  bool held() const { return held_; }

 private:
  // A host without transfers leaves the map (called with the lock held).
  void forget(const CurlHttpClient::Shared::Host& host) LUMOREL_REQUIRES(shared_.hostsMutex) {
    if (host.running == 0 && host.waiting == 0) shared_.hosts.erase(host_);
  }

  CurlHttpClient::Shared& shared_;
  std::string host_;
  bool held_ = false;
};

// The options every transfer takes, with `t` receiving the answer and `errorText` curl's message.
void setTransferOptions(CURL* easy, CURLSH* share, const HttpRequest& request, Transfer& t, char* errorText) {
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  // The idle connections kept for the next request: with curl's default of 5, below the transfers a
  // manifest runs at once, each one finished closed another's idle connection, and nearly every file
  // paid for a new connection (and, over https, a new handshake).
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kIdleConnections);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, request.timeout.count())));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  // Answers are taken as sent: no decoding of the body, no cookies, no cache.
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // A bundle arrives in curl's largest pieces: each piece costs a receive and a write to disk.
  if (t.isDownload) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
}

// The request's header lines (the caller frees them once the transfer ended).
curl_slist* headerLines(const HttpRequest& request) {
  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (lower(name) == "content-type") hasContentType = true;
    std::string line = name;
    line += ": ";
    line += value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl would otherwise label every POST as a form; the caller's body is sent as it is.
  if (!hasContentType && !request.body.empty()) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  return headers;
}

HttpResponse run(CurlHttpClient::Shared& shared, const HttpRequest& request, Transfer& t) {
  const ThreadHandle handle;
  CURL* easy = handle.get();
  if (!easy) {
    t.response.error = HttpError{"HttpClient", http_error_code::kOther, "Cannot create a transfer"};
    return t.response;
  }
  // A request made from inside another's call-backs (its own handle) takes no place: the transfer
  // around it holds one and cannot end before it does.
  std::optional<HostPlace> place;
  if (!handle.nested()) {
    place.emplace(shared, request.url, t.cancel);
    if (!place->held()) {
      t.response.error = HttpError{"HttpClient", http_error_code::kCancelled, "cancelled"};
      return t.response;
    }
  }
  t.easy = easy;
  t.maxBody = request.maxBodyBytes;
  t.stallWindow = request.stallTimeout;
  t.minBytesPerSecond = request.minBytesPerSecond;
  if (t.stallWindow) t.samples.emplace_back(SteadyClock::now(), 0);
  char errorText[CURL_ERROR_SIZE] = {0};
  setTransferOptions(easy, shared.share, request, t, errorText);
  curl_slist* headers = headerLines(request);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) keepHeldBody(&t);
  // Whatever was accepted reaches the file, also from a transfer cut short: a retry resumes after it.
  const bool flushed = flushUnwritten(&t);
  if (t.fd >= 0) ::close(t.fd);

  if (code != CURLE_OK || !flushed) {
    HttpResponse failed;
    if (t.failCode != 0) {
      failed.error = HttpError{"HttpClient", t.failCode, t.failText};
    } else {
      std::string text = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
      failed.error = HttpError{"HttpClient", errorCodeFor(code), text};
    }
    return failed;
  }
  t.response.status = static_cast<int>(status);
  t.response.bodyHeld = t.holding;
  return t.response;
}

}  // namespace

HttpResponse CurlHttpClient::perform(const HttpRequest& request, const CancelFlagPtr& cancel) {
  Transfer t;
  t.cancel = cancel;
  if (cancel && cancel->isCancelled()) {
    t.response.error = HttpError{"HttpClient", http_error_code::kCancelled, "cancelled"};
    return t.response;
  }
  return run(*shared_, request, t);
}

HttpResponse CurlHttpClient::download(const HttpRequest& request, const std::string& destination, int64_t appendFrom,
                                      const DownloadProgress& progress, const CancelFlagPtr& cancel,
                                      const DownloadObserver& observe) {
  Transfer t;
  t.cancel = cancel;
  t.isDownload = true;
  t.destination = destination;
  t.appendFrom = appendFrom;
  t.hold = request.holdBodyBytes;
  t.progress = &progress;
  t.observe = &observe;
  if (cancel && cancel->isCancelled()) {
    t.response.error = HttpError{"HttpClient", http_error_code::kCancelled, "cancelled"};
    return t.response;
  }
  HttpRequest sent = request;
  if (appendFrom > 0) sent.headers["Range"] = "bytes=" + std::to_string(appendFrom) + "-";
  HttpResponse r = run(*shared_, sent, t);
  // A 2xx answer with an empty body still means "the file is this (empty) content".
  if (!r.error && r.status >= 200 && r.status < 300 && !t.bodyStarted && request.holdBodyBytes > 0 &&
      appendFrom == 0) {
    r.bodyHeld = true;
  } else if (!r.error && r.status >= 200 && r.status < 300 && !t.bodyStarted) {
    Transfer empty = t;
    empty.fd = -1;
    if (openDestination(&empty, r.status)) {
      ::close(empty.fd);
    } else {
      r.error = HttpError{"HttpClient", empty.failCode, empty.failText};
    }
  }
  return r;
}

}  // namespace lumorel
