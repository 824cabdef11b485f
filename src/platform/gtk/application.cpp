#include "platform/gtk/application.h"

#include <glib-unix.h>

#include <csignal>

namespace lumorel::gtk {

Application::Application(const std::string& id, CommandLineHandler onCommandLine)
    : app_(gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE)),
      onCommandLine_(std::move(onCommandLine)) {
  g_signal_connect(app_, "command-line", G_CALLBACK(&Application::onCommandLine), this);
}

Application::~Application() { g_object_unref(app_); }

std::optional<std::string> Application::registerOnBus() {
  GError* error = nullptr;
  if (g_application_register(G_APPLICATION(app_), nullptr, &error)) return std::nullopt;
  std::string reason = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return reason;
}

bool Application::isRemote() const { return g_application_get_is_remote(G_APPLICATION(app_)); }

int Application::run(int argc, char** argv) { return g_application_run(G_APPLICATION(app_), argc, argv); }

void Application::quit() { g_application_quit(G_APPLICATION(app_)); }

int Application::onCommandLine(GApplication*, GApplicationCommandLine* commandLine, gpointer self) {
  CommandLine line;
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(commandLine, &argc);
  for (int i = 1; i < argc; ++i) line.arguments.emplace_back(argv[i]);
  g_strfreev(argv);
  line.remote = g_application_command_line_get_is_remote(commandLine);
  line.printError = [commandLine](const std::string& text) {
    g_application_command_line_printerr(commandLine, "%s", text.c_str());
  };
  return static_cast<Application*>(self)->onCommandLine_(line);
}

TerminationSignals::TerminationSignals(std::function<void()> handler) : handler_(std::move(handler)) {
  auto onSignal = +[](gpointer self) -> gboolean {
    static_cast<TerminationSignals*>(self)->handler_();
    return G_SOURCE_CONTINUE;
  };
  sources_[0] = g_unix_signal_add(SIGTERM, onSignal, this);
  sources_[1] = g_unix_signal_add(SIGINT, onSignal, this);
}

TerminationSignals::~TerminationSignals() {
  for (unsigned id : sources_) {
    if (id) g_source_remove(id);
  }
}

PriorityWatch::PriorityWatch(int fd, std::function<void()> onPriority) : onPriority_(std::move(onPriority)) {
  source_ = g_unix_fd_add(
      fd, static_cast<GIOCondition>(G_IO_PRI | G_IO_ERR | G_IO_HUP),
      +[](gint, GIOCondition condition, gpointer self) -> gboolean {
        auto* watch = static_cast<PriorityWatch*>(self);
        if (condition & (G_IO_ERR | G_IO_HUP)) {
          watch->source_ = 0;
          return G_SOURCE_REMOVE;
        }
        if (watch->onPriority_) watch->onPriority_();
        return G_SOURCE_CONTINUE;
      },
      this);
}

PriorityWatch::~PriorityWatch() {
  if (source_) g_source_remove(source_);
}

int64_t monotonicMicroseconds() { return g_get_monotonic_time(); }

}  // namespace lumorel::gtk
