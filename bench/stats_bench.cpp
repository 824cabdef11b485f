// What statistics cost the code that reports them, with the service down, each against a yardstick in
// the same run: the least a program that keeps its events in a file does with the standard system calls.
//  1. the caller's time in sendStats, from 4 threads at once (median and 99th percentile), on the
//     real platform (threads, curl, the SQLite defaults store, the disk), the flush timer running;
//     yardstick: an event's JSON line appended with one write(2) to an O_APPEND file from as many
//     threads (no sync: the caller's path does no file work either);
//  2. the main thread's time per flush tick with 200 events queued (forming the batch; the pending
//     file is written only when the queue changed, so not at these ticks), the tick driven by hand so
//     that each one has a full queue to move: absolute;
//  3. keeping those 200 events on disk as a tick does when the queue changed: the pending file written
//     whole through a synced temporary that is renamed into place, the folder synced (two syncs, and
//     a kill never leaves half a file); yardstick: its bytes appended to a file and made durable with
//     one fdatasync(2), which gives no such guarantee and so bounds it from below.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "LumorelPlugin/stats/stats_queue.h"
#include "platform/linux/system_clock.h"
#include "support/closed_port.h"
#include "support/manual_dispatcher.h"
#include "support/real_device.h"
#include "support/temp_dir.h"

namespace {

using namespace lumorel;
using Steady = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// Runs body(thread) on kThreads threads released at once.
void onThreads(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> running;
  std::promise<void> start;
  std::shared_future<void> go = start.get_future().share();
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      go.wait();
      body(t);
    });
  }
  start.set_value();
  for (auto& r : running) r.join();
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
  const std::string statsUrl = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/stats";
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 25000;

  // 1. Callers.
  std::vector<double> callerNs;
  {
    TempDir dir("lumorel-stats-bench");
    SystemClock clock;
    ThreadDispatcher dispatcher;
    test::RealDevice device(dir / "container", dispatcher, clock);
    OveloUpdater& engine = device.makeEngine(statsUrl);
    device.runMainLoop(dispatcher);

    std::vector<std::vector<double>> perThread(kThreads);
    onThreads(kThreads, [&](int t) {
      auto& times = perThread[t];
      times.reserve(kCallsPerThread);
      const StatsMetadata metadata{{"source", "bench"}};
      for (int i = 0; i < kCallsPerThread; ++i) {
        const auto before = Steady::now();
        engine.sendStats("download_10", "1.4.0", std::nullopt, metadata);
        times.push_back(std::chrono::duration<double, std::nano>(Steady::now() - before).count());
      }
    });
    for (auto& times : perThread) callerNs.insert(callerNs.end(), times.begin(), times.end());
  }

  // 2. Flush ticks with a full queue.
  std::vector<double> tickUs;
  std::vector<double> persistUs;
  std::vector<double> syncedAppendUs;
  std::string pendingBytes;
  {
    TempDir dir("lumorel-stats-bench");
    ManualClock clock;
    ManualDispatcher dispatcher(clock);
    test::RealDevice device(dir / "container", dispatcher, clock);
    OveloUpdater& engine = device.makeEngine(statsUrl);
    StatsQueue& queue = *engine.statsQueue();
    for (int i = 0; i < 200; ++i) engine.sendStats("download_" + std::to_string(i % 100), "1.4.0");
    dispatcher.runUntilIdle();  // the timer is made; no tick yet
    for (int round = 0; round < 60; ++round) {
      if (queue.queuedCount() != 200) {
        std::fprintf(stderr, "expected 200 queued events, have %zu\n", queue.queuedCount());
        return 1;
      }
      const auto before = Steady::now();
      queue.flushStats();
      tickUs.push_back(std::chrono::duration<double, std::micro>(Steady::now() - before).count());
      // The batch goes to the closed port, fails and comes back to the queue.
      dispatcher.runUntilIdle();
    }

    // 3. Keeping the 200 events on disk, as a tick does when the queue changed: the engine's pending
    // file written whole, against its bytes appended to a file and synced once, in turn so that both
    // meet the same load on the disk.
    std::filesystem::path pending;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "container"))
      if (entry.path().filename() == PendingStatsFile::kFileName) pending = entry.path();
    pendingBytes = pending.empty() ? std::string() : readWhole(pending);
    if (pendingBytes.empty()) {
      std::fprintf(stderr, "the flush ticks left no pending file to compare with\n");
      return 1;
    }
    auto entries = PendingStatsFile(device.files(), pending).read();
    if (!entries.ok() || entries->size() != 200) {
      std::fprintf(stderr, "the pending file does not hold the 200 events\n");
      return 1;
    }
    std::filesystem::create_directories(dir / "copy");
    PendingStatsFile copy(device.files(), dir / "copy" / PendingStatsFile::kFileName);
    const int fd = ::open((dir / "copy" / "events.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("open");
      return 1;
    }
    for (int round = 0; round < 40; ++round) {
      const auto before = Steady::now();
      if (!copy.write(*entries).ok()) {
        std::fprintf(stderr, "writing the pending file failed\n");
        return 1;
      }
      persistUs.push_back(std::chrono::duration<double, std::micro>(Steady::now() - before).count());
      const auto appendStart = Steady::now();
      if (!writeAll(fd, pendingBytes) || ::fdatasync(fd) != 0) {
        std::perror("append and sync");
        return 1;
      }
      syncedAppendUs.push_back(std::chrono::duration<double, std::micro>(Steady::now() - appendStart).count());
    }
    ::close(fd);
  }

  // 1'. The caller's yardstick: an event of the pending file as a JSON line, appended by as many threads.
  std::vector<double> appendNs;
  {
    TempDir dir("lumorel-stats-bench");
    const std::string line = parseExternalJson(pendingBytes).at(0).dump() + "\n";
    const int fd = ::open((dir / "events.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("open");
      return 1;
    }
    std::vector<std::vector<double>> perThread(kThreads);
    bool failed = false;
    onThreads(kThreads, [&](int t) {
      auto& times = perThread[t];
      times.reserve(kCallsPerThread);
      for (int i = 0; i < kCallsPerThread; ++i) {
        const auto before = Steady::now();
        const bool ok = writeAll(fd, line);
        times.push_back(std::chrono::duration<double, std::nano>(Steady::now() - before).count());
        if (!ok) failed = true;
      }
    });
    ::close(fd);
    if (failed) {
      std::fprintf(stderr, "appending the event lines failed\n");
      return 1;
    }
    for (auto& times : perThread) appendNs.insert(appendNs.end(), times.begin(), times.end());
  }

  std::printf("sendStats caller, %d threads x %d calls, service down: median %.0f ns, p99 %.0f ns, max %.0f ns\n",
              kThreads, kCallsPerThread, percentile(callerNs, 0.5), percentile(callerNs, 0.99),
              percentile(callerNs, 1.0));
  std::printf("  yardstick, write(2) of its JSON line to an O_APPEND file: median %.0f ns, p99 %.0f ns; "
              "ratio of medians %.2f\n",
              percentile(appendNs, 0.5), percentile(appendNs, 0.99),
              percentile(callerNs, 0.5) / percentile(appendNs, 0.5));
  std::printf("flush tick on the main thread, 200 queued events: median %.0f us, p99 %.0f us (%zu ticks)\n",
              percentile(tickUs, 0.5), percentile(tickUs, 0.99), tickUs.size());
  std::printf("pending file of the 200 events (%zu bytes) written whole, durably: median %.0f us, p99 %.0f us "
              "(%zu writes)\n",
              pendingBytes.size(), percentile(persistUs, 0.5), percentile(persistUs, 0.99), persistUs.size());
  std::printf("  yardstick, the same bytes appended and fdatasync'd: median %.0f us, p99 %.0f us; "
              "ratio of medians %.2f\n",
              percentile(syncedAppendUs, 0.5), percentile(syncedAppendUs, 0.99),
              percentile(persistUs, 0.5) / percentile(syncedAppendUs, 0.5));
  return 0;
}
