#include "app_shell/memory_pressure_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumorel::shell {

MemoryPressureWatch::MemoryPressureWatch(std::function<void()> onPressure) : onPressure_(std::move(onPressure)) {}

MemoryPressureWatch::~MemoryPressureWatch() { stop(); }

Status MemoryPressureWatch::start() {
  int fd = ::open("/proc/pressure/memory", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unavailableError(std::string("/proc/pressure/memory: ") + std::strerror(errno));
  const char trigger[] = "some 150000 2000000";
  if (::write(fd, trigger, sizeof trigger) < 0) {
    Status refused = unavailableError(std::string("memory pressure trigger refused: ") + std::strerror(errno));
    ::close(fd);
    return refused;
  }
  fd_ = fd;
  watch_ = std::make_unique<gtk::PriorityWatch>(fd_, [this] {
    if (onPressure_) onPressure_();
  });
  return Status::success();
}

void MemoryPressureWatch::stop() {
  watch_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace lumorel::shell
