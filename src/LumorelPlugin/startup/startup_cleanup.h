#pragma once
// The start-up housekeeping: after a native-build change every downloaded bundle goes, then the
// engine's clean-up passes run (pending deletes, download folders, orphaned temp folders), and the
// native build is recorded as accepted. It runs once per process on its own thread; downloads wait
// for it (bounded) and cancel it when it takes too long.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/dispatch.h"
#include "platform/thread_annotations.h"

namespace lumorel {
class DefaultsStore;
}  // namespace lumorel

namespace lumorel::plugin {

class PluginContext;

inline constexpr const char* kLatestNativeBuildKey = "LatestNativeBuildVersion";
inline constexpr const char* kLegacyLatestNativeBuildKey = "LatestVersionNative";

// The native build the last completed clean-up accepted: the current key, else the legacy one, else "0".
std::string storedNativeBuild(const DefaultsStore& defaults);

struct CleanupTiming {
  // How long a download waits for the clean-up, then again after cancelling it.
  Millis firstWait{60000};
  Millis secondWait{60000};
  // The pause between two bundle deletions; returns early when the clean-up is cancelled. By default
  // the platform clock's.
  std::function<void(Millis, std::stop_token)> pause;
  Millis deletePace{75};
};

class StartupCleanup {
 public:
  // Engine, host, defaults, clock and logger come from the context. Without timing.pause the pace
  // between deletions is kept on the clock, as are the waits of downloads.
  StartupCleanup(PluginContext& context, CleanupTiming timing);
  // Cancels a running clean-up and waits for its thread.
  ~StartupCleanup();

  // At the end the default-channel persistence is asked whether its clean-up must retry: while it
  // must, the build is not recorded, so the next launch sees the change again.
  void start(bool resetWhenUpdate, bool startupResetDone, std::string currentBuildVersion);
  void waitForCleanupIfNeeded();
  bool isComplete() const;
  // Blocks until the clean-up thread has ended (or nothing was started); for orderly shutdown and tests.
  void join();
  // Asks a running clean-up to stop at its next check (shutdown); does not wait.
  void cancel();
  // A clean-up was started and has not finished its work.
  bool isRunning() const;

 private:
  void run(std::stop_token stop, bool resetWhenUpdate, bool startupResetDone, const std::string& currentBuild);
  bool mustRetryDefaultChannelCleanup() const;
  // Until the clean-up has left, or the clock's monotonic time reaches `deadline`; true when it left.
  bool waitForGroup(int64_t deadline) LUMOREL_EXCLUDES(stateMutex_);
  void leaveGroup() LUMOREL_EXCLUDES(stateMutex_);

  PluginContext& context_;
  CleanupTiming timing_;

  mutable Mutex stateMutex_;
  std::condition_variable_any groupDone_;
  int groupCount_ LUMOREL_GUARDED_BY(stateMutex_) = 0;
  bool cleanupComplete_ LUMOREL_GUARDED_BY(stateMutex_) = false;

  Mutex cleanupLock_;  // held by the clean-up thread for its whole run
  Mutex threadMutex_;
  StoppableThreadPtr cleanupThread_ LUMOREL_GUARDED_BY(threadMutex_);
};

}  // namespace lumorel::plugin
