#pragma once
// Delays handed to the thread-backed queues end up as steady-clock time points in nanoseconds: a
// delay of a few hundred years already overflows that, and an overflowed time point lies in the past,
// so the work would run at once. Longer delays are treated as this bound, which is as good as never.
#include <algorithm>
#include <chrono>

#include "platform/dispatch.h"

namespace lumorel {

inline constexpr Millis kLongestDelay = std::chrono::duration_cast<Millis>(std::chrono::hours(24 * 365 * 100));

// The delay within [0, kLongestDelay].
inline Millis boundedDelay(Millis delay) { return std::clamp(delay, Millis(0), kLongestDelay); }

}  // namespace lumorel
