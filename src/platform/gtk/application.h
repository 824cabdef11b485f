#pragma once
// The shell's GtkApplication: one per application id on the session bus. The first invocation runs
// the app; a later one hands its command line to the first and ends. Also the main loop's watch of
// the termination signals and of a file descriptor, and its monotonic clock. Main only.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumorel::gtk {

class Application {
 public:
  // One invocation's command line, as the running instance receives it.
  struct CommandLine {
    std::vector<std::string> arguments;  // without the program name
    bool remote = false;                 // from a later invocation
    // Writes to that invocation's standard error.
    std::function<void(const std::string& text)> printError;
  };
  using CommandLineHandler = std::function<int(const CommandLine&)>;

  Application(const std::string& id, CommandLineHandler onCommandLine);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers the id on the session bus; the reason when that failed (the app then runs alone).
  std::optional<std::string> registerOnBus();
  // Another invocation runs the app: this one only passes its command line on.
  bool isRemote() const;
  int run(int argc, char** argv);
  void quit();
  GtkApplication* native() const { return app_; }

 private:
  static int onCommandLine(GApplication*, GApplicationCommandLine* commandLine, gpointer self);

  GtkApplication* app_ = nullptr;
  CommandLineHandler onCommandLine_;
};

// Runs `handler` on the main loop at every SIGTERM and SIGINT while it exists.
class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void()> handler);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  std::function<void()> handler_;
  unsigned sources_[2] = {0, 0};
};

// Runs `onPriority` on the main loop each time `fd` has priority data, until it reports an error or a
// hang-up or the watch goes. The descriptor stays its owner's.
class PriorityWatch {
 public:
  PriorityWatch(int fd, std::function<void()> onPriority);
  ~PriorityWatch();
  PriorityWatch(const PriorityWatch&) = delete;
  PriorityWatch& operator=(const PriorityWatch&) = delete;

 private:
  std::function<void()> onPriority_;
  unsigned source_ = 0;
};

// The main loop's monotonic clock, in microseconds.
int64_t monotonicMicroseconds();

}  // namespace lumorel::gtk
