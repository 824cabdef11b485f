#include "app_shell/memory_pressure_watch.h"

#include <fcntl.h>
#include <glib-unix.h>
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
  sourceId_ = g_unix_fd_add(
      fd_, static_cast<GIOCondition>(G_IO_PRI | G_IO_ERR | G_IO_HUP),
      +[](gint, GIOCondition condition, gpointer self) -> gboolean {
        auto* watch = static_cast<MemoryPressureWatch*>(self);
        if (condition & (G_IO_ERR | G_IO_HUP)) {
          watch->sourceId_ = 0;
          return G_SOURCE_REMOVE;
        }
        if (watch->onPressure_) watch->onPressure_();
        return G_SOURCE_CONTINUE;
      },
      this);
  return Status::success();
}

void MemoryPressureWatch::stop() {
  if (sourceId_) g_source_remove(sourceId_);
  sourceId_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace lumorel::shell
