#pragma once
// The Clock of the machine: the system's wall clock and its monotonic clock.
#include "platform/clock.h"

namespace lumorel {

// The system clocks.
class SystemClock final : public Clock {
 public:
  int64_t wallMs() const override;
  int64_t monotonicMs() const override;
  void sleepFor(std::chrono::milliseconds duration, std::stop_token stop = {}) override;
  void waitUntil(std::condition_variable_any& condition, Mutex& mutex, int64_t deadlineMs) override
      LUMOREL_REQUIRES(mutex);
};

}  // namespace lumorel
