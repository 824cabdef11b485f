/*
 * Forks a child, runs the given work in it and reports whether SIGKILL ended it; one byte through
 * a pipe can start the parent's delay.
 */
#include "support/killable_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace lumorel::testing {

bool runKillableChild(const std::function<void(const std::function<void()>& ready)>& work, KillTiming timing,
                      const std::string& name) {
  int readyPipe[2];
  if (::pipe(readyPipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(readyPipe[0]);
    const std::function<void()> ready = [&] {
      const char byte = 1;
      if (::write(readyPipe[1], &byte, 1) != 1) _exit(4);
    };
    try {
      work(ready);
    } catch (...) {
      _exit(3);
    }
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(0);
  }
  ::close(readyPipe[1]);
  bool started = true;
  if (timing.fromReady) {
    char byte = 0;
    started = ::read(readyPipe[0], &byte, 1) == 1;  // end of file: the child ended without it
  }
  if (timing.killAfter && started) {
    std::this_thread::sleep_for(*timing.killAfter);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(readyPipe[0]);
  // A child ended by a signal skips this check and is judged by the return value alone.
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << name << " failed";
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace lumorel::testing
