/*
 * Puts a gate in front of the plug-in's worker queues and a list of cancel flags in front of its
 * HTTP client, so that both can be shut from one place. BackgroundWork builds the two wrappers,
 * and wrap() puts them into a copy of the platform. A queued task asks the gate for a pass when it
 * comes up to run; a transfer registers its flag before it starts. stop() shuts both without
 * waiting, so it has to come first, and waitIdle() or isIdle() then tells when the last running
 * task has ended.
 */
#include "LumorelPlugin/startup/background_work.h"

namespace lumorel::plugin {

// A refused or moved-from pass has a null gate_ and gives nothing back, so moving a pass out of
// enter() does not count it down twice.
WorkerGate::Pass::~Pass() {
  if (gate_) gate_->leave();
}

// The closed check and the count share one lock: once close() has returned, no further pass is
// given out and running_ can only fall, so an idle answer after close() is final.
WorkerGate::Pass WorkerGate::enter(const std::shared_ptr<WorkerGate>& gate) {
  MutexLock lock(gate->mutex_);
  if (gate->closed_) return Pass();
  ++gate->running_;
  return Pass(gate);
}

void WorkerGate::leave() {
  MutexLock lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void WorkerGate::close() {
  MutexLock lock(mutex_);
  closed_ = true;
}

bool WorkerGate::isClosed() const {
  MutexLock lock(mutex_);
  return closed_;
}

bool WorkerGate::isIdle() const {
  MutexLock lock(mutex_);
  return running_ == 0;
}

// The count is tested before the deadline, so an idle gate answers true even with a timeout of 0,
// and the loop tests it again after every wake-up. At 5000 ms on the monotonic clock, a timeout of
// 200 gives up at 5200.
bool WorkerGate::waitIdle(Millis timeout) {
  const int64_t deadline = clock_.monotonicMs() + timeout.count();
  MutexLock lock(mutex_);
  while (running_ != 0) {
    if (clock_.monotonicMs() >= deadline) return false;
    clock_.waitUntil(idle_, mutex_, deadline);
  }
  return true;
}

namespace {

// The pass is taken when the task runs, not when it is queued, so a task queued before close() is
// still dropped after it. The captured gate stays alive as long as the queued task does.
Task gated(const std::shared_ptr<WorkerGate>& gate, Task task) {
  return [gate, task = std::move(task)] {
    if (auto pass = WorkerGate::enter(gate)) task();
  };
}

// A global or serial queue whose tasks run only while the gate is open, each holding a pass.
class GatedQueue final : public Queue {
 public:
  // `owned` keeps a serial queue alive behind the reference; it stays null for the global queues,
  // which belong to the inner dispatcher.
  GatedQueue(std::shared_ptr<WorkerGate> gate, Queue& inner, QueuePtr owned = nullptr)
      : gate_(std::move(gate)), inner_(inner), owned_(std::move(owned)) {}
  void async(Task task) override { inner_.async(gated(gate_, std::move(task))); }
  WorkItemPtr asyncAfter(Millis delay, Task task) override {
    return inner_.asyncAfter(delay, gated(gate_, std::move(task)));
  }
  bool isCurrent() const override { return inner_.isCurrent(); }

 private:
  std::shared_ptr<WorkerGate> gate_;
  Queue& inner_;
  QueuePtr owned_;
};

class GatedOperationQueue final : public OperationQueue {
 public:
  GatedOperationQueue(std::shared_ptr<WorkerGate> gate, OperationQueuePtr inner)
      : gate_(std::move(gate)), inner_(std::move(inner)) {}
  void addOperation(Task task) override { inner_->addOperation(gated(gate_, std::move(task))); }
  void cancelAll() override { inner_->cancelAll(); }
  void waitUntilAllFinished() override { inner_->waitUntilAllFinished(); }
  int maxConcurrent() const override { return inner_->maxConcurrent(); }

 private:
  std::shared_ptr<WorkerGate> gate_;
  OperationQueuePtr inner_;
};

// The main queue and timers (which fire on it) pass through: main-queue work runs on the thread
// that stops the plug-in, never beside its destruction.
class GatedDispatcher final : public Dispatcher {
 public:
  GatedDispatcher(std::shared_ptr<WorkerGate> gate, Dispatcher& inner) : gate_(std::move(gate)), inner_(inner) {
    // global() uses the numeric value of the QoS as an index into globals_, so this list must keep
    // the order of the enum.
    for (QoS qos : {QoS::Background, QoS::Utility, QoS::Default, QoS::UserInitiated}) {
      globals_.push_back(std::make_unique<GatedQueue>(gate_, inner_.global(qos)));
    }
  }
  Queue& main() override { return inner_.main(); }
  Queue& global(QoS qos) override { return *globals_.at(static_cast<size_t>(qos)); }
  QueuePtr makeSerialQueue(const std::string& label, QoS qos) override {
    QueuePtr inner = inner_.makeSerialQueue(label, qos);
    // Taken before the call because the order in which arguments are evaluated is not fixed:
    // `*inner` could otherwise be read after the move had emptied it.
    Queue& ref = *inner;
    return std::make_shared<GatedQueue>(gate_, ref, std::move(inner));
  }
  OperationQueuePtr makeOperationQueue(const std::string& name, int maxConcurrent, QoS qos) override {
    return std::make_shared<GatedOperationQueue>(gate_, inner_.makeOperationQueue(name, maxConcurrent, qos));
  }
  RepeatingTimerPtr scheduleRepeating(Millis interval, Task task) override {
    return inner_.scheduleRepeating(interval, std::move(task));
  }
  // Not gated: the clean-up's thread is stopped and joined by its owner.
  StoppableThreadPtr startThread(std::function<void(std::stop_token)> body) override {
    return inner_.startThread(std::move(body));
  }
  bool waitingForMainWouldStall() const override { return inner_.waitingForMainWouldStall(); }

 private:
  std::shared_ptr<WorkerGate> gate_;
  Dispatcher& inner_;
  std::vector<std::unique_ptr<GatedQueue>> globals_;
};

HttpResponse cancelledResponse() {
  HttpResponse response;
  response.error = HttpError{"HttpClient", http_error_code::kCancelled, "cancelled"};
  return response;
}

}  // namespace

CancelFlagPtr StoppableHttpClient::track(const CancelFlagPtr& cancel) {
  MutexLock lock(mutex_);
  if (stopped_) return nullptr;
  // Reusing the caller's flag lets both the caller and stop() cancel the same transfer.
  CancelFlagPtr flag = cancel ? cancel : std::make_shared<CancelFlag>();
  running_.insert(flag);
  return flag;
}

void StoppableHttpClient::untrack(const CancelFlagPtr& flag) {
  MutexLock lock(mutex_);
  // Erases by iterator to remove a single entry: two transfers may share one flag, and erasing by
  // value would also drop the one still under way.
  if (auto it = running_.find(flag); it != running_.end()) running_.erase(it);
}

HttpResponse StoppableHttpClient::tracked(const CancelFlagPtr& cancel,
                                          const std::function<HttpResponse(const CancelFlagPtr&)>& transfer) {
  CancelFlagPtr flag = track(cancel);
  if (!flag) return cancelledResponse();
  // A destructor does the untracking so that it also happens when the transfer throws.
  struct Untrack {
    StoppableHttpClient& client;
    const CancelFlagPtr& flag;
    ~Untrack() { client.untrack(flag); }
  } untrack{*this, flag};
  return transfer(flag);
}

HttpResponse StoppableHttpClient::perform(const HttpRequest& request, const CancelFlagPtr& cancel) {
  return tracked(cancel, [&](const CancelFlagPtr& flag) { return inner_.perform(request, flag); });
}

HttpResponse StoppableHttpClient::download(const HttpRequest& request, const std::string& destination,
                                           int64_t appendFrom, const DownloadProgress& progress,
                                           const CancelFlagPtr& cancel, const DownloadObserver& observe) {
  return tracked(cancel, [&](const CancelFlagPtr& flag) {
    return inner_.download(request, destination, appendFrom, progress, flag, observe);
  });
}

void StoppableHttpClient::stop() {
  MutexLock lock(mutex_);
  stopped_ = true;
  for (const CancelFlagPtr& flag : running_) flag->cancel();
}

BackgroundWork::BackgroundWork(const Platform& platform)
    : gate_(std::make_shared<WorkerGate>(*platform.clock)),
      dispatcher_(std::make_unique<GatedDispatcher>(gate_, *platform.dispatcher)),
      http_(platform.http ? std::make_unique<StoppableHttpClient>(*platform.http) : nullptr) {}

BackgroundWork::~BackgroundWork() = default;

// The result points into this object without owning it, so whatever uses it must be gone before
// this BackgroundWork is.
Platform BackgroundWork::wrap(Platform platform) const {
  platform.dispatcher = dispatcher_.get();
  if (http_) platform.http = http_.get();
  return platform;
}

void BackgroundWork::stop() {
  gate_->close();
  if (http_) http_->stop();
}

}  // namespace lumorel::plugin
