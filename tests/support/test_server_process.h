#pragma once
// Runs the real lumorel-server as a child process on 127.0.0.1 with a free port, for integration
// tests. The releases folder and the database file belong to the test.
#include <sys/types.h>

#include <string>
#include <vector>

namespace lumorel::test {

class TestServerProcess {
 public:
  // Path of the built lumorel-server.
  static std::string executable();

  // Starts the server and waits for its "listening on" line. Throws std::runtime_error when it
  // does not come up within a few seconds.
  // `logPath`, when given, receives the server's log (one line per request) instead of the test's
  // own standard error.
  TestServerProcess(const std::string& releasesFolder, const std::string& databasePath,
                    const std::vector<std::string>& extraArguments = {}, const std::string& logPath = "");
  ~TestServerProcess();
  TestServerProcess(const TestServerProcess&) = delete;
  TestServerProcess& operator=(const TestServerProcess&) = delete;

  const std::string& baseUrl() const { return baseUrl_; }
  // Stops the server (SIGTERM, and SIGKILL when it is still running 10 s later); returns its exit
  // status as waitpid reports it.
  int stop();
  // Ends the server with SIGKILL, as a crash or a power cut would, and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string baseUrl_;
};

}  // namespace lumorel::test
