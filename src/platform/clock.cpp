/*
 * Reads the system and steady clocks, cut to whole milliseconds; only the steady one is unaffected
 * when the system time is set.
 */
#include "platform/clock.h"

#include <chrono>

namespace lumorel {

int64_t SystemClock::wallMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::monotonicMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace lumorel
