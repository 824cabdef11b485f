#pragma once
// The remote block: after the service answered 429, no service traffic until the block ends. One
// block serves the whole process: the program builds it and hands it to every engine it makes (an
// engine given none keeps its own), and it lives in memory only, so a restart clears it. Tests build
// their own instances. Thread-safe: every member is read and written under the one lock.
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/thread_annotations.h"

namespace lumorel {

class RemoteBlock {
 public:
  struct Snapshot {
    double untilMs = 0;  // on the monotonic clock; 0 or less: no block
    std::string error;
    std::string message;
    bool statisticSent = false;
  };

  // Records a 429: a later end than the stored one wins (with its texts); with no block standing the
  // texts are stored alone; a shorter block never replaces a longer one.
  void record(double untilMs, const std::string& error, const std::string& message);
  // True while the block lasts; an expired block is cleared (its texts stay).
  bool isBlocked(int64_t monotonicNowMs);
  // The error and message of the last recorded 429.
  std::pair<std::string, std::string> current() const;
  Snapshot snapshot() const;

  // Sets the rate-limit statistic's sent mark; true when this call set it (it was clear before).
  bool markStatisticSent();
  void clearStatisticSent();

 private:
  mutable Mutex mutex_;
  Snapshot state_ LUMOREL_GUARDED_BY(mutex_);
};

}  // namespace lumorel
