/*
 * Keeps delayed tasks in a heap shared under one mutex, from which a single thread takes each as
 * it falls due and passes it to its own post function. Scheduling and shutdown both wake that
 * thread so that it looks at the heap again. Cancelling only sets a flag, read when the item is
 * taken and again when the task is about to run.
 */
#include "platform/linux/delayed_work_scheduler.h"

#include <algorithm>
#include <atomic>

#include "platform/linux/delay_bound.h"

namespace lumorel {

struct DelayedWorkScheduler::Item {
  std::chrono::steady_clock::time_point due;
  uint64_t seq = 0;
  Post post;
  Task task;
  std::atomic<bool> cancelled{false};
};

namespace {

class ScheduledWorkItem final : public WorkItem {
 public:
  // The pointer aliases the flag but owns the whole item, so the handle stays valid after the item
  // has left the heap.
  explicit ScheduledWorkItem(const std::shared_ptr<DelayedWorkScheduler::Item>& item)
      : cancelled_(item, &item->cancelled) {}
  void cancel() override { cancelled_->store(true); }
  bool isCancelled() const override { return cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// The standard heap functions put the greatest element first, so "later" as the order brings the
// earliest to the front; with equal due times, seq 3 leaves before seq 4.
bool laterThan(const std::shared_ptr<DelayedWorkScheduler::Item>& a,
               const std::shared_ptr<DelayedWorkScheduler::Item>& b) {
  return a->due != b->due ? a->due > b->due : a->seq > b->seq;
}

}  // namespace

DelayedWorkScheduler::DelayedWorkScheduler() : thread_([this] { run(); }) {}

DelayedWorkScheduler::~DelayedWorkScheduler() {
  shutdown();
}

WorkItemPtr DelayedWorkScheduler::schedule(Millis delay, Post post, Task task) {
  auto item = std::make_shared<Item>();
  item->due = std::chrono::steady_clock::now() + boundedDelay(delay);
  item->post = std::move(post);
  item->task = std::move(task);
  {
    MutexLock lock(mutex_);
    if (!stopping_) {
      item->seq = nextSeq_++;
      items_.push_back(item);
      std::push_heap(items_.begin(), items_.end(), laterThan);
    }
  }
  wake_.notify_all();
  return std::make_shared<ScheduledWorkItem>(item);
}

void DelayedWorkScheduler::run() {
  while (std::shared_ptr<Item> item = nextDue()) {
    item->post([item] {
      if (!item->cancelled) item->task();
    });
  }
}

std::shared_ptr<DelayedWorkScheduler::Item> DelayedWorkScheduler::nextDue() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    if (items_.empty()) {
      wake_.wait(mutex_);
      continue;
    }
    // A copy, because the wait releases the mutex and the front item may change or go meanwhile.
    // If a 100 ms item arrives during a 500 ms wait, the loop starts over with the new front.
    auto due = items_.front()->due;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(mutex_, due);
      continue;
    }
    std::pop_heap(items_.begin(), items_.end(), laterThan);
    auto item = std::move(items_.back());
    items_.pop_back();
    if (!item->cancelled) return item;
  }
  return nullptr;
}

void DelayedWorkScheduler::shutdown() {
  std::vector<std::shared_ptr<Item>> dropped;
  {
    MutexLock lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    // Swapped out so that the dropped tasks are destroyed after the mutex is released.
    dropped.swap(items_);
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace lumorel
