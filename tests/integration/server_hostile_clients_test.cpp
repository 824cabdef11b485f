// lumorel-server facing peers that hold connections without finishing a request, and bodies far
// larger than any device sends: devices must still be answered promptly and nothing oversized stored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"

namespace lumorel {
namespace {

using Clock = std::chrono::steady_clock;
using test::TestServerProcess;

// A raw loopback connection that sends exactly what the test says and nothing more.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True when the server has closed the connection (end of stream or reset) before the deadline.
  // Whatever the server sent before closing is collected in `received`.
  bool closedByServerBefore(Clock::time_point deadline, std::string* received = nullptr) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd poller{fd_, POLLIN, 0};
      if (::poll(&poller, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      if (received) received->append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct ServerHostileClients : ::testing::Test {
  TempDir dir{"lumorel-server-hostile"};
  std::filesystem::path releases = dir / "releases";
  std::string database = (dir / "server.sqlite").string();
  std::unique_ptr<TestServerProcess> server;
  int port = 0;

  void SetUp() override {
    test::writeServerFile(
        releases / "production" / "release.json",
        R"({"format": 1, "version": "1.4.0", "checksum": "c14", "archive": {"path": "bundle.zip"}})");
    test::writeServerFile(releases / "production" / "bundle.zip", "0123456789");
    server = std::make_unique<TestServerProcess>(releases.string(), database);
    port = std::stoi(server->baseUrl().substr(server->baseUrl().rfind(':') + 1));
  }

  std::unique_ptr<httplib::Client> deviceClient(int timeoutSeconds) const {
    auto client = std::make_unique<httplib::Client>(server->baseUrl());
    client->set_connection_timeout(timeoutSeconds, 0);
    client->set_read_timeout(timeoutSeconds, 0);
    client->set_write_timeout(timeoutSeconds, 0);
    return client;
  }

  static std::string updateCheck(const std::string& deviceId) {
    return Json{{"platform", "android"}, {"device_id", deviceId},     {"app_id", "com.example.app"},
                {"custom_id", ""},       {"version_name", "builtin"}, {"defaultChannel", ""}}
        .dump();
  }
};

TEST_F(ServerHostileClients, SilentAndStalledPeersDoNotDelayDevices) {
  // Peers that connect and never speak, and peers that stop in the middle of a request: in the
  // request line, in the headers, and in a body the headers announced.
  std::vector<std::unique_ptr<RawConnection>> idle, stalled;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->connected()) << "idle connection " << i;
  }
  const std::vector<std::string> partialRequests = {
      "POS", "POST /updates HTT", "POST /updates HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le",
      "POST /stats HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 500\r\n\r\n[{\"action\"",
      "GET /files/production/bundle.zip HTTP/1.1\r\n"};
  for (int round = 0; round < 4; ++round)
    for (const auto& partial : partialRequests) {
      stalled.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(stalled.back()->connected());
      ASSERT_TRUE(stalled.back()->send(partial));
    }

  // Devices, each on its own connection, then one device asking twice over one kept-alive connection.
  for (int i = 0; i < 6; ++i) {
    auto client = deviceClient(2);
    auto started = Clock::now();
    auto res = client->Post("/updates", updateCheck("device-" + std::to_string(i)), "application/json");
    auto took = Clock::now() - started;
    ASSERT_TRUE(res) << "device " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Json::parse(res->body, nullptr, false).value("version", ""), "1.4.0");
    EXPECT_LT(took, std::chrono::seconds(1)) << "device " << i;
  }
  auto kept = deviceClient(2);
  kept->set_keep_alive(true);
  for (int i = 0; i < 2; ++i) {
    auto started = Clock::now();
    auto res = kept->Post("/updates", updateCheck("device-kept"), "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  }

  // The server lets go of every one of them by itself rather than keeping their sockets forever.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  for (size_t i = 0; i < idle.size(); ++i)
    EXPECT_TRUE(idle[i]->closedByServerBefore(deadline)) << "idle connection " << i << " still open";
  for (size_t i = 0; i < stalled.size(); ++i)
    EXPECT_TRUE(stalled[i]->closedByServerBefore(deadline))
        << "stalled request \"" << partialRequests[i % partialRequests.size()] << "\" still open";
}

TEST_F(ServerHostileClients, OversizedBodiesAreRefusedAndNothingIsStored) {
  struct Case {
    std::string path;
    size_t bytes;
  };
  // Each a JSON array of events, so that a server storing it would store rows.
  const std::vector<Case> cases = {{"/stats", 64u << 20},
                                   {"/stats", (1u << 20) + 1024},
                                   {"/updates", 256u << 10},
                                   {"/channel_self", 256u << 10}};
  const std::string event =
      Json{{"action", "set"}, {"device_id", "device-big"}, {"app_id", "com.example.app"}}.dump();
  for (const auto& c : cases) {
    std::string body = "[";
    while (body.size() + event.size() + 2 < c.bytes) body += event + ",";
    body += event + "]";
    auto client = deviceClient(30);
    auto res = client->Post(c.path, body, "application/json");
    ASSERT_TRUE(res) << c.path << " " << c.bytes << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 413) << c.path << " " << c.bytes;
  }
  EXPECT_TRUE(test::serverStatsEvents(database).empty());

  // Requests refused from their headers alone, before a body byte is read: a body without a stated
  // length, a length that is not a number or contradicts itself, headers without end, and an
  // oversized body announced with a wish to hear back before sending it.
  const std::string head = "POST /stats HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {head + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + event.substr(0, 0x40) + "\r\n", "411"},
      {head + "Content-Length: 12x\r\n\r\n[{}]", "400"},
      {head + "Content-Length: 4\r\nContent-Length: 5\r\n\r\n[{}]", "400"},
      {head + "X-Filler: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
      {head + "Content-Length: 67108864\r\nExpect: 100-continue\r\n\r\n", "413"},
  };
  for (const auto& [request, status] : refusals) {
    RawConnection raw(port);
    ASSERT_TRUE(raw.send(request));
    std::string answer;
    EXPECT_TRUE(raw.closedByServerBefore(Clock::now() + std::chrono::seconds(5), &answer))
        << request.substr(0, 80);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + status + " ", 0), 0u) << answer;
  }
  EXPECT_TRUE(test::serverStatsEvents(database).empty());

  // A statistics batch of ordinary size is still taken, and the server answers as before.
  std::string batch = "[";
  for (int i = 0; i < 2000; ++i) batch += event + ",";
  batch += event + "]";
  ASSERT_GT(batch.size(), 100u << 10);
  auto res = deviceClient(5)->Post("/stats", batch, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(test::serverStatsEvents(database).size(), 2001u);
}

// A client that waits to be told to send its body hears "100 Continue" once, and only after the
// stated length was checked; the answer that follows is the only other one.
TEST_F(ServerHostileClients, ExpectContinueIsAnsweredOnce) {
  const std::string body = "[" + updateCheck("device-expect") + "]";
  RawConnection raw(port);
  ASSERT_TRUE(
      raw.send("POST /stats HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nConnection: close\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n"));
  std::string interim;
  EXPECT_FALSE(raw.closedByServerBefore(Clock::now() + std::chrono::milliseconds(300), &interim));
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(raw.send(body));
  std::string answer;
  EXPECT_TRUE(raw.closedByServerBefore(Clock::now() + std::chrono::seconds(5), &answer));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  EXPECT_EQ(test::serverStatsEvents(database).size(), 1u);
}

// Every answer on a kept-alive connection comes as promptly as the first: small answers and file
// heads are not held back waiting for the device to acknowledge an earlier segment (about 40 ms
// each, the delayed acknowledgement of the peer's TCP stack).
TEST_F(ServerHostileClients, KeptAliveConnectionsAnswerEveryRequestPromptly) {
  auto kept = deviceClient(5);
  kept->set_keep_alive(true);
  constexpr int kRequests = 60;
  const auto started = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto check = kept->Post("/updates", updateCheck("device-kept"), "application/json");
    ASSERT_TRUE(check) << httplib::to_string(check.error());
    EXPECT_EQ(check->status, 200);
    auto file = kept->Get("/files/production/bundle.zip");
    ASSERT_TRUE(file) << httplib::to_string(file.error());
    EXPECT_EQ(file->body, "0123456789");
  }
  // Held-back answers take at least 40 ms each, 4.8 s for these 120; prompt ones a few ms.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2400));
}


// Bodies nested far deeper than any request: refused as malformed, and the server, which a copy
// or a print of such a value would take down on a stack overflow, goes on answering.
TEST_F(ServerHostileClients, DeeplyNestedBodiesAreRefusedAndTheServerStaysUp) {
  auto nested = [](size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    std::string path, body;
  };
  const std::vector<Case> cases = {
      {"/stats", nested(200000, "[", "]")},
      {"/stats", "{\"action\": \"set\", \"extra\": " + nested(200000, "[", "]") + "}"},
      {"/stats", "{\"action\": \"set\", \"extra\": " + nested(100, "[", "]") + "}"},
      {"/updates", nested(10000, "{\"a\":", "}")},
      {"/channel_self", nested(5000, "[", "]")},
  };
  for (const auto& c : cases) {
    auto res = deviceClient(10)->Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.path << " " << c.body.size() << " bytes: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 400) << c.path << " " << c.body.size() << " bytes";
  }
  auto check = deviceClient(5)->Post("/updates", updateCheck("device-after"), "application/json");
  ASSERT_TRUE(check) << httplib::to_string(check.error());
  EXPECT_EQ(check->status, 200);
  // An event nested as deeply as a device could ever mean is still stored.
  auto shallow = deviceClient(5)->Post("/stats", "{\"action\": \"set\", \"extra\": " + nested(40, "[", "]") + "}",
                                       "application/json");
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->status, 200);
  EXPECT_EQ(test::serverStatsEvents(database).size(), 1u);
}

}  // namespace
}  // namespace lumorel
