#pragma once
// Queues, delayed work and timers. The engine keeps the threading it was written for: a main queue
// for life-cycle, web-view and UI work; global queues for checks and downloads; serial queues for
// network completions; bounded operation queues for manifest files. The real implementation uses
// threads (and a GLib main context for the main queue in the shell); the manual one in tests runs
// due work deterministically when the test advances its clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace lumorel {

using Task = std::function<void()>;
using Millis = std::chrono::milliseconds;

enum class QoS { Background, Utility, Default, UserInitiated };

// A cancellable piece of scheduled work. Cancelling after it ran does nothing.
class WorkItem {
 public:
  virtual ~WorkItem() = default;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};
using WorkItemPtr = std::shared_ptr<WorkItem>;

// A queue runs submitted tasks; a serial queue one at a time in order, a concurrent one in any order.
// All methods may be called from any thread.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual void async(Task task) = 0;
  // Runs the task after the delay, unless the returned item was cancelled first.
  virtual WorkItemPtr asyncAfter(Millis delay, Task task) = 0;
  // True when the calling thread is currently running a task of this queue (for the main queue:
  // the calling thread is the main thread).
  virtual bool isCurrent() const = 0;
};
using QueuePtr = std::shared_ptr<Queue>;

// A repeating timer on the main queue; invalidate() stops it for good. The dispatcher keeps a timer
// running until then, also when its handle is dropped.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};
using RepeatingTimerPtr = std::shared_ptr<RepeatingTimer>;

// Operations run concurrently up to a width; waitUntilAllFinished blocks the caller (never call it
// from one of the queue's own operations).
class OperationQueue {
 public:
  virtual ~OperationQueue() = default;
  virtual void addOperation(Task task) = 0;
  virtual void cancelAll() = 0;  // operations not yet started are dropped
  virtual void waitUntilAllFinished() = 0;
  virtual int maxConcurrent() const = 0;
};
using OperationQueuePtr = std::shared_ptr<OperationQueue>;

// A thread of its own for one long piece of work that must be stoppable and joinable (the start-up
// clean-up). Destroying it requests the stop and joins, as std::jthread does.
class StoppableThread {
 public:
  virtual ~StoppableThread() = default;
  // Asks the body to stop through its stop token; does not wait.
  virtual void requestStop() = 0;
  virtual void join() = 0;
  virtual bool joinable() const = 0;
};
using StoppableThreadPtr = std::unique_ptr<StoppableThread>;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Queue& main() = 0;
  virtual Queue& global(QoS qos) = 0;
  virtual QueuePtr makeSerialQueue(const std::string& label, QoS qos) = 0;
  virtual OperationQueuePtr makeOperationQueue(const std::string& name, int maxConcurrent, QoS qos) = 0;
  // A timer that fires on the main queue every interval, first after one interval.
  virtual RepeatingTimerPtr scheduleRepeating(Millis interval, Task task) = 0;
  // Starts `body` on a thread of its own; its stop token is triggered by requestStop() or by
  // destroying the handle. A real thread in the manual dispatcher too: the body's waits and pauses
  // go through the clock.
  virtual StoppableThreadPtr startThread(std::function<void(std::stop_token)> body) = 0;
  // How many threads this machine runs at once; work split over helpers is sized by it.
  virtual int processorCount() const;
  bool isMainThread() const { return const_cast<Dispatcher*>(this)->main().isCurrent(); }
  // True when the calling thread is the only one that runs queued work (a manual test loop running
  // a global task): a wait there for main-queue work would never end, so such work runs in place.
  // Threaded dispatchers answer false.
  virtual bool waitingForMainWouldStall() const { return false; }
  // Runs on the main queue: directly when already on it, else asynchronously.
  void onMain(Task task) {
    if (isMainThread()) task(); else main().async(std::move(task));
  }
};

}  // namespace lumorel
