#pragma once
// Runs work on the main queue and hands its result back to a caller on another thread. On the main
// thread it runs at once. A caller elsewhere waits, but never without end: past the deadline it gets
// no result (and the work, if it still runs later, finds nobody waiting).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch.h"
#include "platform/thread_annotations.h"

namespace lumorel {

template <typename T>
std::optional<T> callOnMain(Dispatcher& dispatcher, std::function<T()> work, Millis deadline = Millis(60000)) {
  if (dispatcher.isMainThread() || dispatcher.waitingForMainWouldStall()) return work();
  struct Slot {
    Mutex mutex;
    std::condition_variable_any done;
    std::optional<T> result LUMOREL_GUARDED_BY(mutex);
  };
  auto slot = std::make_shared<Slot>();
  dispatcher.main().async([slot, work = std::move(work)] {
    T value = work();
    MutexLock lock(slot->mutex);
    slot->result = std::move(value);
    slot->done.notify_all();
  });
  MutexLock lock(slot->mutex);
  slot->done.wait_for(slot->mutex, deadline, [&]() LUMOREL_REQUIRES(slot->mutex) { return slot->result.has_value(); });
  return slot->result;
}

}  // namespace lumorel
