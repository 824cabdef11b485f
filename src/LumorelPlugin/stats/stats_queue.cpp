/*
 * Collects statistics events and posts them in batches, holding them in queue_ while they wait and
 * in inFlight_ from the tick that takes them until their answer is settled. sendStats fills queue_
 * and sees that the timer runs; flushStats moves the front of queue_ to inFlight_, and
 * sendStatsBatch posts it. Unless the queue has stopped, handleAnswer then finishes, drops or
 * requeues those events, and only an empty inFlight_ lets the next batch form. Code that changes
 * what the file would hold must raise generation_ under queueMutex_, or persistStats skips the
 * write.
 */
#include "LumorelPlugin/stats/stats_queue.h"

#include <algorithm>
#include <iterator>

#include "LumorelPlugin/stats/stats_batch.h"

namespace lumorel {

// file_ and operations_ are built from deps_, so deps_ has to stay declared before them.
StatsQueue::StatsQueue(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      file_(*deps_.files, deps_.pendingFile),
      operations_(deps_.dispatcher->makeOperationQueue("stats", 1, QoS::Utility)),
      batchBudget_(kStatsBatchBudgetBytes) {}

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
  if (fields.statsUrl.empty()) return;
  std::string version = versionName ? *versionName : versionForUnnamedSender();
  // Only a sender that names no version gets "builtin"; a version given as an empty text stays
  // empty.
  if (!versionName && version.empty()) version = "builtin";

  QueuedStatsEvent queued;
  queued.event.info = createInfoObject(fields, deps_.provenance, std::nullopt);
  queued.event.info.version_name = std::move(version);
  queued.event.info.old_version_name = oldVersionName.value_or("");
  queued.event.info.action = action;
  queued.event.metadata = metadata;
  queued.event.timestamp = deps_.clock->wallMs();
  queued.onSent = std::move(onSent);
  // Cut first, measure after: flushStats adds up encodedBytes and never measures the event again.
  boundStatsEvent(queued.event);
  queued.encodedBytes = encodedSize(queued.event);
  {
    MutexLock lock(queueMutex_);
    // Checked again under the lock so that no event is lost at shutdown. An event that passes here
    // is in queue_ before the lock is released, and shutdown sets the flag before its last
    // persistStats takes this lock, so that save includes it.
    if (stopped_.load()) return;
    while (queue_.size() >= kMaxEvents) queue_.pop_front();
    queue_.push_back(std::move(queued));
    ++generation_;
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
  deps_.dispatcher->main().async([weak] {
    auto self = weak.lock();
    if (!self || self->stopped_.load()) return;
    MutexLock lock(self->queueMutex_);
    // Several senders can pass the check above before the first of these tasks runs; this second
    // look keeps them from starting a timer each.
    if (self->flushTimer_ && self->flushTimer_->isValid()) return;
    self->flushTimer_ = self->deps_.dispatcher->scheduleRepeating(kFlushInterval, [weak] {
      if (auto queue = weak.lock()) queue->flushStats();
    });
  });
}

void StatsQueue::flushStats() {
  if (stopped_.load()) return;
  if (deps_.currentVersionName) {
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
  std::string batchId;
  bool waiting = false;
  {
    MutexLock lock(queueMutex_);
    if (!inFlight_.empty() || queue_.empty()) return;
    // Ticks count down only while there is something to send and the remote block is off. No event
    // leaves queue_ on a skipped tick.
    if (ticksToSkip_ > 0) {
      --ticksToSkip_;
      waiting = true;
    } else {
      // A batch that went out before goes again as it was, under its id; new events fill one up to the
      // budget (at least one event, whatever its size).
      batchId = queue_.front().batchId;
      // Events of 100 and 50 bytes make 2 + 100 + 1 + 50 = 153, the second one bringing its comma.
      size_t count = 0, bytes = 2;  // the brackets
      for (const QueuedStatsEvent& queued : queue_) {
        // A new batch has an empty id and so ends at the first event that already has one; a
        // repeated batch ends at the first event with another id or none.
        if (queued.batchId != batchId) break;
        const size_t added = queued.encodedBytes + (count > 0 ? 1 : 0);
        // The budget binds new batches only. Cutting a repeated one would send different content
        // under an id the service may have stored.
        if (batchId.empty() && count > 0 && bytes + added > batchBudget_) break;
        bytes += added;
        ++count;
      }
      const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(count);
      inFlight_.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
      queue_.erase(queue_.begin(), end);
      inFlightBytes_ = bytes;
      // Raising generation_ here is what makes the persistStats call below write the new id before
      // the request starts.
      if (batchId.empty()) {
        batchId = newStatsBatchId();
        for (QueuedStatsEvent& queued : inFlight_) queued.batchId = batchId;
        ++generation_;
      }
      batch.reserve(inFlight_.size());
      // Copied, not moved: inFlight_ keeps the originals for a requeue and for their callbacks,
      // and the operation reads its copy without the lock.
      for (const QueuedStatsEvent& queued : inFlight_) batch.push_back(queued.event);
    }
  }
  // Before the request: a kill after the service stored the batch must leave its id on disk. While
  // waiting, only events queued meanwhile are written (and nothing when none came).
  persistStats(false);
  if (waiting) return;
  std::weak_ptr<StatsQueue> weak = weak_from_this();
  operations_->addOperation([weak, batch = std::move(batch), batchId = std::move(batchId)] {
    if (auto self = weak.lock()) self->sendStatsBatch(batch, batchId);
  });
}

void StatsQueue::sendStatsBatch(const std::vector<StatsEvent>& events, const std::string& batchId) {
  // The events are still in inFlight_ here, so the save at shutdown covers them.
  if (stopped_.load()) return;
  RequestResult result;
  auto request = deps_.session->makeRequest(deps_.identity().statsUrl, "POST", std::nullopt, true);
  if (request) {
    // The same dump settings as in encodedSize, so the bytes counted for the budget are those of
    // the body.
    request->body = statsEventsToJson(events).dump(-1, ' ', false, Json::error_handler_t::replace);
    request->headers["Content-Type"] = "application/json";
    request->headers[kStatsBatchIdHeader] = batchId;
    result = deps_.session->performRequest(*request, "sendStats", cancel_);
  } else {
    // With no response set, handleAnswer treats this like a failed connection: back off and try
    // again.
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
  const int status = result.response ? result.response->status : 0;
  const RateLimitResult limited = deps_.session->handleRateLimit(status, !result.response, result.data,
                                                                 result.response);
  // No backOff here: flushStats holds back by itself while the session reports the remote block.
  if (limited.rateLimited) {
    requeueStats();
  } else if (result.response && status == 413) {
    handleTooLarge();
  } else if (result.response && (status < 200 || status > 299)) {
    // These may pass with time, so the events are kept. Other statuses outside 200-299, such as
    // 400, would meet the same refusal again, and the batch is dropped.
    if (status == 408 || status == 429 || status >= 500) {
      backOff();
      requeueStats();
      log(LogLevel::error, "Error sending stats batch");
      log(LogLevel::debug, "Retrying later, response code: " + std::to_string(status));
    } else {
      dropInFlight();
      log(LogLevel::error, "Dropping stats batch after permanent error");
      log(LogLevel::debug, "Response code: " + std::to_string(status));
    }
  } else if (!result.response) {
    backOff();
    requeueStats();
    const std::string description = result.error ? result.error->description : "The request timed out.";
    log(LogLevel::error, "Error sending stats batch");
    log(LogLevel::debug, "Response: " + result.data.value_or("nil") + ", Error: " + description);
  } else {
    // The events are taken out under the lock but their callbacks run without it, since a callback
    // may call sendStats, which takes the same lock.
    std::vector<QueuedStatsEvent> sent;
    {
      MutexLock lock(queueMutex_);
      sent.swap(inFlight_);
      ++generation_;
      failedAttempts_ = 0;
      ticksToSkip_ = 0;
    }
    log(LogLevel::info, "Stats batch sent successfully");
    log(LogLevel::debug, "Sent " + std::to_string(sent.size()) + " events");
    for (QueuedStatsEvent& queued : sent) {
      if (!queued.onSent) continue;
      // A callback that throws must not keep the remaining ones from running.
      try {
        queued.onSent();
      } catch (...) {
      }
    }
  }
  // Writes the file after a sent or dropped batch. After a requeue that was already saved,
  // generation_ has not moved and this does nothing.
  if (!stopped_.load()) persistStats(false);
}

// The onSent callbacks are discarded with the events and never run.
void StatsQueue::dropInFlight() {
  MutexLock lock(queueMutex_);
  inFlight_.clear();
  ++generation_;
  // The service answered: it is there.
  failedAttempts_ = 0;
  ticksToSkip_ = 0;
}

void StatsQueue::backOff() {
  MutexLock lock(queueMutex_);
  failedAttempts_ = std::min(failedAttempts_ + 1, 30);
  // Failures 1, 2, 3 and 4 skip 0, 1, 3 and 7 ticks; the seventh gives 63, held to 60. The inner
  // limit of 6 keeps the shift small however long the failures last.
  ticksToSkip_ = std::min(kMaxRetryTicks, (1 << std::min(failedAttempts_ - 1, 6)) - 1);
}

void StatsQueue::handleTooLarge() {
  std::string action;
  bool single = false;
  {
    MutexLock lock(queueMutex_);
    if (inFlight_.empty()) return;
    single = inFlight_.size() == 1;
    action = inFlight_.front().event.info.action.value_or("");
    // The size of the refused batch counts as well as the budget: with a budget of 524288 and a
    // batch of 200000 bytes the new budget is 100000. Half the old budget, 262144, would let the
    // same batch form again.
    if (!single) {
      // Not stored: its pieces are new batches with ids of their own.
      batchBudget_ = std::max<size_t>(1, std::min(batchBudget_, inFlightBytes_ / 2));
      for (QueuedStatsEvent& queued : inFlight_) queued.batchId.clear();
      ++generation_;
    }
  }
  // dropInFlight takes queueMutex_ itself, so it is called after the block above has released it.
  if (single) {
    dropInFlight();
    log(LogLevel::error, "Dropping stats batch after permanent error");
    log(LogLevel::debug, "Response code: 413");
    log(LogLevel::warn, "Stats event larger than the service accepts, dropped: " + action);
    return;
  }
  {
    MutexLock lock(queueMutex_);
    failedAttempts_ = 0;
    ticksToSkip_ = 0;
  }
  log(LogLevel::info, "Stats batch larger than the service accepts, sending it in smaller batches");
  log(LogLevel::debug, "Response code: 413");
  requeueStats();
}

void StatsQueue::requeueStats() {
  if (stopped_.load()) return;
  {
    MutexLock lock(queueMutex_);
    if (inFlight_.empty()) return;
    // Put back at the front, in order and with their ids, so that the next flush finds the
    // repeated batch first.
    queue_.insert(queue_.begin(), std::make_move_iterator(inFlight_.begin()), std::make_move_iterator(inFlight_.end()));
    inFlight_.clear();
    // The in-flight events followed by the queue are the same list as before: nothing changed unless
    // the oldest are pushed out.
    if (queue_.size() > kMaxEvents) ++generation_;
    while (queue_.size() > kMaxEvents) queue_.pop_front();
  }
  persistStats(false);
  scheduleStatsFlush();
}

void StatsQueue::persistStats(bool force) {
  // Held through the whole write, so two callers cannot write the file in the wrong order. The
  // entries are copied under queueMutex_, which is released before the file is touched, so senders
  // do not wait for the disk.
  MutexLock persistLock(persistMutex_);
  if (stopped_.load() && !force) return;
  std::vector<PendingStatsEntry> entries;
  uint64_t generation = 0;
  {
    MutexLock lock(queueMutex_);
    generation = generation_;
    if (persistedGeneration_ == generation) return;
    entries.reserve(inFlight_.size() + queue_.size());
    for (const QueuedStatsEvent& queued : inFlight_) entries.push_back({queued.event, queued.batchId});
    for (const QueuedStatsEvent& queued : queue_) entries.push_back({queued.event, queued.batchId});
  }
  // Both lists together can pass the limit: 150 in flight and 100 queued make 250, and the first
  // 50 are left out of the file.
  if (entries.size() > kMaxEvents) entries.erase(entries.begin(), entries.end() - kMaxEvents);
  if (entries.empty()) {
    file_.remove();
    persistedGeneration_ = generation;
    return;
  }
  Status written = file_.write(entries);
  if (!written.ok()) {
    log(LogLevel::error, "Failed to persist stats queue");
    log(LogLevel::debug, "Error: " + written.message());
    // persistedGeneration_ stays as it was, so the next call tries again even if no event has come
    // or gone.
    return;
  }
  // The generation of the copy, not the current one: an event queued during the write still causes
  // another write.
  persistedGeneration_ = generation;
}

// Has to run before the first persistStats, which writes only what memory holds and would replace
// the events of the last run.
void StatsQueue::loadPendingStats() {
  if (deps_.currentVersionName) {
    std::string current = deps_.currentVersionName();
    MutexLock lock(queueMutex_);
    currentVersion_ = std::move(current);
  }
  file_.removeStrayTemporaries();
  if (!file_.exists()) return;
  auto restored = file_.read();
  if (!restored.ok()) return;
  size_t size = 0;
  {
    MutexLock lock(queueMutex_);
    for (PendingStatsEntry& entry : *restored) {
      if (queue_.size() >= kMaxEvents) break;
      // Older builds kept events of any size.
      if (entry.batchId.empty()) boundStatsEvent(entry.event);
      const size_t bytes = encodedSize(entry.event);
      // Callbacks do not outlive the process, so a restored event has none.
      queue_.push_back(QueuedStatsEvent{std::move(entry.event), nullptr, std::move(entry.batchId), bytes});
    }
    size = queue_.size();
    ++generation_;
  }
  if (size == 0) return;
  log(LogLevel::info, "Restored " + std::to_string(size) + " pending stats events");
  scheduleStatsFlush();
}

void StatsQueue::shutdown() {
  {
    // Waits for a write in progress. Once the flag is set, only the forced save below can still
    // touch the file.
    MutexLock persistLock(persistMutex_);
    if (stopped_.exchange(true)) return;
  }
  cancel_->cancel();
  RepeatingTimerPtr timer;
  {
    MutexLock lock(queueMutex_);
    timer = std::move(flushTimer_);
  }
  if (timer) timer->invalidate();
  persistStats(true);
  // The batch on the wire ends early (cancelled); its events were saved above and go again next start.
  operations_->cancelAll();
  // Returns soon even with a request on the wire, because cancel_ was set above.
  operations_->waitUntilAllFinished();
}

}  // namespace lumorel
