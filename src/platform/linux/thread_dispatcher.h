#pragma once
// The real dispatcher outside the GTK shell: a main queue (a plain thread loop by default, or the
// one a GUI toolkit supplies), global queues per QoS and serial and operation queues on one growing
// pool of threads, delayed work on one scheduling thread, repeating timers on the main queue.
// Destroying it (or shutdown()) drops waiting work, lets running tasks finish and joins every thread;
// no thread outlives it. Queues handed out stay safe to call afterwards: their work is dropped.
#include <memory>

#include "platform/dispatch.h"
#include "platform/linux/thread_main_queue.h"

namespace lumorel {

class ThreadDispatcher final : public Dispatcher {
 public:
  // With its own ThreadMainQueue: run it with mainLoop()->runMainLoop() on the main thread.
  ThreadDispatcher();
  // With a main queue someone else drives (the shell's GLib context).
  explicit ThreadDispatcher(std::shared_ptr<Queue> mainQueue);
  ~ThreadDispatcher() override;
  ThreadDispatcher(const ThreadDispatcher&) = delete;
  ThreadDispatcher& operator=(const ThreadDispatcher&) = delete;

  Queue& main() override;
  Queue& global(QoS qos) override;
  QueuePtr makeSerialQueue(const std::string& label, QoS qos) override;
  OperationQueuePtr makeOperationQueue(const std::string& name, int maxConcurrent, QoS qos) override;
  RepeatingTimerPtr scheduleRepeating(Millis interval, Task task) override;
  StoppableThreadPtr startThread(std::function<void(std::stop_token)> body) override;

  // The built-in main loop; null when the main queue was supplied.
  ThreadMainQueue* mainLoop() { return ownMainLoop_.get(); }
  // Runs the built-in main loop on the calling thread (which becomes the main thread) until
  // stopMainLoop(); does nothing when the main queue was supplied.
  void runMainLoop() {
    if (ownMainLoop_) ownMainLoop_->runMainLoop();
  }
  void stopMainLoop() {
    if (ownMainLoop_) ownMainLoop_->stop();
  }
  void shutdown();

  struct Runtime;

 private:
  std::shared_ptr<ThreadMainQueue> ownMainLoop_;
  std::shared_ptr<Queue> main_;
  std::shared_ptr<Runtime> runtime_;
  std::vector<std::shared_ptr<Queue>> globals_;
};

// A std::jthread behind the StoppableThread handle (what ThreadDispatcher::startThread returns).
StoppableThreadPtr startJoiningThread(std::function<void(std::stop_token)> body);

}  // namespace lumorel
