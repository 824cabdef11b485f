#pragma once
// The main queue of the shell: tasks run on the GLib default main context, which the GTK main loop
// drives. Construct it on the thread that will run the main loop; that thread is "main" from then on.
#include <thread>

#include "platform/dispatch.h"

namespace lumorel::gtk {

class GlibMainQueue final : public Queue {
 public:
  GlibMainQueue();
  void async(Task task) override;
  WorkItemPtr asyncAfter(Millis delay, Task task) override;
  bool isCurrent() const override;

 private:
  std::thread::id mainThread_;
};

}  // namespace lumorel::gtk
