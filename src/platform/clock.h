#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <stop_token>

#include "platform/thread_annotations.h"

namespace lumorel {

// Every timing decision of the product reads time through this interface, so that tests can run a
// ten-second time-out or a one-hour cutoff by advancing a manual clock. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, milliseconds since 1970-01-01T00:00:00Z.
  virtual int64_t wallMs() const = 0;
  // Monotonic time in milliseconds from an arbitrary origin; never goes backwards.
  virtual int64_t monotonicMs() const = 0;
  // Waits `duration`, or returns early once `stop` is requested. Every pause of the engine goes
  // through here; a manual clock moves its time forward instead of waiting.
  virtual void sleepFor(std::chrono::milliseconds duration, std::stop_token stop = {}) = 0;
  // One wait on `condition` with `mutex` held: returns when notified, when monotonicMs() has reached
  // `deadlineMs`, or spuriously. Callers loop on their own condition and the deadline, so that
  // bounded waits between threads keep this clock's time (a manual clock's deadline passes only
  // when a test moves it).
  virtual void waitUntil(std::condition_variable_any& condition, Mutex& mutex, int64_t deadlineMs)
      LUMOREL_REQUIRES(mutex) = 0;
};

}  // namespace lumorel
