// A fleet against a deployment of the service: PostgreSQL, three lumorel-server instances and nginx
// balancing them, all on loopback; simulated devices (lumorel-fleet) through nginx while one
// instance is killed. Every device must be answered, alike whichever instance served it, and every
// statistics event stored exactly once. The fleet's size is LUMOREL_FLEET_DEVICES (default 10,000).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/json.h"
#include "support/postgres_test_server.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"

namespace lumorel {
namespace {

using test::TestServerProcess;

// Binding to port 0 makes the kernel pick an unused loopback port, which getsockname then reads
// back. The socket is closed before returning so that the process given the number can bind it
// itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // Only the family and the address are set. sin_port keeps the zero from the braces, and that
  // zero is what asks the kernel to choose.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the buffer's size and overwrites it with the size of the address, so
  // it can't be a constant.
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is held in network byte order, so it has to be swapped before it is printed into a
  // URL or a configuration.
  return ntohs(address.sin_port);
}

// nginx in front of the instances, as the deployment notes of the server describe it.
class Balancer {
 public:
  // Writes a complete configuration into `folder`, then starts nginx on it as a child process.
  // `port` is where clients connect, and `upstreams` are the loopback ports that requests are
  // spread over.
  Balancer(const std::filesystem::path& folder, int port, const std::vector<int>& upstreams) {
    std::filesystem::create_directories(folder / "tmp");
    std::string servers;
    // One failed attempt takes an instance out of rotation for 30 seconds, so after a kill nearly
    // all requests go straight to the remaining ones.
    for (int upstream : upstreams) servers += "    server 127.0.0.1:" + std::to_string(upstream) + " max_fails=1 fail_timeout=30s;\n";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx is started to read it. "daemon off" keeps nginx in the forked process, which
    // makes pid_ the process to signal and wait for. HTTP/1.1 and the emptied Connection header
    // are what let the upstream "keepalive" reuse connections. proxy_next_upstream passes a
    // request on to another instance after an error or timeout, but by default nginx doesn't do so
    // for a POST already sent upstream.
    std::ofstream(folder / "nginx.conf") << "daemon off;\n"
                                            "user nobody nogroup;\n"
                                            "worker_processes 2;\n"
                                            "error_log " << (folder / "error.log").string() << ";\n"
                                            "pid " << (folder / "nginx.pid").string() << ";\n"
                                            "events { worker_connections 2048; }\n"
                                            "http {\n"
                                            "  access_log off;\n"
                                            "  client_body_temp_path " << (folder / "tmp").string() << ";\n"
                                            "  proxy_temp_path " << (folder / "tmp").string() << ";\n"
                                            "  fastcgi_temp_path " << (folder / "tmp").string() << ";\n"
                                            "  uwsgi_temp_path " << (folder / "tmp").string() << ";\n"
                                            "  scgi_temp_path " << (folder / "tmp").string() << ";\n"
                                            "  upstream lumorel {\n" << servers <<
                                            "    keepalive 32;\n"
                                            "  }\n"
                                            "  server {\n"
                                            "    listen 127.0.0.1:" << port << ";\n"
                                            "    location / {\n"
                                            "      proxy_pass http://lumorel;\n"
                                            "      proxy_http_version 1.1;\n"
                                            "      proxy_set_header Connection \"\";\n"
                                            "      proxy_next_upstream error timeout;\n"
                                            "      proxy_connect_timeout 2s;\n"
                                            "    }\n"
                                            "  }\n"
                                            "}\n";
    // When started as root, nginx runs its workers as "nobody", who must be able to pass through
    // this folder and write to its tmp folder. The `add` option leaves the permission bits already
    // present in place.
    std::filesystem::permissions(folder, std::filesystem::perms::all, std::filesystem::perm_options::add);
    std::filesystem::permissions(folder / "tmp", std::filesystem::perms::all, std::filesystem::perm_options::add);
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/nginx", "nginx", "-c", (folder / "nginx.conf").c_str(), "-p", folder.c_str(), nullptr);
      // Reached only if execl failed. _exit ends the child without running exit handlers or
      // flushing stdio buffers copied from the test process.
      _exit(127);
    }
  }
  // Stops nginx and reaps it, so it has ended before the objects declared ahead of the balancer,
  // its folder among them, are destroyed. The guard matters after a failed fork: kill with -1
  // would signal every process the user may signal.
  ~Balancer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // The object owns the child process; a copy would signal and wait for the same pid a second
  // time.
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

 private:
  pid_t pid_ = -1;
};

// Runs a query for a single number on a connection of its own. Anything but exactly one row, a
// failed connection or a missing table included, gives -1, which no real count equals and which a
// polling caller sees as "not there yet".
int64_t queryNumber(const std::string& conninfo, const char* sql) {
  PGconn* connection = PQconnectdb(conninfo.c_str());
  PGresult* result = PQexec(connection, sql);
  int64_t value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 ? std::stoll(PQgetvalue(result, 0, 0)) : -1;
  PQclear(result);
  PQfinish(connection);
  return value;
}

// Two instances on the shared PostgreSQL: a revoke and a new channel made through one instance are
// answered by the other once the change's announcement reached it (well under a second; the test
// allows 10 s), and by the one that made them at once.
TEST(ServerFleet, AChangeThroughOneInstanceReachesTheOther) {
  TempDir dir("lumorel-fleet-change");
  const auto releases = dir / "releases";
  // version[2] is the middle digit, '3' or '4', and becomes the last digit of the creation day, so
  // 1.4.0 is also the later of the two releases.
  for (const char* version : {"1.3.0", "1.4.0"})
    test::writeServerFile(releases / "production" / version / "release.json",
                          std::string(R"({"format": 1, "version": ")") + version + R"(", "created_at": "2026-12-0)" +
                              version[2] + R"(", "checksum": "c", "archive": {"path": "bundle.zip"}})");
  constexpr const char* kToken = "fleet-token-0123456789abcdef";
  test::writeServerFile(dir / "tokens", std::string("ci:") + kToken + "\n");
  ::chmod((dir / "tokens").c_str(), 0600);
  // Both instances are given this one database, newly created for the test; it is what connects
  // them.
  const std::string db = "postgresql:" + test::PostgresTestServer::conninfo(test::PostgresTestServer::shared().createDatabase());
  const std::vector<std::string> options{"--admin-tokens", (dir / "tokens").string()};
  TestServerProcess first(releases.string(), db, options, (dir / "first.log").string());
  TestServerProcess second(releases.string(), db, options, (dir / "second.log").string());
  httplib::Client a(first.baseUrl()), b(second.baseUrl());
  const httplib::Headers admin{{"Authorization", std::string("Bearer ") + kToken}};
  // Asks for an update as a device still on its built-in version and returns the version offered.
  // No response at all gives an empty string.
  const auto offered = [](httplib::Client& client) {
    const Json device{{"device_id", "d1"}, {"app_id", "com.example.app"}, {"version_name", "builtin"}, {"defaultChannel", ""}};
    auto res = client.Post("/updates", device.dump(), "application/json");
    return res ? Json::parse(res->body, nullptr, false).value("version", std::string()) : std::string();
  };
  // Joins the channel names in the order of the answer, each followed by a space, which is why the
  // expected texts below end in one.
  const auto channels = [](httplib::Client& client) {
    auto res = client.Get("/channel_self");
    std::string names;
    const Json listed = res ? Json::parse(res->body, nullptr, false) : Json();
    if (listed.is_object() && listed.contains("channels"))
      for (const auto& channel : listed["channels"]) names += channel["name"].get<std::string>() + " ";
    return names;
  };
  // Polls up to 1000 times with 10 ms between, so about 10 s plus the time of the calls. The
  // condition is evaluated once more at the end, and that result is the one returned.
  const auto eventually = [](const std::function<bool()>& holds) {
    for (int i = 0; i < 1000 && !holds(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return holds();
  };
  // Asked of the second instance before the change, so that a later 1.3.0 from it can only come
  // from the revoke.
  ASSERT_EQ(offered(b), "1.4.0");

  // The hand-written folders were imported at start, so the API may revoke the files' current release.
  auto revoked = a.Post("/admin/channels/production/releases/1.4.0/revoke", admin, "", "application/json");
  ASSERT_TRUE(revoked);
  ASSERT_EQ(revoked->status, 200) << revoked->body;
  // No polling here: the instance that handled the revoke must show it in its very next answer.
  EXPECT_EQ(offered(a), "1.3.0");
  EXPECT_TRUE(eventually([&] { return offered(b) == "1.3.0"; })) << offered(b);

  auto created = a.Post("/admin/channels", admin, R"({"name": "beta"})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  EXPECT_EQ(channels(a), "beta production ");
  EXPECT_TRUE(eventually([&] { return channels(b) == "beta production "; })) << channels(b);
}

TEST(ServerFleet, ThreeInstancesBehindNginxStoreEveryEventOnceThroughAKill) {
  const int devices = std::getenv("LUMOREL_FLEET_DEVICES") ? std::atoi(std::getenv("LUMOREL_FLEET_DEVICES")) : 10000;
  constexpr int kEvents = 3;
  TempDir dir("lumorel-fleet");
  const auto releases = dir / "releases";
  test::writeServerFile(releases / "production" / "1.4.0" / "bundle.zip", std::string(2048, 'z'));
  test::writeServerFile(releases / "production" / "1.4.0" / "release.json",
                        R"({"format": 1, "version": "1.4.0", "checksum": "c14", "archive": {"path": "bundle.zip"}})");
  const std::string conninfo = test::PostgresTestServer::conninfo(test::PostgresTestServer::shared().createDatabase());

  // Chosen before the instances start, because each of them is told nginx's address as its base
  // URL.
  const int balancerPort = freePort();
  const std::string front = "http://127.0.0.1:" + std::to_string(balancerPort);
  std::vector<std::unique_ptr<TestServerProcess>> instances;
  std::vector<int> ports;
  // Answers name nginx as their base, so an instance's own port is chosen here.
  for (int i = 0; i < 3; ++i) {
    ports.push_back(freePort());
    instances.push_back(std::make_unique<TestServerProcess>(
        releases.string(), "postgresql:" + conninfo,
        std::vector<std::string>{"--port", std::to_string(ports.back()), "--base-url", front},
        (dir / ("instance-" + std::to_string(i) + ".log")).string()));
  }
  Balancer balancer(dir / "nginx", balancerPort, ports);

  // The fleet runs beside this thread, which kills one instance once a tenth of the events is in.
  std::string report;
  // `report` is written only by this thread and read only after the join, so it needs no lock. The
  // tool's error output is merged into it for the failure messages.
  std::thread fleet([&] {
    const std::string command = std::string(LUMOREL_BINARY_DIR) + "/tools/lumorel-fleet --url " + front +
                                " --devices " + std::to_string(devices) + " --connections 24 --events " +
                                std::to_string(kEvents) + " --run-id fleet 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) report.append(buffer, n);
    pclose(pipe);
  });
  // Widened before multiplying, so that a large fleet can't overflow int. The default fleet gives
  // 10,000 * 3 = 30,000 events, and the kill comes once 3,000 are stored.
  const int64_t expected = int64_t{devices} * kEvents;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // A failed query counts as -1 and just keeps the loop waiting. The deadline lets the test go on
  // to its checks if the events never arrive.
  while (queryNumber(conninfo, "SELECT COUNT(*) FROM stats") < expected / 10 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  instances[1]->kill();
  fleet.join();

  // Parsing starts at the first brace, skipping text printed ahead of the JSON. Malformed JSON
  // doesn't throw; it yields a value that is not an object, and the next check prints the whole
  // report.
  const Json result = Json::parse(report.substr(report.find('{')), nullptr, false);
  ASSERT_TRUE(result.is_object()) << report;
  EXPECT_EQ(result["errors"], 0) << report;
  EXPECT_EQ(result["kinds"]["check"]["requests"], devices) << report;
  EXPECT_EQ(result["kinds"]["stats"]["requests"], devices) << report;
  EXPECT_EQ(result["kinds"]["download"]["requests"], devices) << report;
  // Whichever instance answered, every device was offered the same release.
  EXPECT_EQ(result["versions_offered"], (Json{{"1.4.0", devices}})) << report;
  EXPECT_EQ(result["events_acknowledged"], expected);
  EXPECT_EQ(queryNumber(conninfo, "SELECT COUNT(*) FROM stats"), expected);
  // The total alone would miss one event lost and another stored twice: that still counts 30,000
  // rows, but only 29,999 distinct ids.
  EXPECT_EQ(queryNumber(conninfo, "SELECT COUNT(DISTINCT event::json->>'event_id') FROM stats"), expected);
  // Each device sends its three events in one request, so there is one batch per device, not per
  // event.
  EXPECT_EQ(queryNumber(conninfo, "SELECT COUNT(*) FROM stats_batches"), devices);
  std::cerr << "fleet report: " << result.dump() << "\n";
}

}  // namespace
}  // namespace lumorel
