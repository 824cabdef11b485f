/*
 * Forks, executes the server binary and learns its address from the first line it prints into a
 * pipe. The constructor returns only once that line is complete. stop() and killNow() both reap
 * the child and set pid_ to -1, so a later call finds nothing to signal.
 */
#include "support/test_server_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace lumorel::test {

std::string TestServerProcess::executable() { return std::string(LUMOREL_BINARY_DIR) + "/tools/lumorel-server"; }

TestServerProcess::TestServerProcess(const std::string& releasesFolder, const std::string& databasePath,
                                     const std::vector<std::string>& extraArguments) {
  std::vector<std::string> arguments = {executable(), "--port", "0", "--db", databasePath};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  arguments.push_back(releasesFolder);

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and buffered output inherited
    // from the test process.
    _exit(127);
  }
  // While the parent held this write end, a child that died early would show up as a 10-second
  // poll timeout instead of end of file.
  close(out[1]);
  std::string line;
  const std::string prefix = "lumorel-server listening on ";
  pollfd poller{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (poll(&poller, 1, 10000) <= 0) break;
    char buffer[256];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  auto at = line.find(prefix);
  auto end = line.find('\n');
  // A timeout, an early exit and an unexpected first line all end here. stop() is called by hand
  // because no destructor runs when a constructor throws.
  if (at != 0 || end == std::string::npos) {
    stop();
    throw std::runtime_error("lumorel-server did not start: " + line);
  }
  baseUrl_ = line.substr(prefix.size(), end - prefix.size());
}

TestServerProcess::~TestServerProcess() { stop(); }

int TestServerProcess::stop() {
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  int status = 0;
  // A server that does not stop must not hang the test run: it is killed after a few seconds.
  for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; ++waited) {
    // 1000 rounds of 10 ms give about 10 seconds.
    if (waited == 1000) kill(pid_, SIGKILL);
    if (waited >= 1000) {
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(10000);
  }
  pid_ = -1;
  return status;
}

void TestServerProcess::killNow() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace lumorel::test
