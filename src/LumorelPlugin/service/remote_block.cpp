#include "LumorelPlugin/service/remote_block.h"

namespace lumorel {

void RemoteBlock::record(double untilMs, const std::string& error, const std::string& message) {
  MutexLock lock(mutex_);
  if (untilMs > state_.untilMs) {
    state_.untilMs = untilMs;
    state_.error = error;
    state_.message = message;
  } else if (state_.untilMs <= 0) {
    // A hint without a time (0) still leaves its texts for current() while no block stands.
    state_.error = error;
    state_.message = message;
  }
}

bool RemoteBlock::isBlocked(int64_t nowMs) {
  MutexLock lock(mutex_);
  if (state_.untilMs <= 0) return false;
  if (state_.untilMs <= static_cast<double>(nowMs)) {
    state_.untilMs = 0;
    return false;
  }
  return true;
}

std::pair<std::string, std::string> RemoteBlock::current() const {
  MutexLock lock(mutex_);
  return {state_.error, state_.message};
}

RemoteBlock::Snapshot RemoteBlock::snapshot() const {
  MutexLock lock(mutex_);
  return state_;
}

bool RemoteBlock::markStatisticSent() {
  MutexLock lock(mutex_);
  // Test and set happen under one lock, so of several threads only one gets true until the mark is
  // cleared.
  if (state_.statisticSent) return false;
  state_.statisticSent = true;
  return true;
}

void RemoteBlock::clearStatisticSent() {
  MutexLock lock(mutex_);
  state_.statisticSent = false;
}

}  // namespace lumorel
