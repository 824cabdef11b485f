/*
 * Runs each task as a one-shot GLib source on the default main context. The source owns a holder
 * with one reference to the work, and asyncAfter returns another, so the caller can cancel it
 * before it fires.
 */
#include "platform/gtk/glib_main_queue.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace lumorel::gtk {
namespace {

class ScheduledWork final : public WorkItem {
 public:
  explicit ScheduledWork(Task task) : task_(std::move(task)) {}
  void cancel() override { cancelled_ = true; }
  bool isCancelled() const override { return cancelled_; }
  void runUnlessCancelled() {
    // Cancelling does not remove the source: it still fires, and finds nothing to do.
    if (!cancelled_) task_();
  }

 private:
  Task task_;
  std::atomic<bool> cancelled_{false};
};

struct Holder {
  std::shared_ptr<ScheduledWork> work;
};

gboolean runOnce(gpointer data) {
  static_cast<Holder*>(data)->work->runUnlessCancelled();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, whether or not it ever fired.
void destroyHolder(gpointer data) { delete static_cast<Holder*>(data); }

void attach(GSource* source, std::shared_ptr<ScheduledWork> work) {
  // Idle sources start at a lower priority; this puts async tasks level with timers.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOnce, new Holder{std::move(work)}, destroyHolder);
  g_source_attach(source, g_main_context_default());
  // The context keeps its own reference once the source is attached.
  g_source_unref(source);
}

}  // namespace

GlibMainQueue::GlibMainQueue() : mainThread_(std::this_thread::get_id()) {}

void GlibMainQueue::async(Task task) { attach(g_idle_source_new(), std::make_shared<ScheduledWork>(std::move(task))); }

WorkItemPtr GlibMainQueue::asyncAfter(Millis delay, Task task) {
  auto work = std::make_shared<ScheduledWork>(std::move(task));
  const int64_t ms = delay.count();
  GSource* source = nullptr;
  if (ms <= 0) {
    source = g_timeout_source_new(0);
  } else if (ms <= G_MAXUINT) {
    source = g_timeout_source_new(static_cast<guint>(ms));
  } else {
    // The millisecond interval is 32 bits (2^32 ms would become 0 and fire at once): longer delays
    // count whole seconds, rounded up, which reach well over a century.
    const int64_t seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    // 4294967296 ms, the first value to come here, becomes 4294968 s.
    source = g_timeout_source_new_seconds(static_cast<guint>(std::min<int64_t>(seconds, G_MAXUINT)));
  }
  attach(source, work);
  return work;
}

bool GlibMainQueue::isCurrent() const { return std::this_thread::get_id() == mainThread_; }

}  // namespace lumorel::gtk
