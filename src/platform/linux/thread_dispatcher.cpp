#include "platform/linux/thread_dispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/linux/delay_bound.h"
#include "platform/linux/delayed_work_scheduler.h"
#include "platform/linux/worker_pool.h"
#include "platform/thread_annotations.h"

namespace lumorel {

struct ThreadDispatcher::Runtime {
  WorkerPool pool;
  DelayedWorkScheduler scheduler;
  // Set first at shutdown: queues stop taking their next task, so only running tasks finish.
  std::atomic<bool> stopping{false};
  void shutdown() {
    stopping = true;
    scheduler.shutdown();
    pool.shutdown();
  }
};

namespace {

// The queue whose task this thread runs now; what isCurrent() asks.
thread_local const void* tlsCurrentQueue = nullptr;

class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const void* queue) : previous_(tlsCurrentQueue) { tlsCurrentQueue = queue; }
  ~CurrentQueueScope() { tlsCurrentQueue = previous_; }
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  const void* previous_;
};

using Runtime = ThreadDispatcher::Runtime;

// A concurrent queue of one QoS: tasks go straight to the pool.
class GlobalQueue final : public Queue {
 public:
  explicit GlobalQueue(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
  void async(Task task) override {
    runtime_->pool.submit([this, task = std::move(task)] {
      CurrentQueueScope scope(this);
      task();
    });
  }
  WorkItemPtr asyncAfter(Millis delay, Task task) override {
    return runtime_->scheduler.schedule(
        delay, [this](Task t) { async(std::move(t)); }, std::move(task));
  }
  bool isCurrent() const override { return tlsCurrentQueue == this; }

 private:
  std::shared_ptr<Runtime> runtime_;
};

// Tasks one at a time, in order, on whichever pool thread is free.
class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
  void async(Task task) override {
    {
      MutexLock lock(mutex_);
      waiting_.push_back(std::move(task));
      if (draining_) return;
      draining_ = true;
    }
    if (!runtime_->pool.submit([self = shared_from_this()] { self->drain(); })) {
      MutexLock lock(mutex_);
      waiting_.clear();
      draining_ = false;
    }
  }
  WorkItemPtr asyncAfter(Millis delay, Task task) override {
    std::weak_ptr<SerialQueue> weak = shared_from_this();
    return runtime_->scheduler.schedule(
        delay,
        [weak](Task t) {
          if (auto self = weak.lock()) self->async(std::move(t));
        },
        std::move(task));
  }
  bool isCurrent() const override { return tlsCurrentQueue == this; }

 private:
  void drain() {
    CurrentQueueScope scope(this);
    while (true) {
      Task task;
      {
        MutexLock lock(mutex_);
        if (waiting_.empty() || runtime_->stopping) {
          waiting_.clear();
          draining_ = false;
          return;
        }
        task = std::move(waiting_.front());
        waiting_.pop_front();
      }
      task();
    }
  }

  std::shared_ptr<Runtime> runtime_;
  Mutex mutex_;
  std::deque<Task> waiting_ LUMOREL_GUARDED_BY(mutex_);
  bool draining_ LUMOREL_GUARDED_BY(mutex_) = false;
};

// Up to `width` operations at once; each runner takes operations until none is left.
class BoundedOperationQueue final : public OperationQueue,
                                    public std::enable_shared_from_this<BoundedOperationQueue> {
 public:
  BoundedOperationQueue(std::shared_ptr<Runtime> runtime, int width)
      : runtime_(std::move(runtime)), width_(std::max(1, width)) {}

  void addOperation(Task task) override {
    {
      MutexLock lock(mutex_);
      waiting_.push_back(std::move(task));
      if (runners_ >= width_) return;
      ++runners_;
    }
    if (!runtime_->pool.submit([self = shared_from_this()] { self->runOperations(); })) {
      MutexLock lock(mutex_);
      waiting_.clear();
      --runners_;
      finished_.notify_all();
    }
  }

  void cancelAll() override {
    MutexLock lock(mutex_);
    waiting_.clear();
    finished_.notify_all();
  }

  void waitUntilAllFinished() override {
    MutexLock lock(mutex_);
    while (!waiting_.empty() || runners_ != 0) finished_.wait(mutex_);
  }

  int maxConcurrent() const override { return width_; }

 private:
  void runOperations() {
    while (true) {
      Task task;
      {
        MutexLock lock(mutex_);
        if (waiting_.empty() || runtime_->stopping) {
          waiting_.clear();
          --runners_;
          finished_.notify_all();
          return;
        }
        task = std::move(waiting_.front());
        waiting_.pop_front();
      }
      task();
    }
  }

  std::shared_ptr<Runtime> runtime_;
  const int width_;
  Mutex mutex_;
  CondVar finished_;
  std::deque<Task> waiting_ LUMOREL_GUARDED_BY(mutex_);
  int runners_ LUMOREL_GUARDED_BY(mutex_) = 0;
};

// Fires on the main queue; each tick is planned from the previous planned moment, so the timer does
// not drift, and ticks missed while the main queue was busy are not made up. The pending tick holds
// the timer, so it keeps firing until invalidate() even when its handle is dropped; the timer only
// looks at the main queue weakly, or the queue and its pending tick would keep each other alive.
class MainQueueTimer final : public RepeatingTimer, public std::enable_shared_from_this<MainQueueTimer> {
 public:
  MainQueueTimer(const std::shared_ptr<Queue>& main, Millis interval, Task task)
      : main_(main), interval_(std::max(boundedDelay(interval), Millis(1))), task_(std::move(task)) {}

  void start() {
    next_ = std::chrono::steady_clock::now() + interval_;
    arm();
  }
  void invalidate() override { valid_ = false; }
  bool isValid() const override { return valid_; }

 private:
  void arm() {
    auto now = std::chrono::steady_clock::now();
    while (next_ + interval_ <= now) next_ += interval_;
    // Rounded up: a tick must never come before its moment.
    auto delay = std::chrono::ceil<Millis>(next_ - now);
    if (auto main = main_.lock())
      main->asyncAfter(std::max(delay, Millis(0)), [self = shared_from_this()] { self->fire(); });
  }
  void fire() {
    if (!valid_) return;
    task_();
    if (!valid_) return;
    next_ += interval_;
    arm();
  }

  std::weak_ptr<Queue> main_;
  const Millis interval_;
  Task task_;
  std::atomic<bool> valid_{true};
  // Touched only on the main queue (and by start() before the first tick is armed).
  std::chrono::steady_clock::time_point next_;
};

class JoiningThread final : public StoppableThread {
 public:
  explicit JoiningThread(std::function<void(std::stop_token)> body) : thread_(std::move(body)) {}
  void requestStop() override { thread_.request_stop(); }
  void join() override { thread_.join(); }
  bool joinable() const override { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

}  // namespace

StoppableThreadPtr startJoiningThread(std::function<void(std::stop_token)> body) {
  return std::make_unique<JoiningThread>(std::move(body));
}

ThreadDispatcher::ThreadDispatcher() : ThreadDispatcher(std::make_shared<ThreadMainQueue>()) {
  ownMainLoop_ = std::static_pointer_cast<ThreadMainQueue>(main_);
}

ThreadDispatcher::ThreadDispatcher(std::shared_ptr<Queue> mainQueue)
    : main_(std::move(mainQueue)), runtime_(std::make_shared<Runtime>()) {
  for (int i = 0; i < 4; ++i) globals_.push_back(std::make_shared<GlobalQueue>(runtime_));
}

ThreadDispatcher::~ThreadDispatcher() {
  shutdown();
}

void ThreadDispatcher::shutdown() {
  runtime_->shutdown();
  if (ownMainLoop_) ownMainLoop_->close();
}

Queue& ThreadDispatcher::main() {
  return *main_;
}

Queue& ThreadDispatcher::global(QoS qos) {
  return *globals_.at(static_cast<size_t>(qos));
}

QueuePtr ThreadDispatcher::makeSerialQueue(const std::string&, QoS) {
  return std::make_shared<SerialQueue>(runtime_);
}

OperationQueuePtr ThreadDispatcher::makeOperationQueue(const std::string&, int maxConcurrent, QoS) {
  return std::make_shared<BoundedOperationQueue>(runtime_, maxConcurrent);
}

StoppableThreadPtr ThreadDispatcher::startThread(std::function<void(std::stop_token)> body) {
  return startJoiningThread(std::move(body));
}

RepeatingTimerPtr ThreadDispatcher::scheduleRepeating(Millis interval, Task task) {
  auto timer = std::make_shared<MainQueueTimer>(main_, interval, std::move(task));
  timer->start();
  return timer;
}

}  // namespace lumorel
