#include "platform/gtk/background_tasks.h"

#include <vector>

namespace lumorel::gtk {

BackgroundTaskId BackgroundTasks::begin(const std::string& name, Task expiration) {
  MutexLock lock(mutex_);
  BackgroundTaskId id = nextId_++;
  open_.emplace(id, Entry{name, std::move(expiration)});
  return id;
}

bool BackgroundTasks::end(BackgroundTaskId id) {
  MutexLock lock(mutex_);
  return open_.erase(id) > 0;
}

size_t BackgroundTasks::openCount() const {
  MutexLock lock(mutex_);
  return open_.size();
}

void BackgroundTasks::expireAll() {
  std::vector<BackgroundTaskId> ids;
  {
    MutexLock lock(mutex_);
    for (const auto& [id, entry] : open_) ids.push_back(id);
  }
  for (BackgroundTaskId id : ids) {
    Task expiration;
    {
      MutexLock lock(mutex_);
      auto it = open_.find(id);
      if (it == open_.end()) continue;  // an earlier handler ended it
      expiration = it->second.expiration;
    }
    // Outside the lock: the handler usually ends its own task.
    if (expiration) expiration();
    MutexLock lock(mutex_);
    open_.erase(id);
  }
}

}  // namespace lumorel::gtk
