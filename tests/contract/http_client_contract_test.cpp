// One suite for both HttpClient implementations: the libcurl client against a cpp-httplib server on
// 127.0.0.1 in this process, and the scripted fake given the same answers. Whatever the engine's unit
// tests learn from the fake must hold for the real client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "platform/linux/curl_http_client.h"
#include "support/closed_port.h"
#include "support/scripted_http_client.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

// Each test gives canned answers to a harness, sends requests through that harness's client, then
// checks the response, the file on disk and the requests the harness recorded. The parameterised
// suite picks the real or the scripted harness by name and holds both to the same expectations.
// The later fixture uses the real harness directly, because its tests depend on sockets, threads
// and elapsed time. In the real harness the server's threads and the test's thread meet in a few
// maps under one mutex. An answer must be in place before its request goes out: an unknown path
// gets a 404.
struct Canned {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  // When set, a request with a Range header gets a 206 with the tail, or a 416. When clear, the
  // status and the whole body go out whatever the request asked for.
  bool honourRange = false;
  // Number of body bytes sent before the connection is dropped, with the full length still
  // announced. Without a value the body is sent whole.
  std::optional<size_t> cutAfter;
};

Canned canned(int status, std::map<std::string, std::string> headers, std::string body, bool honourRange = false,
              std::optional<size_t> cutAfter = std::nullopt) {
  return Canned{status, std::move(headers), std::move(body), honourRange, cutAfter};
}

// httplib of this vintage has no readiness wait of its own.
template <class S>
void waitRunning(S& server) {
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A request as the harness received it, in one form for both harnesses. The map keeps one value
// per name, so the last of a repeated header wins.
struct Seen {
  std::string method;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a signed
// char holds for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// All that the shared tests know of an implementation. A test names resources by path alone and
// lets url() turn the path into whatever address the client needs. The client belongs to the
// harness and must not be used after it is gone.
class Harness {
 public:
  virtual ~Harness() = default;
  virtual HttpClient& client() = 0;
  virtual std::string url(const std::string& path) = 0;
  virtual void serve(const std::string& path, Canned canned) = 0;
  virtual std::vector<Seen> seen(const std::string& path) = 0;
  // A URL nothing answers at.
  virtual std::string deadUrl() = 0;
};

// The real client against a real server. Ranges are answered by hand so that a test can also make
// the server ignore them (as some CDNs do) and answer 200 with the whole file.
class RealHarness : public Harness {
 public:
  // Handlers are registered and the port is bound before the server thread starts, so port_ needs
  // no lock. Waiting for the server to run means that no test sends a request, and no destructor
  // calls stop(), too early.
  RealHarness() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // An idle kept-alive connection is given up after one second, so a server thread does not
    // linger on it for long.
    server_.set_keep_alive_timeout(1);
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    waitRunning(server_);
  }
  // stop() makes listen_after_bind() return, which lets the join finish. The join must come before
  // the members are destroyed: the handlers use the maps and the mutex, and destroying a thread
  // that is still joinable ends the process.
  ~RealHarness() override {
    server_.stop();
    thread_.join();
  }
  HttpClient& client() override { return client_; }
  std::string url(const std::string& path) override { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // A second answer for the same path replaces the first.
  void serve(const std::string& path, Canned canned) override {
    std::lock_guard lock(mutex_);
    canned_[path] = std::move(canned);
  }
  // Returns a copy, so the caller can read it while the server goes on recording. A path that was
  // never requested gives an empty list.
  std::vector<Seen> seen(const std::string& path) override {
    std::lock_guard lock(mutex_);
    return seen_[path];
  }
  std::string deadUrl() override { return "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/nothing"; }
  // A handler of its own for one path, taking precedence over canned answers.
  void route(const std::string& path, httplib::Server::Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
  }
  // One entry per request on any path, in the order the handler recorded them. The same client
  // port appearing twice means that a connection was reused.
  std::vector<int> remotePorts() {
    std::lock_guard lock(mutex_);
    return remotePorts_;
  }

 private:
  // Runs on the server's threads. It records the request and picks the answer under the lock, then
  // builds the response without it.
  void handle(const httplib::Request& req, httplib::Response& res) {
    // The library would slice every answer to the request's Range on its own; ranges are answered
    // by hand here so a test can also play a server that ignores them.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Both are copied under the lock and used after it is released. A route that sleeps or blocks
    // therefore does not hold up other requests or seen(), and a later serve() cannot change an
    // answer already being built.
    Canned canned;
    httplib::Server::Handler route;
    {
      std::lock_guard lock(mutex_);
      Seen s{req.method, {}, req.body};
      for (const auto& [k, v] : req.headers) s.headers[lower(k)] = v;
      // Recorded before the lookup, so a request that ends in a 404 is counted too.
      seen_[req.path].push_back(s);
      remotePorts_.push_back(req.remote_port);
      if (auto r = routes_.find(req.path); r != routes_.end()) route = r->second;
      auto it = canned_.find(req.path);
      if (!route && it == canned_.end()) {
        res.status = 404;
        return;
      }
      if (!route) canned = it->second;
    }
    if (route) {
      route(req, res);
      return;
    }
    std::string body = canned.body;
    res.status = canned.status;
    for (const auto& [k, v] : canned.headers) res.set_header(k, v);
    if (canned.honourRange && req.has_header("Range")) {
      const std::string range = req.get_header_value("Range");
      // Skips the six characters of "bytes=". For "bytes=10-" that leaves "10-", and stoul stops
      // at the dash with 10. An end offset would be ignored.
      const size_t start = std::stoul(range.substr(6));
      // A start equal to the size is already past the end: 20 of 20 bytes is a 416. This also
      // catches every range on an empty body, where size() - 1 below would wrap around.
      if (start >= body.size()) {
        res.status = 416;
        return;
      }
      res.status = 206;
      // Built from the full size, so it has to come before the body is shortened. Offset 10 of 20
      // bytes gives "bytes 10-19/20".
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) +
                                          "/" + std::to_string(body.size()));
      body = body.substr(start);
    }
    if (canned.cutAfter) {
      const size_t cut = *canned.cutAfter;
      // The full size is announced but only the first cut bytes are written. With 100000 and
      // 40000, the first call writes 40000 bytes and the next, at offset 40000, returns false. The
      // cut must not exceed the body's size, as the write is not clamped to it. After a range it
      // counts from the start of the remaining tail.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;  // drop the connection mid-body
                                 sink.write(body.data() + offset, cut - offset);
                                 return true;
                               });
      return;
    }
    if (body.empty()) {  // a provider of no bytes would leave the answer without its end
      res.set_content("", "application/octet-stream");
      return;
    }
    // Written through a provider so the library never re-applies the request's Range itself.
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(body.data() + offset, std::min(length, body.size() - offset));
                               return true;
                             });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  CurlHttpClient client_;
  // Guards the two answer maps, the recorded requests and the port list, which the test's thread
  // and the server's threads both use.
  std::mutex mutex_;
  std::map<std::string, Canned> canned_;
  std::map<std::string, httplib::Server::Handler> routes_;
  std::map<std::string, std::vector<Seen>> seen_;
  std::vector<int> remotePorts_;
};

// Translates each canned answer into a scripted response, and the scripted client's recorded
// requests back into the common form, so the shared assertions need not know which client ran.
class FakeHarness : public Harness {
 public:
  HttpClient& client() override { return client_; }
  std::string url(const std::string& path) override { return "http://scripted.test" + path; }
  void serve(const std::string& path, Canned canned) override {
    test::ScriptedResponse r;
    r.status = canned.status;
    r.headers = canned.headers;
    r.body = canned.body;
    r.honourRange = canned.honourRange;
    r.cutAfter = canned.cutAfter;
    // The scripted client is keyed by the full URL, so url() must build the same string here, in
    // seen() and in the test's request.
    client_.respond(url(path), r);
  }
  std::vector<Seen> seen(const std::string& path) override {
    std::vector<Seen> out;
    for (const auto& r : client_.requestsTo(url(path))) {
      Seen s{r.method, {}, r.body};
      for (const auto& [k, v] : r.headers) s.headers[lower(k)] = v;
      out.push_back(s);
    }
    return out;
  }
  // No test scripts an answer for this URL, and the fake is expected to report that as a failed
  // connection.
  std::string deadUrl() override { return "http://nobody.test/nothing"; }

 private:
  test::ScriptedHttpClient client_;
};

// GoogleTest builds a new fixture for each test and parameter, so the recorded requests start
// empty and a test can expect exactly one.
class HttpClientContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "curl") harness_ = std::make_unique<RealHarness>();
    else harness_ = std::make_unique<FakeHarness>();
    // The process id keeps test processes running side by side apart, and the object's address
    // tells fixtures within one process apart.
    dir_ = fs::temp_directory_path() / ("http-contract-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file reads as an empty string, so a test that cares about the difference has to ask
  // fs::exists as well.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
  // the bytes are in the file before the client opens it.
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

  std::unique_ptr<Harness> harness_;
  fs::path dir_;
};

TEST_P(HttpClientContract, PostSendsMethodHeadersAndBodyAsGivenAndReturnsTheAnswer) {
  harness_->serve("/updates", canned(200, {{"X-Answer", "yes"}, {"Content-Type", "application/json"}}, R"({"version":"1.0.0"})"));
  HttpRequest req;
  req.method = "POST";
  req.url = harness_->url("/updates");
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Lumorel/1.0 (app) linux/6"}};
  req.body = R"({"platform":"ios"})";
  HttpResponse res = harness_->client().perform(req);

  // The message is evaluated only when the assertion fails, so error is dereferenced only when it
  // is set.
  ASSERT_FALSE(res.error) << res.error->description;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"version":"1.0.0"})");
  EXPECT_EQ(res.header("x-answer"), "yes");  // names arrive lower-cased
  auto seen = harness_->seen("/updates");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"platform":"ios"})");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], "Lumorel/1.0 (app) linux/6");
}

// A 429 must come back with no error and with its headers and body intact. Callers can then tell a
// server that answered from one that could not be reached by looking at error alone.
TEST_P(HttpClientContract, ErrorStatusesAreAnswersNotTransportErrors) {
  harness_->serve("/busy", canned(429, {{"Retry-After", "120"}}, R"({"error":"too_many_requests"})"));
  HttpRequest req;
  req.url = harness_->url("/busy");
  HttpResponse res = harness_->client().perform(req);
  ASSERT_FALSE(res.error);
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.header("retry-after"), "120");
  EXPECT_EQ(res.body, R"({"error":"too_many_requests"})");
}

TEST_P(HttpClientContract, NoServerIsCannotConnect) {
  HttpRequest req;
  req.url = harness_->deadUrl();
  HttpResponse res = harness_->client().perform(req);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, http_error_code::kCannotConnect);
  // Zero stands for no HTTP answer at all.
  EXPECT_EQ(res.status, 0);
}

TEST_P(HttpClientContract, AlreadyCancelledRequestIsCancelled) {
  // An answer is in place on purpose: a client that overlooked the flag would return a 200 and
  // fail the test.
  harness_->serve("/a", canned(200, {}, "x"));
  auto cancel = std::make_shared<CancelFlag>();
  cancel->cancel();
  HttpRequest req;
  req.url = harness_->url("/a");
  HttpResponse res = harness_->client().perform(req, cancel);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, http_error_code::kCancelled);
}

// The download rules the engine's resumption depends on, as a table.
struct DownloadCase {
  const char* name;
  std::string existing;  // file content before the download
  // Offset to resume from. With 0 the client is expected to send no Range header.
  int64_t appendFrom;
  bool serverHonoursRange;
  // What the server is told to answer before its range handling, which can turn a 200 into a 206
  // or a 416. That is why the expected status is a separate field.
  int answerStatus;
  int expectStatus;
  std::string expectFile;
  std::optional<std::string> expectRange;
};

TEST_P(HttpClientContract, DownloadsFollowRangeAppendAndReplaceRules) {
  const std::string content = "0123456789abcdefghij";
  // In the resume case the file holds 14 bytes and the offset is 10. The four X bytes must go and
  // bytes 10 to 19 take their place, giving the 20 bytes of the content. Appending at the old end
  // of the file would leave 24.
  const std::vector<DownloadCase> cases = {
      {"fresh download replaces stale bytes", "stale-stale-stale-stale-stale", 0, true, 200, 200, content, std::nullopt},
      {"fresh download fills an empty file made beforehand", "", 0, true, 200, 200, content, std::nullopt},
      {"resume appends the 206 at the offset", "0123456789XXXX", 10, true, 200, 206, content, "bytes=10-"},
      {"server ignoring the range replaces the file", "0123456789", 10, false, 200, 200, content, "bytes=10-"},
      {"error status leaves the file untouched", "01234", 5, false, 404, 404, "01234", "bytes=5-"},
      {"range past the end is 416 and leaves the file", content, 20, true, 200, 416, content, "bytes=20-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the vector gives each case its own path, so requests recorded for
    // earlier cases do not count. The loop must iterate by reference for this subtraction to work.
    const std::string path = "/bundle-" + std::to_string(&c - cases.data()) + ".zip";
    harness_->serve(path, canned(c.answerStatus, {}, c.answerStatus == 200 ? content : "not here", c.serverHonoursRange));
    const fs::path dest = dir_ / "partial.tmp";
    write(dest, c.existing);
    int64_t lastReceived = -1;
    std::string observed;
    HttpRequest req;
    req.url = harness_->url(path);
    HttpResponse res = harness_->client().download(
        req, dest.string(), c.appendFrom, [&](int64_t received, int64_t) { lastReceived = received; }, nullptr,
        [&](const char* data, std::size_t size) { observed.append(data, size); });
    ASSERT_FALSE(res.error) << res.error->description;
    EXPECT_EQ(res.status, c.expectStatus);
    EXPECT_EQ(read(dest), c.expectFile);
    auto seen = harness_->seen(path);
    ASSERT_EQ(seen.size(), 1u);
    if (c.expectRange) {
      EXPECT_EQ(seen[0].headers["range"], *c.expectRange);
    } else {
      EXPECT_EQ(seen[0].headers.count("range"), 0u);
    }
    // The observer sees exactly the bytes this transfer wrote: all of a 200, the tail of a 206.
    if (c.expectStatus == 200) {
      EXPECT_EQ(lastReceived, static_cast<int64_t>(content.size()));
      EXPECT_EQ(observed, content);
    } else if (c.expectStatus == 206) {
      // Progress counts this transfer's bytes only: 20 less the 10 already on disk.
      EXPECT_EQ(lastReceived, 10);
      EXPECT_EQ(observed, content.substr(10));
    } else {
      // The text of an error answer is not part of the file, so the observer must not receive it.
      EXPECT_EQ(observed, "");
    }
  }
}

// The server announces 100000 bytes and drops the connection after 40000. The download must report
// an error, yet file and observer must agree on the 40000 bytes that did arrive.
TEST_P(HttpClientContract, CutDownloadIsNetworkLostAndKeepsWhatArrived) {
  const std::string content(100000, 'z');
  harness_->serve("/cut.zip", canned(200, {}, content, false, 40000));
  const fs::path dest = dir_ / "cut.tmp";
  HttpRequest req;
  req.url = harness_->url("/cut.zip");
  std::string observed;
  HttpResponse res = harness_->client().download(req, dest.string(), 0, nullptr, nullptr,
                                                 [&](const char* data, std::size_t size) { observed.append(data, size); });
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, http_error_code::kNetworkLost);
  // What arrived stays on disk so a later ranged request can resume from it.
  EXPECT_EQ(read(dest), std::string(40000, 'z'));
  EXPECT_EQ(observed, read(dest));
}

// Small files are taken in memory; what must survive for a later resume still reaches the disk.
TEST_P(HttpClientContract, AHeldBodyStaysInMemoryUnlessItOutgrowsTheBoundIsResumedOrIsCut) {
  const std::string content = "0123456789abcdefghij";
  struct HoldCase {
    const char* name;
    std::string body;
    size_t cutAt;  // 0: the whole body is sent
    // Passed on as holdBodyBytes, the largest body that may stay in memory.
    int64_t hold;
    std::optional<std::string> existing;  // a partial file to resume from
    bool expectHeld;
    std::optional<std::string> expectFile;  // nullopt: no file at all
  };
  // The bound is inclusive: the 20-byte body is held at 20 and goes to the file at 19. The resumed
  // and the cut body are both well within their bounds (1 << 20 is 1048576, against 100000), so
  // size is not what sends them to the file.
  const std::vector<HoldCase> cases = {
      {"a body within the bound is held", content, 0, 20, std::nullopt, true, std::nullopt},
      {"an empty body is held", "", 0, 20, std::nullopt, true, std::nullopt},
      {"a body beyond the bound goes to the file", content, 0, 19, std::nullopt, false, content},
      {"a resumed body goes to the file", content, 0, 1000, std::string("0123456789"), false, content},
      {"a cut body is kept in the file", std::string(100000, 'z'), 40000, 1 << 20, std::nullopt, false,
       std::string(40000, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/held-" + std::to_string(&c - cases.data());
    harness_->serve(path, canned(200, {}, c.body, true, c.cutAt > 0 ? std::optional(c.cutAt) : std::nullopt));
    // Each case has its own file, because a file left by an earlier case would break the check
    // that none was created.
    const fs::path dest = dir_ / ("held-" + std::to_string(&c - cases.data()) + ".tmp");
    if (c.existing) write(dest, *c.existing);
    std::string observed;
    HttpRequest req;
    req.url = harness_->url(path);
    req.holdBodyBytes = c.hold;
    // Resumes at the end of the partial file: ten bytes on disk ask for the rest from offset 10.
    // Without a partial file this is a fresh download.
    const int64_t from = c.existing ? static_cast<int64_t>(c.existing->size()) : 0;
    HttpResponse res = harness_->client().download(req, dest.string(), from, nullptr, nullptr,
                                                   [&](const char* data, std::size_t size) { observed.append(data, size); });
    if (c.cutAt > 0) {
      ASSERT_TRUE(res.error);
      EXPECT_EQ(res.error->code, http_error_code::kNetworkLost);
    } else {
      ASSERT_FALSE(res.error) << res.error->description;
      EXPECT_EQ(res.bodyHeld, c.expectHeld);
      // The body is in one place only: res.body stays empty when the bytes went to the file.
      EXPECT_EQ(res.body, c.expectHeld ? c.body : "");
    }
    if (c.expectFile) {
      EXPECT_EQ(read(dest), *c.expectFile);
    } else {
      EXPECT_FALSE(fs::exists(dest));
    }
    // The observer sees this transfer's bytes wherever they were kept.
    EXPECT_EQ(observed, c.cutAt > 0 ? c.body.substr(0, c.cutAt) : c.body.substr(static_cast<size_t>(from)));
  }
}

// The same string selects the harness in SetUp and ends the test's name, so it must be unique and
// made of characters GoogleTest allows in names.
INSTANTIATE_TEST_SUITE_P(Both, HttpClientContract, ::testing::Values("curl", "scripted"),
                         [](const auto& info) { return info.param; });

// Behaviour only the real client can show: deadlines, cancellation in flight, connection reuse and
// the protocol and certificate rules.
class CurlHttpClientTest : public ::testing::Test {
 protected:
  RealHarness harness_;
};

// The server sleeps 1500 ms and the client may wait 200 ms. The limit of 1200 ms lies below the
// sleep, so the test passes only if the client gave up without waiting for the answer.
TEST_F(CurlHttpClientTest, DeadlineEndsASlowExchangeWithTimedOut) {
  harness_.route("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  HttpRequest req;
  req.url = harness_.url("/slow");
  req.timeout = Millis(200);
  const auto start = std::chrono::steady_clock::now();
  HttpResponse res = harness_.client().perform(req);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, http_error_code::kTimedOut);
  EXPECT_LT(elapsed, std::chrono::milliseconds(1200));
}

TEST_F(CurlHttpClientTest, CancelFlagStopsARunningDownload) {
  // An endless body: only cancellation can end this transfer.
  harness_.route("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      std::string chunk(16384, 'e');
      sink.write(chunk.data(), chunk.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    });
  });
  auto cancel = std::make_shared<CancelFlag>();
  HttpRequest req;
  req.url = harness_.url("/endless");
  // A backstop: if cancelling had no effect, the test would end with a different error after ten
  // seconds instead of hanging.
  req.timeout = Millis(10000);
  const auto dest = fs::temp_directory_path() / ("endless-" + std::to_string(::getpid()));
  HttpResponse res = harness_.client().download(req, dest.string(), 0, [&](int64_t received, int64_t expected) {
    EXPECT_EQ(expected, -1);  // chunked: no length announced
    // Cancels from inside the transfer's own progress callback. Six chunks of 16384 bytes make
    // 98304, so the flag is set during the seventh.
    if (received > 100000) cancel->cancel();
  }, cancel);
  fs::remove(dest);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->code, http_error_code::kCancelled);
}

TEST_F(CurlHttpClientTest, TheProgressLimitEndsAQuietOrTricklingPeerButNotASteadyOne) {
  // Five bytes a second, for at most 4 s: far below 1 kB/s, yet never quiet for long.
  harness_.route("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // One byte per call brings the offset to 20 after about four seconds. done() then ends the
      // chunked body properly, which lets the patient case complete.
      if (offset >= 20) {
        sink.done();
        return true;
      }
      return sink.write("t", 1);
    });
  });
  harness_.route("/quiet", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      // The first call sends five bytes. The second stays silent for three seconds and then drops
      // the connection.
      if (offset > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return false;
      }
      return sink.write("first", 5);
    });
  });
  struct Case {
    const char* path;
    int64_t minBytesPerSecond;
    int code;  // 0: completes
  };
  // The trickle runs twice, with and without a minimum rate, so the rate alone decides between
  // stalled and complete. The quiet peer has no minimum rate, so there silence alone must end the
  // transfer.
  for (const Case& c : {Case{"/trickle", 1024, http_error_code::kStalled}, Case{"/quiet", 0, http_error_code::kStalled},
                        Case{"/trickle", 0, 0}}) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.minBytesPerSecond));
    HttpRequest req;
    req.url = harness_.url(c.path);
    req.timeout = Millis(10000);
    // The trickle's gaps of 200 ms stay well inside this window, while the quiet peer's three
    // seconds overrun it.
    req.stallTimeout = Millis(1000);
    req.minBytesPerSecond = c.minBytesPerSecond;
    const auto start = std::chrono::steady_clock::now();
    HttpResponse res = harness_.client().perform(req);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (c.code == 0) {
      EXPECT_FALSE(res.error) << res.error->description;
      EXPECT_EQ(res.body, std::string(20, 't'));
    } else {
      ASSERT_TRUE(res.error);
      EXPECT_EQ(res.error->code, c.code);
      // Below both the three seconds of silence and the four seconds of trickle, so the client
      // must have ended the exchange itself.
      EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    }
  }
}

TEST_F(CurlHttpClientTest, ABodyBeyondItsBoundOrFromTheWrongOffsetIsNotKept) {
  harness_.route("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      std::string chunk(16384, 'e');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  harness_.route("/announced", [](const httplib::Request&, httplib::Response& res) {
    // This answer carries a Content-Length of 5000, so the excess over 4096 is known before any of
    // the body is read.
    res.set_content(std::string(5000, 'a'), "application/octet-stream");
  });
  // Asked for the bytes from 100 on, it sends the resource from its start.
  harness_.route("/misplaced", [](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-99/100");
    res.set_content(std::string(100, 'm'), "application/octet-stream");
  });
  const auto dest = fs::temp_directory_path() / ("bounded-" + std::to_string(::getpid()));
  struct Case {
    const char* path;
    int64_t appendFrom;
    int code;
  };
  for (const Case& c : {Case{"/endless", 0, http_error_code::kTooLarge}, Case{"/announced", 0, http_error_code::kTooLarge},
                        Case{"/misplaced", 100, http_error_code::kBadRange}}) {
    SCOPED_TRACE(c.path);
    {
      // Every case starts from the same 100 bytes, which makes offset 100 the exact end of the
      // file for the misplaced range.
      std::ofstream(dest, std::ios::binary) << std::string(100, 'k');
    }
    HttpRequest req;
    req.url = harness_.url(c.path);
    req.timeout = Millis(10000);
    req.maxBodyBytes = 4096;
    HttpResponse res = harness_.client().download(req, dest.string(), c.appendFrom, nullptr);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, c.code);
    // Never more than the bound on disk; an announced excess or a misplaced range writes nothing.
    EXPECT_LE(fs::file_size(dest), 4096u);
    // The endless body announces no length. Its excess shows only after bytes have arrived and
    // replaced the old content, so only the size bound applies to it.
    if (std::string(c.path) != "/endless") {
      std::ifstream in(dest, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(100, 'k'));
    }
  }
  fs::remove(dest);
}

TEST_F(CurlHttpClientTest, SequentialRequestsReuseOneConnectionAcrossThreads) {
  harness_.serve("/ping", canned(200, {}, "pong"));
  HttpRequest req;
  req.url = harness_.url("/ping");
  ASSERT_EQ(harness_.client().perform(req).status, 200);
  // The second request comes from another thread and must still use the first one's connection, so
  // idle connections cannot belong to a single thread.
  std::thread([&] { ASSERT_EQ(harness_.client().perform(req).status, 200); }).join();
  ASSERT_EQ(harness_.client().perform(req).status, 200);
  auto ports = harness_.remotePorts();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

// A manifest runs several transfers at once, round after round: each keeps its connection for the
// next round instead of closing another transfer's idle one (curl keeps five by default).
TEST_F(CurlHttpClientTest, ConcurrentTransfersKeepTheirConnectionsForTheNextRound) {
  harness_.serve("/file", canned(200, {}, std::string(4096, 'f')));
  constexpr int kTransfers = 6;
  constexpr int kRounds = 4;  // the test server closes a connection after its fifth request
  std::barrier round(kTransfers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTransfers; ++t) {
    threads.emplace_back([&] {
      HttpRequest req;
      req.url = harness_.url("/file");
      for (int r = 0; r < kRounds; ++r) {
        // All six threads start each round together, so their transfers overlap and the client has
        // to keep several connections open at once.
        round.arrive_and_wait();
        EXPECT_EQ(harness_.client().perform(req).status, 200);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<int> ports = harness_.remotePorts();
  ASSERT_EQ(ports.size(), static_cast<size_t>(kTransfers * kRounds));
  // 24 requests may use at most six ports. Fewer is fine: a transfer that finishes early can leave
  // its connection to another in the same round.
  EXPECT_LE(std::set<int>(ports.begin(), ports.end()).size(), static_cast<size_t>(kTransfers));
}

// However many threads ask, one host gets at most six transfers at once (a server with a thread per
// connection would leave the others unread); they wait their turn, and another host is not held up.
TEST_F(CurlHttpClientTest, TransfersToOneHostAreAtMostSixAtOnceAndAnotherHostIsNotHeldUp) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int mostInside = 0;
  bool release = false;
  // Each request stays inside the handler until release is set, so the peak count shows how many
  // the client let through together. The handler refers to the test's locals, which is why the
  // requests must be released and the threads joined before the test returns.
  harness_.route("/hold", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    mostInside = std::max(mostInside, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    --inside;
    res.set_content("held", "text/plain");
  });
  RealHarness other;
  other.serve("/ping", canned(200, {}, "pong"));
  // Two more than the limit, so a client without one could push the peak above it.
  constexpr int kAsking = CurlHttpClient::kTransfersPerHost + 2;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAsking; ++t) {
    threads.emplace_back([&] {
      HttpRequest req;
      req.url = harness_.url("/hold");
      answered += harness_.client().perform(req).status == 200;
    });
  }
  {
    std::unique_lock lock(mutex);
    // An EXPECT rather than an ASSERT: returning here would skip the release and destroy threads
    // that are still joinable.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return inside >= CurlHttpClient::kTransfersPerHost; }));
  }
  HttpRequest ping;
  ping.url = other.url("/ping");
  EXPECT_EQ(harness_.client().perform(ping).status, 200);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(mostInside, CurlHttpClient::kTransfersPerHost);
    release = true;
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kAsking);
  // Checked again after the release, since the waiting requests entered as the first ones left and
  // must not have raised the peak.
  EXPECT_EQ(mostInside, CurlHttpClient::kTransfersPerHost);
}

TEST_F(CurlHttpClientTest, OnlyHttpAndHttpsAreFetchedEvenAfterARedirect) {
  harness_.route("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  harness_.serve("/target", canned(200, {}, "landed"));
  harness_.route("/to-http", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(harness_.url("/target"));
  });

  HttpRequest req;
  req.url = "file:///etc/passwd";
  HttpResponse direct = harness_.client().perform(req);
  ASSERT_TRUE(direct.error);
  EXPECT_EQ(direct.error->code, http_error_code::kUnsupportedUrl);
  EXPECT_TRUE(direct.body.empty());

  req.url = harness_.url("/to-file");
  HttpResponse redirected = harness_.client().perform(req);
  ASSERT_TRUE(redirected.error);
  EXPECT_EQ(redirected.error->code, http_error_code::kUnsupportedUrl);
  // "root:" normally begins the password file, so its absence shows that the redirect delivered
  // none of that content.
  EXPECT_EQ(redirected.body.find("root:"), std::string::npos);

  // The counterpart to the refusal above: a redirect to http is followed, so it was the scheme and
  // not the redirect that was turned down.
  req.url = harness_.url("/to-http");
  HttpResponse followed = harness_.client().perform(req);
  ASSERT_FALSE(followed.error);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "landed");
}

TEST_F(CurlHttpClientTest, SelfSignedCertificateIsRefused) {
  const fs::path dir = fs::temp_directory_path() / ("tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Makes a throwaway certificate for the server's own address, which needs the openssl tool on
  // the path. -nodes leaves the key unencrypted, so the server can load it without a passphrase.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                          (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                          "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer tls((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  tls.Get("/secret", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread t([&] { tls.listen_after_bind(); });
  waitRunning(tls);

  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/secret";
  HttpResponse res = harness_.client().perform(req);
  // The server is stopped and joined before the assertions, because a failing ASSERT returns at
  // once and would destroy a running thread.
  tls.stop();
  t.join();
  fs::remove_all(dir);
  ASSERT_TRUE(res.error);
  EXPECT_NE(res.body, "ok");
  // The exchange ends before any HTTP answer, so there is no status even though the server was
  // listening.
  EXPECT_EQ(res.status, 0);
}

}  // namespace
}  // namespace lumorel
