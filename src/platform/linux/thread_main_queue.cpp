#include "platform/linux/thread_main_queue.h"

#include <algorithm>
#include <atomic>

#include "platform/linux/delay_bound.h"

namespace lumorel {

struct ThreadMainQueue::Delayed {
  TimePoint due;
  // Breaks ties between equal due times, so those tasks run in the order they were submitted.
  uint64_t seq = 0;
  Task task;
  std::atomic<bool> cancelled{false};
};

namespace {

// How often a loop waiting for a condition looks at it when nothing wakes it.
constexpr Millis kConditionPoll{5};

class MainWorkItem final : public WorkItem {
 public:
  // Points at the flag but shares ownership of the whole Delayed, so cancel() stays valid after
  // the queue has run or dropped the entry.
  explicit MainWorkItem(const std::shared_ptr<ThreadMainQueue::Delayed>& delayed)
      : cancelled_(delayed, &delayed->cancelled) {}
  void cancel() override { cancelled_->store(true); }
  bool isCancelled() const override { return cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Later due first at the back: std heap functions keep the greatest at the front, so invert.
bool laterThan(const std::shared_ptr<ThreadMainQueue::Delayed>& a,
               const std::shared_ptr<ThreadMainQueue::Delayed>& b) {
  // With due times 30, 10, 10 and sequence numbers 0, 1, 2, the entries leave the heap as 1, 2, 0.
  return a->due != b->due ? a->due > b->due : a->seq > b->seq;
}

}  // namespace

ThreadMainQueue::ThreadMainQueue() : mainThread_(std::this_thread::get_id()) {}

ThreadMainQueue::~ThreadMainQueue() {
  close();
}

void ThreadMainQueue::async(Task task) {
  {
    MutexLock lock(mutex_);
    if (closed_) return;
    ready_.push_back(std::move(task));
  }
  wake_.notify_all();
}

WorkItemPtr ThreadMainQueue::asyncAfter(Millis delay, Task task) {
  auto delayed = std::make_shared<Delayed>();
  delayed->due = std::chrono::steady_clock::now() + boundedDelay(delay);
  delayed->task = std::move(task);
  {
    MutexLock lock(mutex_);
    if (!closed_) {
      delayed->seq = nextSeq_++;
      delayed_.push_back(delayed);
      std::push_heap(delayed_.begin(), delayed_.end(), laterThan);
    }
  }
  wake_.notify_all();
  return std::make_shared<MainWorkItem>(delayed);
}

bool ThreadMainQueue::isCurrent() const {
  MutexLock lock(mutex_);
  return std::this_thread::get_id() == mainThread_;
}

void ThreadMainQueue::promoteDue(TimePoint now) {
  while (!delayed_.empty() && delayed_.front()->due <= now) {
    std::pop_heap(delayed_.begin(), delayed_.end(), laterThan);
    auto item = std::move(delayed_.back());
    delayed_.pop_back();
    if (!item->cancelled) {
      // Cancellation may still come before the task runs: check again at run time.
      ready_.push_back([item] {
        if (!item->cancelled) item->task();
      });
    }
  }
}

Task ThreadMainQueue::takeReady() {
  if (ready_.empty()) return nullptr;
  Task task = std::move(ready_.front());
  ready_.pop_front();
  return task;
}

void ThreadMainQueue::runTask(Task& task) {
  if (task) task();
}

void ThreadMainQueue::runMainLoop() {
  runMainLoopUntil([] { return false; }, Millis::max());
}

bool ThreadMainQueue::runMainLoopUntil(const std::function<bool()>& done, Millis timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = timeout >= std::chrono::duration_cast<Millis>(TimePoint::max() - start)
                            ? TimePoint::max()
                            : start + timeout;
  {
    MutexLock lock(mutex_);
    mainThread_ = std::this_thread::get_id();
  }
  while (true) {
    if (done()) return true;
    Task task;
    {
      MutexLock lock(mutex_);
      if (stopRequested_) {
        stopRequested_ = false;
        return done();
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return done();
      promoteDue(now);
      task = takeReady();
      if (!task) {
        auto until = std::min(deadline, now + kConditionPoll);
        if (!delayed_.empty()) until = std::min(until, delayed_.front()->due);
        wake_.wait_until(mutex_, until);
        continue;
      }
    }
    runTask(task);
  }
}

void ThreadMainQueue::stop() {
  {
    MutexLock lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
}

int ThreadMainQueue::runPending() {
  int count = 0;
  size_t budget;
  {
    MutexLock lock(mutex_);
    promoteDue(std::chrono::steady_clock::now());
    // Only what is ready now: tasks these tasks submit wait for the next turn of the outer loop.
    budget = ready_.size();
  }
  while (budget-- > 0) {
    Task task;
    {
      MutexLock lock(mutex_);
      task = takeReady();
    }
    if (!task) break;
    runTask(task);
    ++count;
  }
  return count;
}

std::optional<Millis> ThreadMainQueue::timeUntilNextDue() const {
  MutexLock lock(mutex_);
  if (!ready_.empty()) return Millis(0);
  if (delayed_.empty()) return std::nullopt;
  auto left = std::chrono::duration_cast<Millis>(delayed_.front()->due - std::chrono::steady_clock::now());
  return std::max(left, Millis(0));
}

void ThreadMainQueue::close() {
  std::deque<Task> dropped;
  std::vector<std::shared_ptr<Delayed>> droppedDelayed;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    dropped.swap(ready_);
    droppedDelayed.swap(delayed_);
  }
  wake_.notify_all();
  // The dropped tasks are destroyed here, outside the lock: their captures may post to this queue.
}

}  // namespace lumorel
