#pragma once
// Which mutex guards which field, in a form clang checks (-Wthread-safety) and g++ ignores. The
// standard library's mutex carries no such attributes, so annotated code locks a Mutex through a
// MutexLock; both cost what std::mutex and std::lock_guard cost.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LUMOREL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LUMOREL_THREAD_ATTRIBUTE(x)
#endif

#define LUMOREL_CAPABILITY(name) LUMOREL_THREAD_ATTRIBUTE(capability(name))
#define LUMOREL_SCOPED_CAPABILITY LUMOREL_THREAD_ATTRIBUTE(scoped_lockable)
#define LUMOREL_GUARDED_BY(mutex) LUMOREL_THREAD_ATTRIBUTE(guarded_by(mutex))
#define LUMOREL_REQUIRES(...) LUMOREL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define LUMOREL_EXCLUDES(...) LUMOREL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define LUMOREL_ACQUIRE(...) LUMOREL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define LUMOREL_RELEASE(...) LUMOREL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// For a lock taken in one call and released in another (a library's lock and unlock callbacks).
#define LUMOREL_NO_THREAD_SAFETY_ANALYSIS LUMOREL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace lumorel {

class LUMOREL_CAPABILITY("mutex") Mutex {
 public:
  void lock() LUMOREL_ACQUIRE() { mutex_.lock(); }
  void unlock() LUMOREL_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// A condition variable for a Mutex the caller holds. std::condition_variable_any would do as well, but
// it takes a lock of its own around every wait and notification: on the worker pool's and the queues'
// paths, which run once per file of a manifest, that doubled the futex calls and the thread switches.
class CondVar {
 public:
  void wait(Mutex& mutex) LUMOREL_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(Mutex& mutex, const std::chrono::duration<Rep, Period>& duration) LUMOREL_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const std::cv_status status = cv_.wait_for(lock, duration);
    lock.release();
    return status;
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

class LUMOREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) LUMOREL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() LUMOREL_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace lumorel
