// The statistics queue across a kill: a device process queues events while the service is down and
// is killed with SIGKILL; the next start sends every one of them once, each with the time it was
// made, and lumorel-server stores exactly those. A batch on the wire when the app is killed goes
// again under the same id. A queue over the service's body limit reaches it whole. Real HTTP, the
// real SQLite defaults store, the real threads and disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include "LumorelPlugin/stats/web_view_report.h"
#include "platform/linux/system_clock.h"
#include "support/closed_port.h"
#include "support/real_device.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include <httplib.h>
#include "support/test_server_process.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

// The header that names a batch on the wire.
constexpr const char* kBatchIdHeader = "X-Lumorel-Batch-Id";

// A device whose main queue runs on a thread of its own.
struct ThreadedDevice {
  ThreadedDevice(const fs::path& root, const std::string& statsUrl) : device(root, dispatcher, clock) {
    device.makeEngine(statsUrl);
    device.runMainLoop(dispatcher);
  }
  OveloUpdater& engine() { return device.engine(); }
  fs::path pendingFile() const { return device.container().library() / "ovelo_pending_stats.json"; }

  SystemClock clock;
  ThreadDispatcher dispatcher;
  test::RealDevice device;
};

template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

TEST(StatsRestart, EventsQueuedBeforeSigkillAreSentOnceWithTheirTimestampsAfterRestart) {
  TempDir dir("lumorel-stats-restart");
  const fs::path root = dir / "container";
  const std::vector<std::string> actions = {"app_moved_to_foreground", "download_zip_start", "download_fail",
                                            "set", "app_moved_to_background"};
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // The service is down: every flush fails and re-queues, and the queue lives on in its file.
    ThreadedDevice device(root, "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/stats");
    for (const std::string& action : actions) {
      device.engine().sendStats(action, "1.4.0");
      std::this_thread::sleep_for(std::chrono::milliseconds(3));  // distinct timestamps
    }
    device.engine().persistStats(false);  // what a move to the background does
    // Let a few failing flushes pass, to show they lose nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    if (::write(pipeFds[1], "k", 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(pipeFds[1]);
  char byte = 0;
  const bool signalled = ::read(pipeFds[0], &byte, 1) == 1 && byte == 'k';
  ::close(pipeFds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(signalled);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  std::ifstream pendingIn(root / "Library" / "ovelo_pending_stats.json");
  ASSERT_TRUE(pendingIn.good()) << "the killed process left its queue on disk";
  const Json pending = Json::parse(pendingIn);
  ASSERT_EQ(pending.size(), actions.size());
  for (size_t i = 0; i < actions.size(); ++i) EXPECT_EQ(pending[i]["action"], actions[i]);

  fs::create_directories(dir / "releases");
  const fs::path database = dir / "server.sqlite";
  test::TestServerProcess server((dir / "releases").string(), database.string());
  {
    ThreadedDevice device(root, server.baseUrl() + "/stats");
    device.engine().loadPendingStats();
    ASSERT_TRUE(waitFor([&] { return test::serverStatsEvents(database.string()).size() >= actions.size(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(waitFor([&] { return !fs::exists(device.pendingFile()); }, std::chrono::seconds(5)));
    // Two more ticks: nothing is sent again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  }
  const std::vector<Json> stored = test::serverStatsEvents(database.string());
  ASSERT_EQ(stored.size(), actions.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i]["action"], actions[i]);
    EXPECT_EQ(stored[i]["timestamp"], pending[i]["timestamp"]) << "sent with the time it was made";
    EXPECT_EQ(stored[i]["version_name"], "1.4.0");
    EXPECT_EQ(stored[i]["device_id"], "d6a7f1c2-0000-4000-8000-00000000000a");
  }
}

// 200 page-error reports with long messages and stacks are over lumorel-server's 1 MiB limit on /stats
// together; every one is stored, in order, launch and crash events beside them.
TEST(StatsRestart, AQueueLargerThanTheServiceTakesInOneRequestIsStoredWhole) {
  TempDir dir("lumorel-stats-large");
  fs::create_directories(dir / "releases");
  const fs::path database = dir / "server.sqlite";
  test::TestServerProcess server((dir / "releases").string(), database.string());
  ThreadedDevice device(dir / "container", server.baseUrl() + "/stats");
  std::string longText;
  for (int i = 0; i < 1100; ++i) longText += "\xC3\xBC";  // ü, two bytes
  constexpr int kReports = 200;
  size_t total = 0;
  for (int i = 0; i < kReports; ++i) {
    const std::string action = i == 0 ? "app_launch_start" : i == kReports - 1 ? "app_crash" : "webview_javascript_error";
    const Json report = {{"type", "javascript_error"},
                         {"message", std::to_string(i) + " " + longText},
                         {"stack", longText + longText},
                         {"source", "app://localhost/" + longText},
                         {"href", "app://localhost/page/" + longText},
                         {"user_agent", longText}};
    const StatsMetadata metadata = plugin::webViewReportMetadata(report);
    device.engine().sendStats(action, "1.4.0", std::nullopt, metadata);
    total += Json(metadata).dump().size();
  }
  ASSERT_GT(total, size_t{1} << 20) << "the fixture must be over the service's limit";
  ASSERT_TRUE(waitFor([&] { return test::serverStatsEvents(database.string()).size() >= kReports; },
                      std::chrono::seconds(60)));
  const std::vector<Json> stored = test::serverStatsEvents(database.string());
  ASSERT_EQ(stored.size(), static_cast<size_t>(kReports));
  EXPECT_EQ(stored.front()["action"], "app_launch_start");
  EXPECT_EQ(stored.back()["action"], "app_crash");
  for (int i = 0; i < kReports; ++i) {
    const std::string message = stored[i]["metadata"]["message"];
    EXPECT_EQ(message.rfind(std::to_string(i) + " ", 0), 0u) << "in the order they were made";
  }
}

// The app is killed while the service holds a batch it has not answered yet (stored, say, but the
// answer never came back): the next start sends the same events under the same id, and the pending
// file kept the id beside them.
TEST(StatsRestart, ABatchUnansweredAtAKillGoesAgainUnderTheSameId) {
  TempDir dir("lumorel-stats-batch-id");
  const fs::path root = dir / "container";
  struct Received {
    std::string id;
    std::string body;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Received> received;
  bool answer = false;
  httplib::Server server;
  server.Post("/stats", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    received.push_back({req.get_header_value(kBatchIdHeader), req.body});
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return answer; });
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  // Bound before the fork, served after it: a child forked while another thread runs could inherit a
  // lock that thread held.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string statsUrl = "http://127.0.0.1:" + std::to_string(port) + "/stats";
  const auto receivedCount = [&] {
    std::lock_guard lock(mutex);
    return received.size();
  };

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ThreadedDevice device(root, statsUrl);
    for (const char* action : {"app_launch_start", "set", "app_moved_to_background"}) {
      device.engine().sendStats(action, "2.0.0");
    }
    for (;;) ::pause();
  }
  struct Serving {
    httplib::Server& server;
    std::thread thread;
    ~Serving() {
      server.stop();
      if (thread.joinable()) thread.join();
    }
  } serving{server, std::thread([&server] { server.listen_after_bind(); })};
  const bool arrived = waitFor([&] { return receivedCount() >= 1; }, std::chrono::seconds(60));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  {
    std::lock_guard lock(mutex);
    answer = true;
  }
  changed.notify_all();
  ASSERT_TRUE(arrived);

  Received first;
  {
    std::lock_guard lock(mutex);
    first = received.front();
  }
  ASSERT_EQ(first.id.size(), 32u);
  std::ifstream pendingIn(root / "Library" / "ovelo_pending_stats.json");
  const Json pending = Json::parse(pendingIn);
  ASSERT_EQ(pending.size(), 3u);
  for (const Json& event : pending) EXPECT_EQ(event["batch_id"], first.id);

  {
    ThreadedDevice device(root, statsUrl);
    device.engine().loadPendingStats();
    ASSERT_TRUE(waitFor([&] { return receivedCount() >= 2; }, std::chrono::seconds(20)));
    ASSERT_TRUE(waitFor([&] { return !fs::exists(device.pendingFile()); }, std::chrono::seconds(5)));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].id, first.id);
  EXPECT_EQ(received[1].body, first.body) << "the same events, byte for byte the same array";
}

}  // namespace
}  // namespace lumorel
