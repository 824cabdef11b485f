#pragma once
// The threads behind the global, serial and operation queues. It grows when every thread is busy
// (a task may block on a download or a wait for clean-up, and must not starve the others), up to a
// ceiling, and keeps its threads until shutdown, which joins them all.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads = 64);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and the task is dropped) once shutdown began.
  bool submit(Task task);
  // Lets running tasks finish, drops the waiting ones, joins every thread. Must not be called from a
  // task of this pool.
  void shutdown();
  size_t threadCount() const;

 private:
  void work();

  const size_t maxThreads_;
  mutable Mutex mutex_;
  CondVar wake_;
  std::deque<Task> waiting_ LUMOREL_GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ LUMOREL_GUARDED_BY(mutex_);
  size_t idle_ LUMOREL_GUARDED_BY(mutex_) = 0;
  bool stopping_ LUMOREL_GUARDED_BY(mutex_) = false;
};

}  // namespace lumorel
