// The statistics queue across a kill: a device process queues events while the service is down and
// is killed with SIGKILL; the next start sends every one of them once, each with the time it was
// made, and lumorel-server stores exactly those. Real HTTP, the real SQLite defaults store, the real
// threads and disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/closed_port.h"
#include "support/real_device.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace lumorel
