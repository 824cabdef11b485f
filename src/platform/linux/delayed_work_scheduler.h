#pragma once
// Delayed work for the thread-backed queues: one thread that sleeps until the earliest item is due
// and then hands its task to the queue it was meant for. Cancelling an item before it runs — also
// after it was handed over but before the queue got to it — keeps it from running.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class DelayedWorkScheduler {
 public:
  // Hands a due task to its queue.
  using Post = std::function<void(Task)>;

  DelayedWorkScheduler();
  ~DelayedWorkScheduler();
  DelayedWorkScheduler(const DelayedWorkScheduler&) = delete;
  DelayedWorkScheduler& operator=(const DelayedWorkScheduler&) = delete;

  WorkItemPtr schedule(Millis delay, Post post, Task task);
  // Drops every waiting item and joins the thread.
  void shutdown();

  struct Item;

 private:
  void run();
  // Waits until the earliest item that is not cancelled falls due and takes it; null once stopping.
  std::shared_ptr<Item> nextDue() LUMOREL_EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<std::shared_ptr<Item>> items_ LUMOREL_GUARDED_BY(mutex_);  // a min-heap on (due, seq)
  uint64_t nextSeq_ LUMOREL_GUARDED_BY(mutex_) = 0;
  bool stopping_ LUMOREL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace lumorel
