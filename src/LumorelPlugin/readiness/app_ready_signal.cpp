/*
 * Hands each confirmation to one parked wait, or counts it when none is parked. signal() and
 * timeOut() compete for a waiter: whichever sets finished first under mutex_ runs its completion,
 * and the other leaves it alone. A positive count and a parked waiter never exist together, since
 * wait() parks only at zero and signal() counts only when it wakes no one.
 */
#include "LumorelPlugin/readiness/app_ready_signal.h"

#include <algorithm>

#include "LumorelPlugin/diagnostics/logger.h"

namespace lumorel::plugin {

AppReadySignal::AppReadySignal(Dispatcher& dispatcher, Logger& logger) : dispatcher_(dispatcher), logger_(logger) {}

void AppReadySignal::signal() {
  std::shared_ptr<Waiter> woken;
  {
    MutexLock lock(mutex_);
    // The oldest waiter is served first, and one signal wakes only one.
    while (!waiters_.empty() && !woken) {
      auto w = waiters_.front();
      waiters_.pop_front();
      if (!w->finished) woken = w;
    }
    if (!woken) {
      ++count_;
      return;
    }
    woken->finished = true;
  }
  // The cancel may come too late; a deadline already running then stops at the finished test in
  // timeOut().
  if (woken->deadline) woken->deadline->cancel();
  auto completion = std::move(woken->completion);
  dispatcher_.global(QoS::Default).async([completion] { completion(true); });
}

void AppReadySignal::wait(Millis timeout, Completion completion) {
  {
    MutexLock lock(mutex_);
    if (count_ > 0) {
      --count_;
    } else if (timeout.count() > 0) {
      auto waiter = std::make_shared<Waiter>();
      waiter->completion = std::move(completion);
      waiters_.push_back(waiter);
      // The waiter owns its deadline, so a strong reference in the callback would make a cycle.
      std::weak_ptr<Waiter> weak = waiter;
      std::weak_ptr<AppReadySignal> self = weak_from_this();
      waiter->deadline = dispatcher_.global(QoS::Default).asyncAfter(timeout, [self, weak, timeout] {
        auto s = self.lock();
        auto w = weak.lock();
        if (s && w) s->timeOut(w, timeout);
      });
      return;
    } else {
      // A poll that finds no confirmation waiting is no failure.
      logger_.debug("Semaphore wait timed out after " + std::to_string(timeout.count()) + "ms");
      if (completion) completion(false);
      return;
    }
  }
  if (completion) completion(true);
}

void AppReadySignal::timeOut(const std::shared_ptr<Waiter>& waiter, Millis timeout) {
  {
    MutexLock lock(mutex_);
    if (waiter->finished) return;
    waiter->finished = true;
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  }
  // The page did not confirm in time. That is an error only for a bundle on probation, and the
  // rollback check logs that one itself; the builtin bundle never needs to confirm.
  logger_.warn("Semaphore wait timed out after " + std::to_string(timeout.count()) + "ms");
  if (waiter->completion) waiter->completion(false);
}

// Parked waiters are left alone; only counted signals are dropped.
int64_t AppReadySignal::drain() {
  MutexLock lock(mutex_);
  const int64_t drained = count_;
  count_ = 0;
  return drained;
}

int64_t AppReadySignal::availableSignals() const {
  MutexLock lock(mutex_);
  return count_;
}

}  // namespace lumorel::plugin
