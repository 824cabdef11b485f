#include "platform/linux/worker_pool.h"

#include <algorithm>

namespace lumorel {

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(std::max<size_t>(1, maxThreads)) {}

WorkerPool::~WorkerPool() {
  shutdown();
}

bool WorkerPool::submit(Task task) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return false;
    waiting_.push_back(std::move(task));
    // Idle threads that are already promised to earlier tasks do not count.
    if (waiting_.size() > idle_ && threads_.size() < maxThreads_) threads_.emplace_back([this] { work(); });
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::work() {
  while (true) {
    Task task;
    {
      MutexLock lock(mutex_);
      ++idle_;
      while (!stopping_ && waiting_.empty()) wake_.wait(mutex_);
      --idle_;
      if (stopping_) return;
      task = std::move(waiting_.front());
      waiting_.pop_front();
    }
    task();
    // The captures are released here, outside the lock.
  }
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  std::deque<Task> dropped;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    dropped.swap(waiting_);
  }
  wake_.notify_all();
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

size_t WorkerPool::threadCount() const {
  MutexLock lock(mutex_);
  return threads_.size();
}

}  // namespace lumorel
