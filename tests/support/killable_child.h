#pragma once
// A forked child for the crash tests: it runs a piece of the product and is killed with SIGKILL at a
// chosen moment, the way a user or the system ends an app. The child exits 0 when its work returns and
// 3 when it throws; a child that ended by itself with another status fails the calling test.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace lumorel::testing {

struct KillTiming {
  // The parent kills the child this long after the start; none: the child ends by itself (or kills
  // itself at a step boundary).
  std::optional<std::chrono::microseconds> killAfter;
  // The delay counts from the child's call of ready() rather than from the fork, so that its own
  // set-up time does not eat into it. A child that never calls it is then never killed by the parent.
  bool fromReady = false;
};

// Runs `work` in a child process; `work` receives the ready() to call. True when SIGKILL ended it.
bool runKillableChild(const std::function<void(const std::function<void()>& ready)>& work, KillTiming timing,
                      const std::string& name = "the child");

}  // namespace lumorel::testing
