#pragma once
// Until the platform layer's threaded dispatcher is merged: the GLib main queue plus one worker
// thread that serves every background queue in order. Replaced by the threaded dispatcher (with the
// GLib main queue plugged in) as soon as it exists.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch.h"

namespace lumorel::shell {

class InterimDispatcher final : public Dispatcher {
 public:
  explicit InterimDispatcher(std::shared_ptr<Queue> mainQueue);
  ~InterimDispatcher() override;
  Queue& main() override { return *main_; }
  Queue& global(QoS) override { return *worker_; }
  QueuePtr makeSerialQueue(const std::string&, QoS) override { return worker_; }

  OperationQueuePtr makeOperationQueue(const std::string&, int, QoS) override { return nullptr; }
  RepeatingTimerPtr scheduleRepeating(Millis interval, Task task) override;

 private:
  std::shared_ptr<Queue> main_;
  std::shared_ptr<Queue> worker_;
};

}  // namespace lumorel::shell
