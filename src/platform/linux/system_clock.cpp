/*
 * Reads wall and monotonic time in whole milliseconds, and builds a stoppable sleep and a deadline
 * wait on condition variables.
 */
#include "platform/linux/system_clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumorel {

int64_t SystemClock::wallMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::monotonicMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
  // A wait that nothing notifies: it ends at the deadline, or early through the stop token.
  Mutex mutex;
  std::condition_variable_any never;
  MutexLock lock(mutex);
  // The constant false sends a spurious wake-up back to waiting for the time left.
  never.wait_for(mutex, stop, duration, [] { return false; });
}

// The deadline is on the monotonicMs() scale: 1500 at a reading of 1200 waits at most 300 ms.
// Notifications and spurious wake-ups end it sooner, so callers must recheck their condition.
void SystemClock::waitUntil(std::condition_variable_any& condition, Mutex& mutex, int64_t deadlineMs) {
  const int64_t left = deadlineMs - monotonicMs();
  if (left > 0) condition.wait_for(mutex, std::chrono::milliseconds(left));
}

}  // namespace lumorel
