/*
 * Turns work for queues, operation queues and timers into entries of one shared list, which the
 * test's thread empties by hand. takeDue() removes the entry with the earliest due time, then the
 * lowest sequence number; runEntry() moves the clock up to that time, runs the task and puts a
 * timer back in line. The run methods are loops around these two with different time limits or
 * owners. mutex_ guards the list and is not held while a task runs, so a task can submit more
 * work. running_ has no lock and belongs to the driver thread.
 */
#include "support/manual_dispatcher.h"

#include <algorithm>
#include <utility>

#include "platform/linux/thread_dispatcher.h"

namespace lumorel {

// The list owns waiting entries, while work items and timers hold weak pointers, so cancelling
// after the task has run and gone does nothing. The owner pointer is compared but not
// dereferenced, so it may outlast its queue.
struct ManualDispatcher::Entry {
  const void* owner = nullptr;  // the queue (or timer) the task belongs to
  std::string label;
  Task task;
  int64_t dueMs = 0;
  uint64_t seq = 0;
  std::atomic<bool> cancelled{false};
  // Timers: the interval to the next tick (0 = runs once).
  int64_t repeatMs = 0;
};

namespace {

class ManualWorkItem final : public WorkItem {
 public:
  explicit ManualWorkItem(std::weak_ptr<ManualDispatcher::Entry> entry) : entry_(std::move(entry)) {}
  void cancel() override {
    // Kept here as well as in the entry, so that isCancelled() still answers once the entry is
    // gone.
    cancelled_ = true;
    if (auto e = entry_.lock()) e->cancelled = true;
  }
  bool isCancelled() const override { return cancelled_; }

 private:
  std::weak_ptr<ManualDispatcher::Entry> entry_;
  std::atomic<bool> cancelled_{false};
};

const char* qosLabel(QoS qos) {
  switch (qos) {
    case QoS::Background:
      return "global.background";
    case QoS::Utility:
      return "global.utility";
    case QoS::Default:
      return "global.default";
    case QoS::UserInitiated:
      return "global.userInitiated";
  }
  return "global";
}

}  // namespace

class ManualDispatcher::ManualQueue final : public Queue {
 public:
  ManualQueue(ManualDispatcher& dispatcher, std::string label, bool isMain)
      : dispatcher_(dispatcher), label_(std::move(label)), isMain_(isMain) {}

  void async(Task task) override { schedule(0, std::move(task)); }
  WorkItemPtr asyncAfter(Millis delay, Task task) override {
    // A negative delay counts as 0. Otherwise, at time 100, a delay of -50 would give a due time
    // of 50 and jump ahead of work already waiting for 100.
    return std::make_shared<ManualWorkItem>(schedule(std::max<int64_t>(0, delay.count()), std::move(task)));
  }
  bool isCurrent() const override {
    // This test has to come first: running_ is not atomic, so other threads must not read it.
    if (std::this_thread::get_id() != dispatcher_.driverThread_) return false;
    // The test's own thread counts as the main thread while no other queue's task runs on it.
    if (isMain_ && dispatcher_.running_ == nullptr) return true;
    // A main task that waits for an operation queue runs its operations inline; during those the
    // operation queue is current and main is not.
    return dispatcher_.running_ == this;
  }

 private:
  std::shared_ptr<Entry> schedule(int64_t delayMs, Task task) {
    auto entry = std::make_shared<Entry>();
    entry->owner = this;
    entry->label = label_;
    entry->task = std::move(task);
    entry->dueMs = dispatcher_.clock_->monotonicMs() + delayMs;
    dispatcher_.enqueue(entry);
    return entry;
  }

  ManualDispatcher& dispatcher_;
  std::string label_;
  bool isMain_;
};

// Operations run one at a time on the driver thread, so maxConcurrent is reported but does not
// affect the order.
class ManualDispatcher::ManualOperationQueue final : public OperationQueue {
 public:
  ManualOperationQueue(ManualDispatcher& dispatcher, std::string name, int maxConcurrent)
      : dispatcher_(dispatcher), name_(std::move(name)), maxConcurrent_(std::max(1, maxConcurrent)) {}
  ~ManualOperationQueue() override { cancelAll(); }

  void addOperation(Task task) override {
    auto entry = std::make_shared<Entry>();
    entry->owner = this;
    entry->label = name_;
    entry->task = std::move(task);
    entry->dueMs = dispatcher_.clock_->monotonicMs();
    {
      // Recorded before it is enqueued, so that cancelAll() on another thread cannot miss an entry
      // the dispatcher already holds. One cancelled in between is still enqueued, and takeDue()
      // drops it.
      std::lock_guard lock(mutex_);
      pending_.push_back(entry);
    }
    dispatcher_.enqueue(entry);
  }

  void cancelAll() override {
    std::lock_guard lock(mutex_);
    for (auto& weak : pending_)
      if (auto e = weak.lock()) e->cancelled = true;
    pending_.clear();
  }

  // Runs this queue's waiting operations inline, in order, including ones they add.
  void waitUntilAllFinished() override {
    while (auto entry = dispatcher_.takeDue(INT64_MAX, this)) dispatcher_.runEntry(entry);
    // Locked after the loop, because an operation run there may call addOperation(), which takes
    // this mutex.
    std::lock_guard lock(mutex_);
    pending_.clear();
  }

  int maxConcurrent() const override { return maxConcurrent_; }

 private:
  ManualDispatcher& dispatcher_;
  std::string name_;
  int maxConcurrent_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Entry>> pending_;
};

class ManualDispatcher::ManualTimer final : public RepeatingTimer {
 public:
  explicit ManualTimer(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
  // Ticks end through this call; letting go of the timer object does not stop them.
  void invalidate() override {
    valid_ = false;
    if (auto e = entry_.lock()) e->cancelled = true;
  }
  bool isValid() const override { return valid_; }

 private:
  std::weak_ptr<Entry> entry_;
  std::atomic<bool> valid_{true};
};

ManualDispatcher::ManualDispatcher()
    : ownedClock_(std::make_unique<ManualClock>()), clock_(ownedClock_.get()) {
  driverThread_ = std::this_thread::get_id();
  main_ = std::make_shared<ManualQueue>(*this, "main", true);
  // global() indexes this list by the numeric value of the QoS, so the order here has to follow
  // the enum.
  for (QoS qos : {QoS::Background, QoS::Utility, QoS::Default, QoS::UserInitiated})
    globals_.push_back(std::make_shared<ManualQueue>(*this, qosLabel(qos), false));
}

ManualDispatcher::ManualDispatcher(ManualClock& clock) : ManualDispatcher() {
  // The delegated constructor has already built the queues on its own clock. They read clock_
  // through the dispatcher at each submission, so replacing it here reaches them too.
  ownedClock_.reset();
  clock_ = &clock;
}

ManualDispatcher::~ManualDispatcher() = default;

Queue& ManualDispatcher::main() {
  return *main_;
}

Queue& ManualDispatcher::global(QoS qos) {
  return *globals_.at(static_cast<size_t>(qos));
}

QueuePtr ManualDispatcher::makeSerialQueue(const std::string& label, QoS) {
  return std::make_shared<ManualQueue>(*this, label, false);
}

OperationQueuePtr ManualDispatcher::makeOperationQueue(const std::string& name, int maxConcurrent, QoS) {
  return std::make_shared<ManualOperationQueue>(*this, name, maxConcurrent);
}

StoppableThreadPtr ManualDispatcher::startThread(std::function<void(std::stop_token)> body) {
  return startJoiningThread(std::move(body));
}

RepeatingTimerPtr ManualDispatcher::scheduleRepeating(Millis interval, Task task) {
  auto entry = std::make_shared<Entry>();
  entry->owner = main_.get();
  entry->label = "main";
  entry->task = std::move(task);
  // A zero interval would tick forever within one instant.
  entry->repeatMs = std::max<int64_t>(1, interval.count());
  entry->dueMs = clock_->monotonicMs() + entry->repeatMs;
  enqueue(entry);
  return std::make_shared<ManualTimer>(entry);
}

bool ManualDispatcher::waitingForMainWouldStall() const { return std::this_thread::get_id() == driverThread_; }

void ManualDispatcher::enqueue(std::shared_ptr<Entry> entry) {
  std::lock_guard lock(mutex_);
  // Numbered under the lock, so submissions from several threads get one order. A timer tick gets
  // a new number each time and runs after work already waiting for the same moment.
  entry->seq = nextSeq_++;
  entries_.push_back(std::move(entry));
}

std::shared_ptr<ManualDispatcher::Entry> ManualDispatcher::takeDue(int64_t limitMs, const void* onlyOwner) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [](const auto& e) { return e->cancelled.load(); });
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const auto& e = *it;
    if (e->dueMs > limitMs) continue;
    if (onlyOwner && e->owner != onlyOwner) continue;
    // With (due 5, seq 2), (due 3, seq 4) and (due 3, seq 1) in the list and a limit of 5, this
    // picks the last one.
    if (best == entries_.end() || e->dueMs < (*best)->dueMs ||
        (e->dueMs == (*best)->dueMs && e->seq < (*best)->seq))
      best = it;
  }
  if (best == entries_.end()) return nullptr;
  auto entry = *best;
  entries_.erase(best);
  return entry;
}

void ManualDispatcher::runEntry(const std::shared_ptr<Entry>& entry) {
  // A delayed task runs with the clock reading its due moment.
  if (int64_t behind = entry->dueMs - clock_->monotonicMs(); behind > 0) clock_->advance(Millis(behind));
  {
    // Restores the previous owner even when the task throws, and lets runs nest: after an inner
    // task ends, the outer task's queue is current again.
    struct RunningScope {
      const void*& slot;
      const void* previous;
      ~RunningScope() { slot = previous; }
    } scope{running_, running_};
    running_ = entry->owner;
    entry->task();
  }
  // A timer tick goes back in line for its next moment, unless the tick invalidated it.
  if (entry->repeatMs > 0 && !entry->cancelled) {
    // Counted from the planned moment, not from the clock, so late ticks are caught up. If the
    // clock jumps to 35 with a 10 ms timer first due at 10, runUntilIdle() runs the ticks for 10,
    // 20 and 30 and leaves 40 waiting.
    entry->dueMs += entry->repeatMs;
    enqueue(entry);
  }
}

int ManualDispatcher::runUntilIdle() {
  int count = 0;
  // The clock is read again on each pass, since a task may move it and make more work due. A task
  // that keeps resubmitting itself without delay keeps this loop going.
  while (auto entry = takeDue(clock_->monotonicMs())) {
    runEntry(entry);
    ++count;
  }
  return count;
}

int ManualDispatcher::advance(Millis by) {
  // Fixed before anything runs. From 0 with a 10 ms timer, advance(25) runs ticks at 10 and 20,
  // then moves the clock to 25 and returns 2.
  const int64_t target = clock_->monotonicMs() + std::max<int64_t>(0, by.count());
  int count = 0;
  while (auto entry = takeDue(target)) {
    runEntry(entry);
    ++count;
  }
  // A task that slept may have carried the clock past the target; it is then left there, as the
  // clock must not go back.
  if (int64_t rest = target - clock_->monotonicMs(); rest > 0) clock_->advance(Millis(rest));
  return count;
}

bool ManualDispatcher::runOne() {
  auto entry = takeDue(clock_->monotonicMs());
  if (!entry) return false;
  runEntry(entry);
  return true;
}

size_t ManualDispatcher::readyCount() const {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_->monotonicMs();
  // Cancelled entries stay in the list until the next takeDue(), so they are filtered out here.
  return std::count_if(entries_.begin(), entries_.end(),
                       [&](const auto& e) { return !e->cancelled && e->dueMs <= now; });
}

size_t ManualDispatcher::delayedCount() const {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_->monotonicMs();
  return std::count_if(entries_.begin(), entries_.end(),
                       [&](const auto& e) { return !e->cancelled && e->dueMs > now; });
}

std::optional<int64_t> ManualDispatcher::nextDueMs() const {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_->monotonicMs();
  std::optional<int64_t> next;
  for (const auto& e : entries_)
    if (!e->cancelled && e->dueMs > now && (!next || e->dueMs < *next)) next = e->dueMs;
  return next;
}

std::vector<std::string> ManualDispatcher::readyQueueLabels() const {
  std::vector<std::shared_ptr<Entry>> ready;
  {
    std::lock_guard lock(mutex_);
    const int64_t now = clock_->monotonicMs();
    for (const auto& e : entries_)
      if (!e->cancelled && e->dueMs <= now) ready.push_back(e);
  }
  // Has to stay the same order as in takeDue(). A queue with two due tasks appears twice in the
  // result.
  std::sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) {
    return a->dueMs != b->dueMs ? a->dueMs < b->dueMs : a->seq < b->seq;
  });
  std::vector<std::string> labels;
  for (const auto& e : ready) labels.push_back(e->label);
  return labels;
}

}  // namespace lumorel
