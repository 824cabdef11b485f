// One behaviour for the manual dispatcher of unit tests and the thread-backed one: order on a serial
// queue, delayed work not before its delay, cancellation, timers, operation-queue width, and which
// queue a task believes it runs on. Against real threads, waits have deadlines and time is asserted
// loosely ("not before", order), never as exact durations.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/thread_dispatcher.h"
#include "support/manual_dispatcher.h"

namespace lumorel {
namespace {

using namespace std::chrono_literals;

// What a contract test needs from either dispatcher. Tests wait through runUntil and not by
// sleeping, because the manual dispatcher runs nothing until it is driven.
class DispatchHarness {
 public:
  virtual ~DispatchHarness() = default;
  virtual Dispatcher& dispatcher() = 0;
  virtual const Clock& clock() = 0;
  // Drives the dispatcher on this thread (running the main queue, letting time pass) until done()
  // holds or maxWait of the dispatcher's time has gone by. Returns done().
  virtual bool runUntil(const std::function<bool()>& done, Millis maxWait) = 0;
  // Something an operation does for long enough that operations overlap where the queue lets them.
  virtual void busyWork() = 0;
};

class ManualHarness final : public DispatchHarness {
 public:
  Dispatcher& dispatcher() override { return dispatcher_; }
  const Clock& clock() override { return dispatcher_.clock(); }
  bool runUntil(const std::function<bool()>& done, Millis maxWait) override {
    // The limit is in the dispatcher's own time, which for this harness moves only when it is
    // advanced.
    const int64_t end = dispatcher_.clock().monotonicMs() + maxWait.count();
    while (true) {
      dispatcher_.runUntilIdle();
      if (done()) return true;
      auto next = dispatcher_.nextDueMs();
      if (!next || *next > end) return done();
      // Jumps straight to the next due moment, so no real time is spent. With work due at 40 and
      // 150 ms, the clock moves by 40 and then by 110.
      dispatcher_.advance(Millis(*next - dispatcher_.clock().monotonicMs()));
    }
  }
  // Everything runs on the test's thread, so there is no overlap to provoke.
  void busyWork() override {}

 private:
  ManualDispatcher dispatcher_;
};

class ThreadHarness final : public DispatchHarness {
 public:
  Dispatcher& dispatcher() override { return dispatcher_; }
  const Clock& clock() override { return clock_; }
  bool runUntil(const std::function<bool()>& done, Millis maxWait) override {
    // The calling thread acts as the main thread here, so main-queue work runs inside this call.
    return dispatcher_.mainLoop()->runMainLoopUntil(done, maxWait);
  }
  void busyWork() override { std::this_thread::sleep_for(5ms); }

 private:
  SystemClock clock_;
  ThreadDispatcher dispatcher_;
};

// Holds a factory and not a dispatcher, so each test starts with empty queues and no leftover
// timers.
struct HarnessKind {
  std::string name;
  std::function<std::unique_ptr<DispatchHarness>()> make;
  friend void PrintTo(const HarnessKind& kind, std::ostream* os) { *os << kind.name; }
};

// Generous: only a broken dispatcher comes near it.
constexpr Millis kDeadline = 10s;

class DispatcherContract : public ::testing::TestWithParam<HarnessKind> {
 protected:
  void SetUp() override { h_ = GetParam().make(); }
  Dispatcher& d() { return h_->dispatcher(); }
  int64_t now() { return h_->clock().monotonicMs(); }
  std::unique_ptr<DispatchHarness> h_;
};

TEST_P(DispatcherContract, SerialQueueRunsTasksOneAtATimeInSubmissionOrder) {
  auto queue = d().makeSerialQueue("network-response", QoS::Utility);
  constexpr int kTasks = 200;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  for (int i = 0; i < kTasks; ++i) {
    queue->async([&, i] {
      // exchange returns the earlier value, so true means another task was still inside. This has
      // to happen outside the lock, which would otherwise keep the tasks apart by itself and hide
      // an overlap.
      if (inside.exchange(true)) ++overlaps;
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      inside = false;
    });
  }
  ASSERT_TRUE(h_->runUntil(
      [&] {
        // The lock is needed because this condition runs on the test's thread while a queue thread
        // may be appending.
        std::lock_guard lock(mutex);
        return order.size() == kTasks;
      },
      kDeadline));
  EXPECT_EQ(overlaps.load(), 0);
  std::lock_guard lock(mutex);
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
}

TEST_P(DispatcherContract, DelayedWorkRunsOnItsQueueNoSoonerThanItsDelayAndInDueOrder) {
  auto serial = d().makeSerialQueue("serial", QoS::Utility);
  struct Target {
    std::string name;
    Queue* queue;
  };
  // Plain pointers suffice because serial and the dispatcher outlive every use of this list.
  const std::vector<Target> targets = {
      {"main", &d().main()}, {"global", &d().global(QoS::Utility)}, {"serial", serial.get()}};
  struct Run {
    std::string queue;
    int64_t delay;
    int64_t elapsed;
    bool onQueue;
  };
  std::mutex mutex;
  std::vector<Run> runs;
  // Taken before anything is scheduled, so the measured time can only be longer than the true wait
  // and the "not before" check holds.
  const int64_t start = now();
  for (const auto& target : targets) {
    // The longer delay is submitted first, so running in submission order would fail.
    for (int64_t delay : {150, 40}) {
      // target and delay are captured by value, since the loop variables are gone by the time the
      // task runs.
      target.queue->asyncAfter(Millis(delay), [&, target, delay] {
        std::lock_guard lock(mutex);
        runs.push_back({target.name, delay, now() - start, target.queue->isCurrent()});
      });
    }
  }
  ASSERT_TRUE(h_->runUntil(
      [&] {
        std::lock_guard lock(mutex);
        // Three queues with two delays each.
        return runs.size() == 6;
      },
      kDeadline));
  std::lock_guard lock(mutex);
  // Order is compared within a queue only; how tasks of different queues interleave is left open.
  // The 110 ms between the two delays leaves room for the global queue, whose tasks may run side
  // by side.
  std::map<std::string, std::vector<int64_t>> delaysInRunOrder;
  for (const auto& run : runs) {
    EXPECT_GE(run.elapsed, run.delay) << run.queue << " ran its " << run.delay << " ms task early";
    EXPECT_TRUE(run.onQueue) << run.queue;
    delaysInRunOrder[run.queue].push_back(run.delay);
  }
  for (const auto& target : targets)
    EXPECT_EQ(delaysInRunOrder[target.name], (std::vector<int64_t>{40, 150})) << target.name;
}

TEST_P(DispatcherContract, CancelledDelayedWorkNeverRuns) {
  auto serial = d().makeSerialQueue("serial", QoS::Utility);
  std::atomic<int> cancelledRan{0};
  std::vector<WorkItemPtr> items = {
      d().main().asyncAfter(50ms, [&] { ++cancelledRan; }),
      d().global(QoS::Background).asyncAfter(50ms, [&] { ++cancelledRan; }),
      serial->asyncAfter(50ms, [&] { ++cancelledRan; }),
  };
  for (auto& item : items) {
    EXPECT_FALSE(item->isCancelled());
    item->cancel();
    EXPECT_TRUE(item->isCancelled());
  }
  // Falls due at 200 ms, well after the 50 ms of the cancelled items, so any that had survived
  // would have run by then.
  std::atomic<bool> sentinel{false};
  auto kept = d().main().asyncAfter(200ms, [&] { sentinel = true; });
  ASSERT_TRUE(h_->runUntil([&] { return sentinel.load(); }, kDeadline));
  EXPECT_EQ(cancelledRan.load(), 0);
  kept->cancel();  // after it ran: nothing happens
}

TEST_P(DispatcherContract, RepeatingTimerTicksOnMainUntilInvalidated) {
  const int64_t start = now();
  std::vector<int64_t> ticks;  // main only
  bool alwaysOnMain = true;
  auto timer = d().scheduleRepeating(30ms, [&] {
    // Once false it stays false, so a single tick off the main thread is remembered.
    alwaysOnMain = alwaysOnMain && d().isMainThread();
    ticks.push_back(now() - start);
  });
  ASSERT_TRUE(h_->runUntil([&] { return ticks.size() >= 3; }, kDeadline));
  EXPECT_TRUE(timer->isValid());
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  // Compared again after a further 200 ms, time enough for about six more 30 ms ticks if
  // invalidate() did not work.
  const size_t ticksAtInvalidate = ticks.size();
  // Tick k may not come before (k + 1) periods: the third, k = 2, not before 90 ms.
  for (size_t k = 0; k < ticks.size(); ++k)
    EXPECT_GE(ticks[k], 30 * static_cast<int64_t>(k + 1)) << "tick " << k;
  EXPECT_TRUE(alwaysOnMain);

  // A timer that invalidates itself in its first tick ticks once.
  int selfStopping = 0;
  // Declared before it is assigned because the callback refers to it. Ticks run on main, which is
  // this thread, so none can come before the assignment is done.
  RepeatingTimerPtr second;
  second = d().scheduleRepeating(20ms, [&] {
    ++selfStopping;
    second->invalidate();
  });
  bool sentinel = false;
  d().main().asyncAfter(200ms, [&] { sentinel = true; });
  ASSERT_TRUE(h_->runUntil([&] { return sentinel; }, kDeadline));
  EXPECT_EQ(ticks.size(), ticksAtInvalidate);
  EXPECT_EQ(selfStopping, 1);
}

TEST_P(DispatcherContract, OperationQueueNeverRunsMoreThanItsWidthAtOnce) {
  auto queue = d().makeOperationQueue("manifest", 2, QoS::Utility);
  EXPECT_EQ(queue->maxConcurrent(), 2);
  std::atomic<int> active{0}, maxActive{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    queue->addOperation([&] {
      // The count includes this operation, so the highest value seen is the real number running
      // together.
      int now = ++active;
      int seen = maxActive.load();
      // Raises maxActive to now without losing a higher value from another thread. A failed
      // exchange reloads seen, and the loop ends once seen is at least now: with now 2 and seen 1
      // it stores 2.
      while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
      }
      // Keeps the operation active for a while; without it operations could finish too quickly
      // ever to overlap.
      h_->busyWork();
      --active;
      ++done;
    });
  }
  queue->waitUntilAllFinished();
  EXPECT_EQ(done.load(), 10);
  EXPECT_LE(maxActive.load(), 2);
  // Width 2 is a limit and not a promise: the manual dispatcher runs one operation at a time, so
  // only 1 can be asked for.
  EXPECT_GE(maxActive.load(), 1);
}

TEST_P(DispatcherContract, CancelAllDropsOperationsThatHaveNotStarted) {
  auto queue = d().makeOperationQueue("manifest", 1, QoS::Utility);
  std::atomic<bool> gate{false};
  std::atomic<int> later{0};
  std::atomic<int> first{0};
  // The first operation holds the only slot until the others are queued, then cancels them.
  queue->addOperation([&] {
    // The deadline keeps a broken queue from hanging the test. Under the manual dispatcher the
    // operation runs inside waitUntilAllFinished(), when the gate is already open.
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         !gate && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    ++first;
    // Called from inside a running operation: that one still finishes, and the five behind it are
    // dropped.
    queue->cancelAll();
  });
  for (int i = 0; i < 5; ++i) queue->addOperation([&] { ++later; });
  // Opened only after all five are queued, so the cancellation is sure to find them waiting.
  gate = true;
  queue->waitUntilAllFinished();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(later.load(), 0);

  // From outside: operations not yet started are dropped; the queue stays usable.
  gate = false;
  queue->addOperation([&] {
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         !gate && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
  });
  for (int i = 0; i < 5; ++i) queue->addOperation([&] { ++later; });
  // On real threads the gated operation may or may not have started by now, so nothing is asserted
  // about it. The five behind it cannot have started, since it holds or waits for the only slot.
  queue->cancelAll();
  gate = true;
  queue->waitUntilAllFinished();
  EXPECT_EQ(later.load(), 0);
  // A cancelled queue must still accept and run new work.
  queue->addOperation([&] { ++later; });
  queue->waitUntilAllFinished();
  EXPECT_EQ(later.load(), 1);
}

TEST_P(DispatcherContract, EachTaskSeesOnlyItsOwnQueueAsCurrent) {
  auto serialA = d().makeSerialQueue("a", QoS::Utility);
  auto serialB = d().makeSerialQueue("b", QoS::Utility);
  // The position in this array is the number used for the task and for the entries in seen.
  Queue* queues[] = {&d().main(), &d().global(QoS::Utility), serialA.get(), serialB.get()};
  EXPECT_TRUE(d().isMainThread()) << "the test's thread is the main thread";

  std::mutex mutex;
  std::map<int, std::vector<bool>> seen;
  for (int i = 0; i < 4; ++i) {
    queues[i]->async([&, i] {
      std::vector<bool> current;
      // Each task asks all four queues, so a queue that wrongly claims a foreign task is caught as
      // well.
      for (Queue* q : queues) current.push_back(q->isCurrent());
      std::lock_guard lock(mutex);
      seen[i] = current;
    });
  }
  ASSERT_TRUE(h_->runUntil(
      [&] {
        std::lock_guard lock(mutex);
        // Entries are keyed by task number, so four entries mean that each task has reported.
        return seen.size() == 4;
      },
      kDeadline));
  std::lock_guard lock(mutex);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(seen[i][j], i == j) << "task of queue " << i << ", asking queue " << j;
}

TEST_P(DispatcherContract, WorkSentToMainFromAnotherThreadRunsOnMain) {
  std::atomic<bool> ran{false}, onMain{false}, offMainThere{true};
  std::thread other([&] {
    offMainThere = !d().isMainThread();
    d().onMain([&] {
      onMain = d().isMainThread();
      ran = true;
    });
  });
  // The main thread is blocked here and runs no queue, so this join also shows that onMain()
  // returns without waiting for its work.
  other.join();
  ASSERT_TRUE(h_->runUntil([&] { return ran.load(); }, kDeadline));
  EXPECT_TRUE(offMainThere.load());
  EXPECT_TRUE(onMain.load());
}

TEST_P(DispatcherContract, ClockNeverGoesBackwardsAndDelaysMoveIt) {
  const int64_t before = now();
  bool ran = false;
  d().main().asyncAfter(20ms, [&] { ran = true; });
  ASSERT_TRUE(h_->runUntil([&] { return ran; }, kDeadline));
  EXPECT_GE(now(), before + 20);
  // A clock that counted seconds, or started at zero with the process, would fall far below this
  // bound.
  EXPECT_GT(h_->clock().wallMs(), 1577836800000) << "wall time is milliseconds since 1970";
}

// Runs every test above once per dispatcher, with the name as the end of the test's name.
INSTANTIATE_TEST_SUITE_P(
    Dispatchers, DispatcherContract,
    ::testing::Values(HarnessKind{"Manual", [] { return std::make_unique<ManualHarness>(); }},
                      HarnessKind{"Thread", [] { return std::make_unique<ThreadHarness>(); }}),
    [](const auto& info) { return info.param.name; });

// ---- the thread-backed dispatcher only ----

TEST(ThreadDispatcher, GlobalQueueDoesNotStarveWhenItsTasksBlock) {
  ThreadDispatcher dispatcher;
  // Many tasks each wait for one that comes last: with a fixed small pool this would never finish.
  constexpr int kBlocked = 12;
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  for (int i = 0; i < kBlocked; ++i) {
    dispatcher.global(QoS::Utility).async([&] {
      // A blocked task gives up at the deadline, so a pool that is too small makes the test fail
      // rather than hang.
      for (auto until = std::chrono::steady_clock::now() + kDeadline;
           !release && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
      ++finished;
    });
  }
  // Submitted last, behind twelve tasks that occupy a thread each; it only gets to run if the
  // queue adds another thread for it.
  dispatcher.global(QoS::Utility).async([&] { release = true; });
  ASSERT_TRUE(dispatcher.mainLoop()->runMainLoopUntil([&] { return finished == kBlocked; }, kDeadline));
}

TEST(ThreadDispatcher, ShutdownDropsWaitingWorkAndJoinsEveryThread) {
  // Shared and captured by value, so a task that ran after the inner block would still have a
  // valid counter to raise.
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> started{false};
  {
    ThreadDispatcher dispatcher;
    auto serial = dispatcher.makeSerialQueue("s", QoS::Utility);
    serial->async([&, ran] {
      started = true;
      std::this_thread::sleep_for(50ms);  // still running when shutdown begins: it finishes
      ++*ran;
    });
    // Waits behind the sleeping task on the same queue, so shutdown finds it not yet started.
    serial->async([ran] { ++*ran; });
    // This and the next two lines leave work in the other places where it can wait: a delay, the
    // main queue, which nobody runs here, and a repeating timer.
    dispatcher.global(QoS::Default).asyncAfter(10s, [ran] { ++*ran; });
    dispatcher.main().async([ran] { ++*ran; });
    dispatcher.scheduleRepeating(1ms, [ran] { ++*ran; });
    // Without this wait shutdown could come before the first task starts and drop it too, and the
    // count would be 0.
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         !started && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    ASSERT_TRUE(started.load());
    dispatcher.shutdown();
    EXPECT_EQ(ran->load(), 1) << "only the running task completes";
    serial->async([ran] { ++*ran; });  // after shutdown: dropped, not a crash
  }
  // Checked again after the destructor, which must not run any dropped work either.
  EXPECT_EQ(ran->load(), 1);
}

TEST(ThreadDispatcher, MainLoopStopsOnRequestFromAnotherThread) {
  ThreadDispatcher dispatcher;
  std::atomic<bool> ranBeforeStop{false};
  dispatcher.main().async([&] { ranBeforeStop = true; });
  // The other thread only schedules the stop; stopMainLoop() itself is called on the main queue 20
  // ms later, from inside the loop it ends.
  std::thread stopper([&] { dispatcher.main().asyncAfter(20ms, [&] { dispatcher.stopMainLoop(); }); });
  stopper.join();
  const auto start = std::chrono::steady_clock::now();
  // Returns only when the loop is stopped, so a lost request would block here.
  dispatcher.runMainLoop();
  EXPECT_TRUE(ranBeforeStop.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline);
}

}  // namespace
}  // namespace lumorel

// ---- the manual dispatcher's own promises to unit tests ----

namespace lumorel {
namespace {

TEST(ManualDispatcher, AdvanceRunsDueWorkInTimeOrderWithTheClockReadingEachMoment) {
  ManualDispatcher d;
  const int64_t t0 = d.clock().monotonicMs();
  const int64_t wall0 = d.clock().wallMs();
  std::vector<std::pair<std::string, int64_t>> log;
  // Notes each event with the clock's reading at that moment, relative to the start, so that one
  // comparison checks both order and time.
  auto at = [&](std::string what) { log.emplace_back(std::move(what), d.clock().monotonicMs() - t0); };

  int ticks = 0;
  auto timer = d.scheduleRepeating(1000ms, [&] {
    at("tick");
    // Adds work in the middle of an advance. It falls due at 1100, so it must run in the same
    // advance and before the tick at 2000.
    if (++ticks == 1) d.main().asyncAfter(100ms, [&] { at("after first tick"); });
  });
  // This and the next task fall due at the same moment on different queues; the expected log has
  // them in the order they were submitted.
  d.global(QoS::Utility).asyncAfter(2500ms, [&] { at("global 2500"); });
  d.main().asyncAfter(2500ms, [&] { at("main 2500"); });
  d.main().async([&] { at("now"); });
  EXPECT_TRUE(log.empty()) << "nothing runs until the test drives it";
  EXPECT_EQ(d.readyCount(), 1u);
  // The timer's next tick and the two tasks at 2500 ms.
  EXPECT_EQ(d.delayedCount(), 3u);
  EXPECT_EQ(d.nextDueMs(), t0 + 1000);

  // Returns the number of tasks run: one immediate, three ticks, one added by the first tick and
  // two at 2500 ms.
  EXPECT_EQ(d.advance(3000ms), 7);
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"now", 0},          {"tick", 1000}, {"after first tick", 1100}, {"tick", 2000}, {"global 2500", 2500},
      {"main 2500", 2500}, {"tick", 3000}};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(d.clock().monotonicMs(), t0 + 3000);
  EXPECT_EQ(d.clock().wallMs(), wall0 + 3000);

  timer->invalidate();
  // Only the timer was left, so nothing runs once it is invalidated.
  EXPECT_EQ(d.advance(10000ms), 0);
  EXPECT_EQ(d.clock().monotonicMs(), t0 + 13000) << "advance moves the clock even when nothing is due";
}

TEST(ManualDispatcher, WaitingForAnOperationQueueRunsOnlyItsOperationsInline) {
  ManualDispatcher d;
  auto manifest = d.makeOperationQueue("manifest", 4, QoS::Utility);
  auto other = d.makeOperationQueue("other", 1, QoS::Utility);
  std::vector<std::string> ran;
  d.main().async([&] { ran.push_back("main"); });
  other->addOperation([&] { ran.push_back("other"); });
  manifest->addOperation([&] {
    ran.push_back("file 1");
    // Added while the queue is being waited for: it goes behind file 2, and the wait covers it
    // too.
    manifest->addOperation([&] { ran.push_back("file 3, added by file 1"); });
  });
  manifest->addOperation([&] { ran.push_back("file 2"); });
  manifest->waitUntilAllFinished();
  EXPECT_EQ(ran, (std::vector<std::string>{"file 1", "file 2", "file 3, added by file 1"}));
  // Waiting must leave work of other queues where it was, still ready and in order.
  EXPECT_EQ(d.readyQueueLabels(), (std::vector<std::string>{"main", "other"}));
  d.runUntilIdle();
  // Three from manifest, plus main and other, which run only now.
  EXPECT_EQ(ran.size(), 5u);
}

TEST(ThreadMainQueue, AnotherLoopCanDriveItOneTurnAtATime) {
  ThreadMainQueue queue;
  // An empty queue has no next moment, while zero means that work is ready now. An outer loop can
  // use this to decide how long to sleep.
  EXPECT_EQ(queue.timeUntilNextDue(), std::nullopt);
  std::vector<std::string> ran;
  queue.async([&] {
    ran.push_back("first");
    queue.async([&] { ran.push_back("posted by first"); });
  });
  queue.async([&] { ran.push_back("second"); });
  EXPECT_EQ(queue.timeUntilNextDue(), Millis(0));
  // The turn takes the two tasks queued before it began. A task that keeps posting itself
  // therefore cannot hold up the loop that drives the queue.
  EXPECT_EQ(queue.runPending(), 2) << "work posted during a turn waits for the next turn";
  EXPECT_EQ(queue.runPending(), 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted by first"}));

  queue.asyncAfter(10s, [&] { ran.push_back("later"); });
  auto wait = queue.timeUntilNextDue();
  ASSERT_TRUE(wait);
  // A range, because real time passes between scheduling and asking.
  EXPECT_GT(*wait, 9s);
  EXPECT_LE(*wait, 10s);
  EXPECT_EQ(queue.runPending(), 0);
  // Holds on this thread even though no task is running.
  EXPECT_TRUE(queue.isCurrent());
}

TEST(ThreadDispatcher, TimersAndDelayedWorkUseASuppliedMainQueue) {
  auto supplied = std::make_shared<ThreadMainQueue>();
  ThreadDispatcher d(supplied);
  // The dispatcher has no loop of its own when the main queue is supplied, so the owner of that
  // queue must drive it, as this test does below.
  EXPECT_EQ(d.mainLoop(), nullptr);
  EXPECT_EQ(&d.main(), supplied.get());
  int ticks = 0;
  auto timer = d.scheduleRepeating(10ms, [&] { ++ticks; });
  bool hopped = false;
  // Goes to a worker thread and back, showing that onMain() also uses the supplied queue.
  d.global(QoS::Utility).async([&] { d.onMain([&] { hopped = d.isMainThread(); }); });
  // Needs both the ticks and the hop, so neither can pass on the strength of the other.
  ASSERT_TRUE(supplied->runMainLoopUntil([&] { return ticks >= 2 && hopped; }, kDeadline));
  timer->invalidate();
}

}  // namespace
}  // namespace lumorel
