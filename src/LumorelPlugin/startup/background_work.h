#pragma once
// The plug-in's work off the main queue, held so that it can be stopped before the plug-in is
// destroyed. Every task the plug-in (or its engine) hands to a global, serial or operation queue
// holds a pass of one gate while it runs, and every HTTP transfer it starts can be cancelled from
// here. Stopping closes the gate (queued tasks are dropped when they come up, running ones finish),
// cancels the transfers under way and refuses new ones; once the gate is idle no thread of the
// plug-in's own runs any more, and its objects may go. Without this, a task that checked the
// plug-in's liveness when it started could run on into freed objects at termination.
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/http_client.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"

namespace lumorel::plugin {

class WorkerGate {
 public:
  // Held for the whole of a task; empty (false) when the gate was closed before the task began.
  class Pass {
   public:
    Pass() = default;
    explicit Pass(std::shared_ptr<WorkerGate> gate) : gate_(std::move(gate)) {}
    Pass(Pass&&) noexcept = default;
    Pass& operator=(Pass&&) noexcept = default;
    ~Pass();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    std::shared_ptr<WorkerGate> gate_;
  };

  // Waits for idleness on `clock`.
  explicit WorkerGate(Clock& clock) : clock_(clock) {}

  static Pass enter(const std::shared_ptr<WorkerGate>& gate);
  void close();
  bool isClosed() const;
  // No task holds a pass.
  bool isIdle() const;
  // Waits until the gate is idle or the timeout passed; true when idle.
  bool waitIdle(Millis timeout);

 private:
  void leave();

  Clock& clock_;
  mutable Mutex mutex_;
  std::condition_variable_any idle_;
  int running_ LUMOREL_GUARDED_BY(mutex_) = 0;
  bool closed_ LUMOREL_GUARDED_BY(mutex_) = false;
};

// Wraps the transfers of one client so that all of those under way can be cancelled at once.
class StoppableHttpClient final : public HttpClient {
 public:
  explicit StoppableHttpClient(HttpClient& inner) : inner_(inner) {}
  HttpResponse perform(const HttpRequest& request, const CancelFlagPtr& cancel = nullptr) override;
  HttpResponse download(const HttpRequest& request, const std::string& destination, int64_t appendFrom,
                        const DownloadProgress& progress, const CancelFlagPtr& cancel = nullptr,
                        const DownloadObserver& observe = nullptr) override;
  // Cancels every transfer under way; later ones end at once as cancelled.
  void stop();

 private:
  // The caller's flag (or a new one) registered for stop(); null once stopped.
  CancelFlagPtr track(const CancelFlagPtr& cancel);
  void untrack(const CancelFlagPtr& flag);
  // Runs the transfer with the tracked flag, or answers "cancelled" once stopped.
  HttpResponse tracked(const CancelFlagPtr& cancel, const std::function<HttpResponse(const CancelFlagPtr&)>& transfer);

  HttpClient& inner_;
  Mutex mutex_;
  std::multiset<CancelFlagPtr> running_ LUMOREL_GUARDED_BY(mutex_);
  bool stopped_ LUMOREL_GUARDED_BY(mutex_) = false;
};

class BackgroundWork {
 public:
  // `platform.dispatcher` and `platform.clock` must be set; `platform.http` may be null.
  explicit BackgroundWork(const Platform& platform);
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // `platform` with its dispatcher and HTTP client replaced by the stoppable ones.
  Platform wrap(Platform platform) const;
  // Main queue only; does not block.
  void stop();
  bool isIdle() const { return gate_->isIdle(); }
  bool waitIdle(Millis timeout) { return gate_->waitIdle(timeout); }

 private:
  std::shared_ptr<WorkerGate> gate_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<StoppableHttpClient> http_;
};

}  // namespace lumorel::plugin
