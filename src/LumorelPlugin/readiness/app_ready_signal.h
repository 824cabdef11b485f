#pragma once
// The hand-off between the web application's confirmation (notifyAppReady) and whoever waits for it.
// A counting semaphore whose waits never block a thread: a wait either takes a signal left over from
// earlier, or parks a completion that runs when the next signal arrives or when its deadline passes
// (delayed work on the dispatcher, so a manual clock drives it in tests). Thread-safe.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch.h"
#include "platform/thread_annotations.h"

namespace lumorel {
class Logger;
}

namespace lumorel::plugin {

// Held in a shared_ptr: pending deadlines hold it weakly.
class AppReadySignal : public std::enable_shared_from_this<AppReadySignal> {
 public:
  // Receives true when a signal was taken, false when the deadline passed first.
  using Completion = std::function<void(bool signalled)>;

  AppReadySignal(Dispatcher& dispatcher, Logger& logger);

  void signal();
  // With a zero timeout the outcome is decided at once, on the calling thread. Otherwise the
  // completion runs on the global queue of default quality of service.
  void wait(Millis timeout, Completion completion);

  // Takes every signal left over (none is waited for); returns how many there were.
  int64_t drain();

  int64_t availableSignals() const;

 private:
  struct Waiter {
    Completion completion;
    WorkItemPtr deadline;
    bool finished = false;
  };
  void timeOut(const std::shared_ptr<Waiter>& waiter, Millis timeout);

  Dispatcher& dispatcher_;
  Logger& logger_;
  mutable Mutex mutex_;
  int64_t count_ LUMOREL_GUARDED_BY(mutex_) = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_ LUMOREL_GUARDED_BY(mutex_);
};

}  // namespace lumorel::plugin
