// What statistics cost the code that reports them, with the service down:
//  1. the caller's time in sendStats, from 4 threads at once (median and 99th percentile), on the
//     real platform (threads, curl, the SQLite defaults store, the disk), the flush timer running;
//  2. the main thread's time per flush tick with 200 events queued (forming the batch and writing
//     the pending file), the tick driven by hand so that each one has a full queue to move.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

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
    std::vector<std::thread> senders;
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        go.wait();
        auto& times = perThread[t];
        times.reserve(kCallsPerThread);
        const StatsMetadata metadata{{"source", "bench"}};
        for (int i = 0; i < kCallsPerThread; ++i) {
          const auto before = Steady::now();
          engine.sendStats("download_10", "1.4.0", std::nullopt, metadata);
          times.push_back(std::chrono::duration<double, std::nano>(Steady::now() - before).count());
        }
      });
    }
    start.set_value();
    for (auto& s : senders) s.join();
    for (auto& times : perThread) callerNs.insert(callerNs.end(), times.begin(), times.end());
  }

  // 2. Flush ticks with a full queue.
  std::vector<double> tickUs;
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
  }

  std::printf("sendStats caller, %d threads x %d calls, service down: median %.0f ns, p99 %.0f ns, max %.0f ns\n",
              kThreads, kCallsPerThread, percentile(callerNs, 0.5), percentile(callerNs, 0.99),
              percentile(callerNs, 1.0));
  std::printf("flush tick on the main thread, 200 queued events: median %.0f us, p99 %.0f us (%zu ticks)\n",
              percentile(tickUs, 0.5), percentile(tickUs, 0.99), tickUs.size());
  return 0;
}
