#pragma once
// The main queue as a plain thread loop, for processes without a GUI toolkit (the tools, headless
// runs, tests of the real dispatcher). The thread that runs the loop is the main thread; until a loop
// runs, the thread that made the queue is. The GTK shell supplies its own main queue on the GLib
// context instead; someone else's loop can also drive this one with runPending()/timeUntilNextDue().
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class ThreadMainQueue final : public Queue {
 public:
  ThreadMainQueue();
  ~ThreadMainQueue() override;

  void async(Task task) override;
  WorkItemPtr asyncAfter(Millis delay, Task task) override;
  bool isCurrent() const override;

  // Runs tasks on the calling thread, which becomes the main thread, until stop(). A stop() that
  // came before the loop started ends the next loop at once.
  void runMainLoop();
  // Runs the loop until done() holds (checked after every task and at least every few milliseconds)
  // or the timeout passes. Returns done().
  bool runMainLoopUntil(const std::function<bool()>& done, Millis timeout);
  void stop();

  // Runs the tasks due now on the calling thread without waiting; returns how many ran.
  int runPending();
  // Time until the earliest delayed task falls due (zero when a task is ready now); absent when idle.
  std::optional<Millis> timeUntilNextDue() const;
  // Drops every waiting task; later submissions are dropped too (shutdown).
  void close();

  struct Delayed;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Moves due delayed tasks to the ready list.
  void promoteDue(TimePoint now) LUMOREL_REQUIRES(mutex_);
  // Takes the next ready task (null when none).
  Task takeReady() LUMOREL_REQUIRES(mutex_);
  void runTask(Task& task);

  mutable Mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Task> ready_ LUMOREL_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Delayed>> delayed_ LUMOREL_GUARDED_BY(mutex_);  // a min-heap on (due, seq)
  uint64_t nextSeq_ LUMOREL_GUARDED_BY(mutex_) = 0;
  bool stopRequested_ LUMOREL_GUARDED_BY(mutex_) = false;
  bool closed_ LUMOREL_GUARDED_BY(mutex_) = false;
  std::thread::id mainThread_ LUMOREL_GUARDED_BY(mutex_);
};

}  // namespace lumorel
