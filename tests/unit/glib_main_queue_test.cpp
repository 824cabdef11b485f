// The shell's main queue on the GLib main context, driven here by iterating the default context
// (as the GTK main loop does), alone and as the main queue of the threaded dispatcher.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>
#include <thread>

#include "platform/gtk/glib_main_queue.h"
#include "platform/linux/thread_dispatcher.h"

namespace lumorel::gtk {
namespace {

using namespace std::chrono_literals;

// Iterates the default main context until done() holds or the deadline passes.
bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE makes the call return when no source is ready, so the loop gets back to done() and the
    // deadline instead of sleeping inside GLib.
    g_main_context_iteration(g_main_context_default(), FALSE);
    std::this_thread::yield();
  }
  return true;
}

TEST(GlibMainQueueTest, RunsTasksInOrderOnTheMainThreadOnly) {
  GlibMainQueue queue;
  std::vector<int> order;
  std::atomic<bool> currentInTask{false};
  queue.async([&] { order.push_back(1); });
  queue.async([&] {
    order.push_back(2);
    currentInTask = queue.isCurrent();
  });
  EXPECT_TRUE(order.empty()) << "async never runs the task in the caller";
  ASSERT_TRUE(iterateUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(currentInTask);

  // Starts as true, so the false expected below has to come from the worker's own call.
  std::atomic<bool> currentElsewhere{true};
  std::atomic<bool> ranFromWorker{false};
  std::thread worker([&] {
    currentElsewhere = queue.isCurrent();
    queue.async([&] { ranFromWorker = queue.isCurrent(); });
  });
  // After the join the worker has posted its task, but the task runs only once this thread
  // iterates the context.
  worker.join();
  EXPECT_FALSE(currentElsewhere);
  ASSERT_TRUE(iterateUntil([&] { return ranFromWorker.load(); }));
}

TEST(GlibMainQueueTest, DelayedWorkWaitsItsDelayAndCancelledWorkNeverRuns) {
  GlibMainQueue queue;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ranAt;
  bool ran = false, cancelledRan = false;
  // Due at 5 ms, well before the 30 ms item that ends the wait, so a cancel that did not work
  // would show up as cancelledRan.
  auto cancelled = queue.asyncAfter(Millis(5), [&] { cancelledRan = true; });
  queue.asyncAfter(Millis(30), [&] {
    ran = true;
    ranAt = std::chrono::steady_clock::now();
  });
  cancelled->cancel();
  EXPECT_TRUE(cancelled->isCancelled());
  ASSERT_TRUE(iterateUntil([&] { return ran; }));
  EXPECT_GE(ranAt - start, 30ms);
  EXPECT_FALSE(cancelledRan);
}

TEST(GlibMainQueueTest, DelaysBeyondThirtyTwoBitsOfMillisecondsDoNotFireAtOnce) {
  GlibMainQueue queue;
  std::atomic<int> early{0};
  std::vector<WorkItemPtr> huge;
  // Cut to 32 bits these delays would become 0 ms, 1 ms and, for the maximum, all one bits (-1 if
  // signed); the maximum would also overflow when added to a current time.
  for (int64_t ms : {int64_t{4294967296}, int64_t{4294967296} + 1, std::numeric_limits<int64_t>::max()})
    huge.push_back(queue.asyncAfter(Millis(ms), [&] { ++early; }));
  bool marker = false;
  queue.asyncAfter(Millis(30), [&] { marker = true; });
  ASSERT_TRUE(iterateUntil([&] { return marker; }));
  EXPECT_EQ(early.load(), 0);
  // The closures hold a reference to the local counter, so they are cancelled before it goes out
  // of scope.
  for (auto& work : huge) work->cancel();
}

TEST(GlibMainQueueTest, TheThreadedDispatcherKeepsHugeDelaysInTheFuture) {
  auto main = std::make_shared<GlibMainQueue>();
  ThreadDispatcher dispatcher(main);
  std::atomic<int> early{0};
  // The largest delay goes through three paths here: a global queue, the main queue and a
  // repeating timer.
  auto onGlobal = dispatcher.global(QoS::Utility).asyncAfter(Millis::max(), [&] { ++early; });
  auto onMain = dispatcher.main().asyncAfter(Millis::max(), [&] { ++early; });
  auto timer = dispatcher.scheduleRepeating(Millis::max(), [&] { ++early; });
  std::atomic<bool> marker{false};
  // The marker crosses both kinds of queue, so its arrival shows that short delays still work
  // beside the huge ones.
  dispatcher.global(QoS::Utility).asyncAfter(Millis(30), [&] { dispatcher.onMain([&] { marker = true; }); });
  ASSERT_TRUE(iterateUntil([&] { return marker.load(); }));
  EXPECT_EQ(early.load(), 0);
  timer->invalidate();
  onGlobal->cancel();
  onMain->cancel();
  dispatcher.shutdown();
}

TEST(GlibMainQueueTest, DrivesTheThreadedDispatchersMainWork) {
  auto main = std::make_shared<GlibMainQueue>();
  ThreadDispatcher dispatcher(main);
  std::atomic<int> ticks{0};
  std::atomic<bool> tickedOnMain{true};
  auto timer = dispatcher.scheduleRepeating(Millis(10), [&] {
    // The flag is combined with its old value, so a single tick off the main thread leaves it
    // false for good.
    tickedOnMain = tickedOnMain && main->isCurrent();
    ++ticks;
  });
  std::atomic<bool> hopped{false};
  dispatcher.global(QoS::Utility).async([&] { dispatcher.onMain([&] { hopped = main->isCurrent(); }); });
  // Three ticks show that the timer repeats rather than firing once.
  ASSERT_TRUE(iterateUntil([&] { return ticks >= 3 && hopped; }));
  timer->invalidate();
  EXPECT_TRUE(tickedOnMain);
  dispatcher.shutdown();
}

}  // namespace
}  // namespace lumorel::gtk
