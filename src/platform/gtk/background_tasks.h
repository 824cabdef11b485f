#pragma once
// The host's ledger of background tasks: work a plug-in asked to finish even when the app leaves
// the foreground. On the desktop nothing suspends the process, so the only moment the host can no
// longer keep a task alive is termination: then every open task's expiration handler runs.
// Any thread; expiration handlers run on the thread that calls expireAll (the main thread).
#include <map>
#include <string>

#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/thread_annotations.h"

namespace lumorel::gtk {

class BackgroundTasks {
 public:
  BackgroundTaskId begin(const std::string& name, Task expiration);
  // Ends a task once; false (and nothing else) when the id is unknown or was ended before.
  bool end(BackgroundTaskId id);
  size_t openCount() const;
  // Runs the expiration handler of every open task, oldest first. A handler is expected to end
  // its task; a task still open afterwards is closed by the ledger so none is reported twice.
  void expireAll();

 private:
  struct Entry {
    std::string name;
    Task expiration;
  };
  mutable Mutex mutex_;
  BackgroundTaskId nextId_ LUMOREL_GUARDED_BY(mutex_) = 1;
  std::map<BackgroundTaskId, Entry> open_ LUMOREL_GUARDED_BY(mutex_);
};

}  // namespace lumorel::gtk
