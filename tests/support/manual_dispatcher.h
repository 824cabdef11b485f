#pragma once
// A clock and a dispatcher that a unit test drives by hand. Nothing runs by itself: every queue
// (main, global, serial, operation) records its tasks, and they run on the test's own thread only when
// the test calls runUntilIdle() or advance(). advance() moves the clock and runs delayed work and timer
// ticks as they fall due, in time order (ties in submission order), so a ten-second time-out or a
// one-hour cutoff costs microseconds and every run is the same.
//
// Tasks may be submitted from any thread (code under test can start real threads); they still run
// only on the thread that calls runUntilIdle()/advance(), which must be the thread that made the
// dispatcher (the test's thread, which counts as the main thread). An operation queue's
// waitUntilAllFinished() runs that queue's waiting operations inline on the caller's thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch.h"

namespace lumorel {

class ManualClock final : public Clock {
 public:
  // Wall time starts at 2024-01-01T00:00:00Z, monotonic time at zero.
  static constexpr int64_t kDefaultWallMs = 1704067200000;

  explicit ManualClock(int64_t wallMs = kDefaultWallMs, int64_t monotonicMs = 0)
      : wall_(wallMs), monotonic_(monotonicMs) {}
  int64_t wallMs() const override { return wall_.load(); }
  int64_t monotonicMs() const override { return monotonic_.load(); }

  // A pause costs no real time: the clocks move on by it (not when stopped already). Work falling due
  // meanwhile runs at the test's next runUntilIdle()/advance().
  void sleepFor(Millis duration, std::stop_token stop = {}) override {
    if (!stop.stop_requested()) advance(duration);
  }

  // Nothing tells a waiter that a test moved the clock, so the wait ends after a short real slice
  // and the caller looks at the time again; a notification ends it at once.
  void waitUntil(std::condition_variable_any& condition, Mutex& mutex, int64_t deadlineMs) override
      LUMOREL_REQUIRES(mutex) {
    if (monotonic_.load() < deadlineMs) condition.wait_for(mutex, std::chrono::milliseconds(2));
  }

  // Moves both clocks forward. Use ManualDispatcher::advance to also run work that falls due.
  void advance(Millis by) {
    wall_ += by.count();
    monotonic_ += by.count();
  }
  // Sets the wall clock only (a user changing the date); monotonic time is untouched.
  void setWallMs(int64_t wallMs) { wall_.store(wallMs); }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> monotonic_;
};

class ManualDispatcher final : public Dispatcher {
 public:
  // Uses its own clock.
  ManualDispatcher();
  // Uses the test's clock (it must outlive the dispatcher).
  explicit ManualDispatcher(ManualClock& clock);
  ~ManualDispatcher() override;

  Queue& main() override;
  Queue& global(QoS qos) override;
  QueuePtr makeSerialQueue(const std::string& label, QoS qos) override;
  OperationQueuePtr makeOperationQueue(const std::string& name, int maxConcurrent, QoS qos) override;
  RepeatingTimerPtr scheduleRepeating(Millis interval, Task task) override;
  // A real thread, as in the product (the start-up clean-up runs beside the test's thread).
  StoppableThreadPtr startThread(std::function<void(std::stop_token)> body) override;
  // On the driver thread every queue's work runs in turn, so nothing could serve a wait for main.
  bool waitingForMainWouldStall() const override;

  ManualClock& clock() { return *clock_; }

  // Runs every task that is due now, including tasks those tasks submit, until none is left.
  // Returns how many ran.
  int runUntilIdle();
  // Moves the clock forward by `by`, running due work at the moment it falls due (the clock reads
  // that moment while it runs), then everything due at the end. Returns how many tasks ran.
  int advance(Millis by);
  // Runs the single earliest due task, if any.
  bool runOne();

  // Tasks due now, not yet run.
  size_t readyCount() const;
  // Tasks and timer ticks waiting for a later time (cancelled work is not counted).
  size_t delayedCount() const;
  // Monotonic time at which the next delayed task or tick falls due.
  std::optional<int64_t> nextDueMs() const;
  // Labels of the queues whose tasks are due now, in the order they would run ("main",
  // "global.utility", a serial queue's label, an operation queue's name) — for assertions about
  // where work was sent.
  std::vector<std::string> readyQueueLabels() const;

  struct Entry;
  class ManualQueue;
  class ManualOperationQueue;
  class ManualTimer;

 private:
  friend class ManualQueue;
  friend class ManualOperationQueue;
  friend class ManualTimer;

  void enqueue(std::shared_ptr<Entry> entry);
  // Takes the earliest entry due at or before `limitMs`; skips and drops cancelled ones.
  std::shared_ptr<Entry> takeDue(int64_t limitMs, const void* onlyOwner = nullptr);
  void runEntry(const std::shared_ptr<Entry>& entry);

  std::unique_ptr<ManualClock> ownedClock_;
  ManualClock* clock_;
  std::thread::id driverThread_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  uint64_t nextSeq_ = 0;

  // The queue whose task runs now on the driver thread (null when the test itself runs).
  const void* running_ = nullptr;

  std::shared_ptr<ManualQueue> main_;
  std::vector<std::shared_ptr<ManualQueue>> globals_;
};

}  // namespace lumorel
