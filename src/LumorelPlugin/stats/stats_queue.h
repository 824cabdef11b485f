#pragma once
// The statistics queue behind the engine's reporter: events wait in memory (at most 200, the oldest
// pushed out first), mirrored in the pending file, and a one-second tick on the main queue sends the
// queue as JSON arrays, one batch at a time, from an operation queue of its own. A batch is cut to a
// byte budget under what a service takes; a 413 halves the budget and the batch goes again in smaller
// pieces (a single event refused so is dropped). Each batch carries an id, kept in the pending file,
// so that the same events go again under the same id. Failed attempts (no answer, 408, 5xx) back off
// exponentially, and the file is written only when what it holds has changed.
//
// Threads: sendStats from any thread, and it only takes the queue lock briefly — no file or network
// work on the caller's path. The tick, the answer handling and the onSent callbacks run on the main
// queue; the request runs on the operation queue and never waits for the main queue. Lock order where
// both are held: persistMutex_ (file writes and the stop flag) before queueMutex_.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumorelPlugin/service/engine_fields.h"
#include "LumorelPlugin/service/package_provenance.h"
#include "LumorelPlugin/service/service_session.h"
#include "LumorelPlugin/service/stats_reporter.h"
#include "LumorelPlugin/stats/pending_stats_file.h"
#include "LumorelPlugin/stats/stats_event.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/file_system.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class StatsQueue final : public StatsReporter, public std::enable_shared_from_this<StatsQueue> {
 public:
  static constexpr size_t kMaxEvents = 200;
  static constexpr Millis kFlushInterval{1000};
  // After n failed attempts in a row the next one waits 2^(n-1) ticks, at most this many.
  static constexpr int kMaxRetryTicks = 60;

  struct Dependencies {
    ServiceSession* session = nullptr;  // request conventions, the 429 handling and the remote block
    Dispatcher* dispatcher = nullptr;
    Clock* clock = nullptr;
    FileSystem* files = nullptr;
    std::filesystem::path pendingFile;  // Library/ovelo_pending_stats.json
    // The engine's identity values, read from memory only (currentVersionName is not used).
    EngineFieldsSource identity;
    // The current bundle's version name. Reads the store: called on the main queue only, and its
    // answer is kept for senders that name no version.
    std::function<std::string()> currentVersionName;
    PackageProvenance provenance;
    ServiceLog log;
  };

  explicit StatsQueue(Dependencies dependencies);
  ~StatsQueue() override;

  void sendStats(const std::string& action, const std::optional<std::string>& versionName,
                 const std::optional<std::string>& oldVersionName, const std::optional<StatsMetadata>& metadata,
                 std::function<void()> onSent) override;
  // Once at start-up: events left by the last run join the queue after anything queued since, up to 200.
  void loadPendingStats();
  // Writes the in-flight batch and the queue (the newest 200) to the pending file, or removes the
  // file when both are empty. Nothing once stopped, unless forced.
  void persistStats(bool force);
  // Stops for good and saves what is queued and in flight, for the next start.
  void shutdown() override;

  // One tick of the flush timer (main queue). Public for the benchmark.
  void flushStats();

  size_t queuedCount() const;
  size_t inFlightCount() const;

 private:
  void log(LogLevel level, const std::string& message) const;
  void scheduleStatsFlush();
  void sendStatsBatch(const std::vector<StatsEvent>& events, const std::string& batchId);
  void handleAnswer(const RequestResult& result);
  void handleTooLarge();
  void requeueStats();
  void dropInFlight();
  void backOff();
  std::string versionForUnnamedSender();

  Dependencies deps_;
  PendingStatsFile file_;
  OperationQueuePtr operations_;
  CancelFlagPtr cancel_ = std::make_shared<CancelFlag>();

  // statsPersistLock: serialises file writes and the stop flag's change.
  Mutex persistMutex_;
  std::atomic<bool> stopped_{false};
  // statsQueueLock.
  mutable Mutex queueMutex_;
  std::deque<QueuedStatsEvent> queue_ LUMOREL_GUARDED_BY(queueMutex_);
  std::vector<QueuedStatsEvent> inFlight_ LUMOREL_GUARDED_BY(queueMutex_);
  std::optional<std::string> currentVersion_ LUMOREL_GUARDED_BY(queueMutex_);
  RepeatingTimerPtr flushTimer_ LUMOREL_GUARDED_BY(queueMutex_);
  size_t inFlightBytes_ LUMOREL_GUARDED_BY(queueMutex_) = 0;
  // Lowered by each 413 and kept for the rest of the run.
  size_t batchBudget_ LUMOREL_GUARDED_BY(queueMutex_);
  // Counts every change of what the pending file would hold; the file is written only when it moved.
  uint64_t generation_ LUMOREL_GUARDED_BY(queueMutex_) = 0;
  std::optional<uint64_t> persistedGeneration_ LUMOREL_GUARDED_BY(persistMutex_);
  int failedAttempts_ LUMOREL_GUARDED_BY(queueMutex_) = 0;
  int ticksToSkip_ LUMOREL_GUARDED_BY(queueMutex_) = 0;
};

}  // namespace lumorel
