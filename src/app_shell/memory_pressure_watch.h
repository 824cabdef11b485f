#pragma once
// Memory pressure from the kernel's pressure-stall information (/proc/pressure/memory): a trigger
// fires when tasks stall on memory for 150 ms within a 2 s window (the finest window an
// unprivileged process may ask for). Without PSI (old kernels, some containers) it stays silent.
#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/application.h"
#include "platform/status.h"

namespace lumorel::shell {

class MemoryPressureWatch {
 public:
  // `onPressure` runs on the main loop, at most once per window.
  explicit MemoryPressureWatch(std::function<void()> onPressure);
  ~MemoryPressureWatch();
  // A failure with the reason when the kernel offers no trigger here.
  Status start();
  void stop();

 private:
  std::function<void()> onPressure_;
  int fd_ = -1;
  std::unique_ptr<gtk::PriorityWatch> watch_;
};

}  // namespace lumorel::shell
