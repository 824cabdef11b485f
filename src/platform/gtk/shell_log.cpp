#include "platform/gtk/shell_log.h"

#include <cstdio>

namespace lumorel::gtk {

void ShellLog::write(ShellLogLevel level, const std::string& text) const {
  if (level == ShellLogLevel::Debug && !verbose_) return;
  const char* name = level == ShellLogLevel::Error  ? "error"
                     : level == ShellLogLevel::Warn ? "warn"
                     : level == ShellLogLevel::Info ? "info"
                                                    : "debug";
  // One fprintf per line keeps lines from different threads whole.
  std::fprintf(stderr, "lumorel-shell: %s: %s\n", name, text.c_str());
}

}  // namespace lumorel::gtk
