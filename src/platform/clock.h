#pragma once
#include <cstdint>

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
};

// The system clocks.
class SystemClock final : public Clock {
 public:
  int64_t wallMs() const override;
  int64_t monotonicMs() const override;
};

}  // namespace lumorel
