/*
 * Threads are started on demand by submissions, take tasks in order from one shared list and run
 * them unlocked, until shutdown wakes and joins them.
 */
#include "platform/linux/worker_pool.h"

#include <algorithm>

namespace lumorel {

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(std::max<size_t>(1, maxThreads)) {}

WorkerPool::~WorkerPool() {
  shutdown();
}

bool WorkerPool::submit(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // With one idle thread, a first waiting task starts no thread, but a second one makes 2 > 1
    // and does, below the ceiling.
    waiting_.push_back(std::move(task));
    // Idle threads that are already promised to earlier tasks do not count.
    if (waiting_.size() > idle_ && threads_.size() < maxThreads_) threads_.emplace_back([this] { work(); });
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    --idle_;
    if (stopping_) return;
    Task task = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captures are released outside the lock
    lock.lock();
  }
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Joining happens on this local list after the lock is released, because a worker must retake
    // the mutex before it can see stopping_ and leave.
    threads.swap(threads_);
    dropped.swap(waiting_);
  }
  wake_.notify_all();
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace lumorel
