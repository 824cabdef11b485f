/*
 * Collects statistics events, sends them in batches and keeps a copy on disk until the service has
 * settled them. An event goes from sendStats into queue_, a timer tick moves the whole queue to
 * inFlight_, and handleAnswer then removes the batch or puts it back at the front. While inFlight_
 * holds anything no further batch is formed. After shutdown sets stopped_, the remaining steps
 * return early, apart from its own final save.
 */
#include "LumorelPlugin/stats/stats_queue.h"

#include <iterator>

namespace lumorel {

// file_ and operations_ are built from deps_, not from the moved-from parameter, so deps_ must
// stay declared before them.
StatsQueue::StatsQueue(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      file_(*deps_.files, deps_.pendingFile),
      operations_(deps_.dispatcher->makeOperationQueue("stats", 1, QoS::Utility)) {}

StatsQueue::~StatsQueue() = default;

void StatsQueue::log(LogLevel level, const std::string& message) const {
  if (deps_.log) deps_.log(level, message);
}

size_t StatsQueue::queuedCount() const {
  MutexLock lock(queueMutex_);
  return queue_.size();
}

size_t StatsQueue::inFlightCount() const {
  MutexLock lock(queueMutex_);
  return inFlight_.size();
}

std::string StatsQueue::versionForUnnamedSender() {
  {
    // The lock covers the cached copy alone and is released before the callback below is called.
    MutexLock lock(queueMutex_);
    if (currentVersion_) return *currentVersion_;
  }
  // Only before the first tick: from then on the tick keeps the answer current.
  return deps_.currentVersionName ? deps_.currentVersionName() : std::string();
}

void StatsQueue::sendStats(const std::string& action, const std::optional<std::string>& versionName,
                           const std::optional<std::string>& oldVersionName,
                           const std::optional<StatsMetadata>& metadata, std::function<void()> onSent) {
  if (stopped_.load()) return;
  const EngineFields fields = deps_.identity();
  if (fields.previewSession) {
    log(LogLevel::debug, "Skipping sendStats during preview session.");
    return;
  }
  // Without an endpoint a new event is discarded here, unlike events already queued, which
  // flushStats leaves waiting.
  if (fields.statsUrl.empty()) return;
  std::string version = versionName ? *versionName : versionForUnnamedSender();
  // Applies to senders that named no version: an explicitly empty name is sent as empty, an
  // unknown current version as "builtin".
  if (!versionName && version.empty()) version = "builtin";

  QueuedStatsEvent queued;
  queued.event.info = createInfoObject(fields, deps_.provenance, std::nullopt);
  queued.event.info.version_name = std::move(version);
  queued.event.info.old_version_name = oldVersionName.value_or("");
  queued.event.info.action = action;
  queued.event.metadata = metadata;
  queued.event.timestamp = deps_.clock->wallMs();
  queued.onSent = std::move(onSent);
  {
    MutexLock lock(queueMutex_);
    // Tested again under the lock because shutdown may have started since the first test. It sets
    // the flag before taking its snapshot under this same lock, so an event is either in the saved
    // file or refused here, never queued after the save.
    if (stopped_.load()) return;
    while (queue_.size() >= kMaxEvents) queue_.pop_front();
    // With 200 events waiting, the oldest has just been removed, so the size is 200 again. Events
    // in flight are not counted here; persistStats and requeueStats apply the limit to both
    // together.
    queue_.push_back(std::move(queued));
  }
  scheduleStatsFlush();
}

void StatsQueue::scheduleStatsFlush() {
  if (stopped_.load()) return;
  // Once the timer stands it ticks until shutdown; later calls need not visit the main queue at all.
  {
    MutexLock lock(queueMutex_);
    if (flushTimer_ && flushTimer_->isValid()) return;
  }
  std::weak_ptr<StatsQueue> weak = weak_from_this();
  // The block holds a weak pointer, so a pending call does not keep the queue alive.
  deps_.dispatcher->main().async([weak] {
    auto self = weak.lock();
    if (!self || self->stopped_.load()) return;
    MutexLock lock(self->queueMutex_);
    // Several senders can pass the first test before this block runs; testing again here keeps
    // them from starting a timer each.
    if (self->flushTimer_ && self->flushTimer_->isValid()) return;
    // The queue owns the timer, so a strong pointer in its callback would form a cycle and neither
    // would be freed.
    self->flushTimer_ = self->deps_.dispatcher->scheduleRepeating(kFlushInterval, [weak] {
      if (auto queue = weak.lock()) queue->flushStats();
    });
  });
}

void StatsQueue::flushStats() {
  if (stopped_.load()) return;
  if (deps_.currentVersionName) {
    // Fetched before locking, so that senders are not held up while the name is looked up.
    std::string current = deps_.currentVersionName();
    MutexLock lock(queueMutex_);
    currentVersion_ = std::move(current);
  }
  if (deps_.session->isRemoteBlocked()) {
    log(LogLevel::debug, "Deferring stats flush until Retry-After expires.");
    return;
  }
  // Events queued before the endpoint was cleared wait for a new one rather than being sent nowhere.
  if (deps_.identity().statsUrl.empty()) return;
  std::vector<StatsEvent> batch;
  {
    MutexLock lock(queueMutex_);
    // One batch at a time: a tick during a request does nothing, and new events wait in queue_.
    if (!inFlight_.empty() || queue_.empty()) return;
    inFlight_.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    batch.reserve(inFlight_.size());
    // The operation gets copies of the events alone. The callbacks stay in inFlight_, where
    // handleAnswer finds them.
    for (const QueuedStatsEvent& queued : inFlight_) batch.push_back(queued.event);
  }
  // Saved before the request starts: the file then includes the batch, and a kill during the
  // request does not lose it.
  persistStats(false);
  std::weak_ptr<StatsQueue> weak = weak_from_this();
  operations_->addOperation([weak, batch = std::move(batch)] {
    if (auto self = weak.lock()) self->sendStatsBatch(batch);
  });
}

void StatsQueue::sendStatsBatch(const std::vector<StatsEvent>& events) {
  if (stopped_.load()) return;
  RequestResult result;
  auto request = deps_.session->makeRequest(deps_.identity().statsUrl, "POST", std::nullopt, true);
  if (request) {
    request->body = statsEventsToJson(events).dump(-1, ' ', false, Json::error_handler_t::replace);
    request->headers["Content-Type"] = "application/json";
    result = deps_.session->performRequest(*request, "sendStats", cancel_);
  } else {
    // With an error and no response, handleAnswer takes the path that puts the batch back for a
    // later try.
    result.error = HttpError{"HttpClient", http_error_code::kOther, "The request could not be made"};
  }
  // The answer is handled on the main queue; this operation does not wait for it, so the main queue
  // may wait for this one (at shutdown) without either being stuck. No new batch forms meanwhile:
  // the events stay in flight until the handler has settled them.
  std::weak_ptr<StatsQueue> weak = weak_from_this();
  deps_.dispatcher->main().async([weak, result] {
    if (auto self = weak.lock()) self->handleAnswer(result);
  });
}

void StatsQueue::handleAnswer(const RequestResult& result) {
  if (stopped_.load()) return;
  // Status 0 stands for no response at all.
  const int status = result.response ? result.response->status : 0;
  const RateLimitResult limited = deps_.session->handleRateLimit(status, !result.response, result.data,
                                                                 result.response);
  if (limited.rateLimited) {
    requeueStats();
  } else if (result.response && (status < 200 || status > 299)) {
    // These answers may change on a later try, so the batch is kept. Others outside 200 to 299 are
    // final: 503 goes back to the queue, 400 is dropped.
    if (status == 408 || status == 429 || status >= 500) {
      requeueStats();
      log(LogLevel::error, "Error sending stats batch");
      log(LogLevel::debug, "Retrying later, response code: " + std::to_string(status));
    } else {
      {
        MutexLock lock(queueMutex_);
        // Dropping the batch also discards its onSent callbacks without running them.
        inFlight_.clear();
      }
      log(LogLevel::error, "Dropping stats batch after permanent error");
      log(LogLevel::debug, "Response code: " + std::to_string(status));
    }
  } else if (!result.response) {
    requeueStats();
    const std::string description = result.error ? result.error->description : "The request timed out.";
    log(LogLevel::error, "Error sending stats batch");
    log(LogLevel::debug, "Response: " + result.data.value_or("nil") + ", Error: " + description);
  } else {
    std::vector<QueuedStatsEvent> sent;
    {
      MutexLock lock(queueMutex_);
      // Taken out under the lock but called without it, so a callback may itself call sendStats
      // without deadlock.
      sent.swap(inFlight_);
    }
    log(LogLevel::info, "Stats batch sent successfully");
    log(LogLevel::debug, "Sent " + std::to_string(sent.size()) + " events");
    for (QueuedStatsEvent& queued : sent) {
      if (!queued.onSent) continue;
      // An exception from one callback must not keep the others from running or skip the save at
      // the end.
      try {
        queued.onSent();
      } catch (...) {
      }
    }
  }
  // This save takes sent or dropped events out of the file; left there, they would be sent again
  // after a restart. The flag is tested again because a callback may have stopped the queue.
  if (!stopped_.load()) persistStats(false);
}

void StatsQueue::requeueStats() {
  if (stopped_.load()) return;
  {
    MutexLock lock(queueMutex_);
    if (inFlight_.empty()) return;
    // The batch is older than anything queued since, so it goes in front. Trimming then removes
    // its oldest events first: 150 returned plus 100 waiting make 250, and the first 50 of the
    // batch are lost with their callbacks.
    queue_.insert(queue_.begin(), std::make_move_iterator(inFlight_.begin()), std::make_move_iterator(inFlight_.end()));
    inFlight_.clear();
    while (queue_.size() > kMaxEvents) queue_.pop_front();
  }
  persistStats(false);
  scheduleStatsFlush();
}

void StatsQueue::persistStats(bool force) {
  // Held from the snapshot to the end of the write, so that an older snapshot cannot overwrite a
  // newer one.
  MutexLock persistLock(persistMutex_);
  if (stopped_.load() && !force) return;
  std::vector<StatsEvent> events;
  {
    MutexLock lock(queueMutex_);
    events.reserve(inFlight_.size() + queue_.size());
    for (const QueuedStatsEvent& queued : inFlight_) events.push_back(queued.event);
    for (const QueuedStatsEvent& queued : queue_) events.push_back(queued.event);
  }
  // In-flight events come first, so the oldest are cut: with 200 in flight and 30 queued, the file
  // omits the first 30, which are still in memory.
  if (events.size() > kMaxEvents) events.erase(events.begin(), events.end() - kMaxEvents);
  if (events.empty()) {
    file_.remove();
    return;
  }
  Status written = file_.write(events);
  // A failed write is logged and nothing more; the events remain in memory and the next save tries
  // again.
  if (!written.ok()) {
    log(LogLevel::error, "Failed to persist stats queue");
    log(LogLevel::debug, "Error: " + written.message());
  }
}

void StatsQueue::loadPendingStats() {
  if (deps_.currentVersionName) {
    std::string current = deps_.currentVersionName();
    MutexLock lock(queueMutex_);
    currentVersion_ = std::move(current);
  }
  file_.removeStrayTemporaries();
  if (!file_.exists()) return;
  auto restored = file_.read();
  // The unreadable file is left in place until a later save replaces or removes it.
  if (!restored.ok()) return;
  size_t size = 0;
  {
    MutexLock lock(queueMutex_);
    for (StatsEvent& event : *restored) {
      // Here the limit favours what is already queued: with 10 waiting and 200 in the file, the
      // first 190 are restored and the rest left out.
      if (queue_.size() >= kMaxEvents) break;
      queue_.push_back(QueuedStatsEvent{std::move(event), nullptr});
    }
    size = queue_.size();
  }
  if (size == 0) return;
  log(LogLevel::info, "Restored " + std::to_string(size) + " pending stats events");
  scheduleStatsFlush();
}

void StatsQueue::shutdown() {
  {
    MutexLock persistLock(persistMutex_);
    // Taking the persist lock waits for a save in progress, and later unforced saves see the flag
    // and return. The exchange makes a second call return at once.
    if (stopped_.exchange(true)) return;
  }
  cancel_->cancel();
  RepeatingTimerPtr timer;
  {
    MutexLock lock(queueMutex_);
    // Moved out under the lock and invalidated after it is released, so the timer code is not
    // entered with queueMutex_ held.
    timer = std::move(flushTimer_);
  }
  if (timer) timer->invalidate();
  persistStats(true);
  // The batch on the wire ends early (cancelled); its events were saved above and go again next start.
  operations_->cancelAll();
  operations_->waitUntilAllFinished();
}

}  // namespace lumorel
