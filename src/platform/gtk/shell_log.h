#pragma once
// The shell's own log (the plug-ins log through their own logger). Lines go to standard error as
// "lumorel-shell: <level>: <text>"; debug lines only with --verbose. Any thread.
#include <string>

namespace lumorel::gtk {

enum class ShellLogLevel { Error, Warn, Info, Debug };

class ShellLog {
 public:
  explicit ShellLog(bool verbose = false) : verbose_(verbose) {}
  void write(ShellLogLevel level, const std::string& text) const;
  void error(const std::string& text) const { write(ShellLogLevel::Error, text); }
  void warn(const std::string& text) const { write(ShellLogLevel::Warn, text); }
  void info(const std::string& text) const { write(ShellLogLevel::Info, text); }
  void debug(const std::string& text) const { write(ShellLogLevel::Debug, text); }
  bool verbose() const { return verbose_; }

 private:
  bool verbose_;
};

}  // namespace lumorel::gtk
