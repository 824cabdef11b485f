#pragma once
// What a 429 answer says: its error and message texts and until when the service asks to be left
// alone.
#include <cstdint>
#include <optional>
#include <string>

namespace lumorel {

struct RateLimitHint {
  std::string error;    // "too_many_requests" unless the body names another
  std::string message;  // "Too many requests" unless the body gives one
  double untilMs = 0;   // end of the block in ms since 1970, at most a day ahead; 0: no block
};

// Reads the "Retry-After" header (seconds only) first, then the body's "retryAfterSeconds" and
// "rateLimitResetAt" (inside "moreInfo" when the key is there, else at the top level).
RateLimitHint readRateLimitHint(const std::optional<std::string>& body, const std::optional<std::string>& retryAfter,
                                int64_t nowMs);

// Whole seconds from now to the block's end, as the warning reports them: 0 to 86 400.
int64_t secondsUntil(double untilMs, int64_t nowMs);

inline constexpr double kLongestBlockMs = 86'400'000;

}  // namespace lumorel
