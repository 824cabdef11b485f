/*
 * Tasks for the main queue go to the queue passed in, and background tasks to one thread that
 * takes them from a locked list in order. Destroying the worker lets it finish that list before
 * joining.
 */
#include "app_shell/interim_dispatcher.h"

#include "platform/gtk/glib_main_queue.h"

namespace lumorel::shell {

namespace {

class Worker final : public Queue {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void async(Task task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }
  WorkItemPtr asyncAfter(Millis, Task) override { return nullptr; }
  bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // Woken with an empty list means stopping, so tasks queued earlier still run before the
        // thread ends.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs outside the lock, so a task may itself call async() on this queue.
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  // Declared last: run() uses the members above as soon as the thread starts.
  std::thread thread_;
};

}  // namespace

InterimDispatcher::InterimDispatcher(std::shared_ptr<Queue> mainQueue)
    : main_(std::move(mainQueue)), worker_(std::make_shared<Worker>()) {}

InterimDispatcher::~InterimDispatcher() = default;

// The cast is unchecked, so the constructor must be given a GlibMainQueue.
RepeatingTimerPtr InterimDispatcher::scheduleRepeating(Millis interval, Task task) {
  return static_cast<gtk::GlibMainQueue&>(*main_).scheduleRepeating(interval, std::move(task));
}

}  // namespace lumorel::shell
