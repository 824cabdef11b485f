#include "platform/gtk/glib_main_queue.h"

#include <glib.h>

#include <atomic>

namespace lumorel::gtk {
namespace {

class ScheduledWork final : public WorkItem {
 public:
  explicit ScheduledWork(Task task) : task_(std::move(task)) {}
  void cancel() override { cancelled_ = true; }
  bool isCancelled() const override { return cancelled_; }
  void runUnlessCancelled() {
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

void destroyHolder(gpointer data) { delete static_cast<Holder*>(data); }

void attach(GSource* source, std::shared_ptr<ScheduledWork> work) {
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOnce, new Holder{std::move(work)}, destroyHolder);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

GlibMainQueue::GlibMainQueue() : mainThread_(std::this_thread::get_id()) {}

void GlibMainQueue::async(Task task) { attach(g_idle_source_new(), std::make_shared<ScheduledWork>(std::move(task))); }

WorkItemPtr GlibMainQueue::asyncAfter(Millis delay, Task task) {
  auto work = std::make_shared<ScheduledWork>(std::move(task));
  guint ms = delay.count() <= 0 ? 0 : static_cast<guint>(delay.count());
  attach(g_timeout_source_new(ms), work);
  return work;
}

bool GlibMainQueue::isCurrent() const { return std::this_thread::get_id() == mainThread_; }

}  // namespace lumorel::gtk
