#pragma once
// The one logger of the live-update plug-in and its engine. Lines are filtered by level, prefixed with
// a per-level label and a tag, written to syslog or standard output, and mirrored into the web view's
// JavaScript console (whatever the level) so web developers see native messages in their tools.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class Dispatcher;
class WebView;

enum class LogLevel : int { silent = 0, error = 1, warn = 2, info = 3, debug = 4 };

// "silent", "error", "warn", "info", "debug"; absent for other texts.
std::optional<LogLevel> logLevelFromName(const std::string& name);
std::string logLevelName(LogLevel level);
// syslog(3) priority of a level: LOG_ERR for error, LOG_NOTICE for warn, LOG_DEBUG for debug,
// LOG_INFO for everything else.
int syslogPriority(LogLevel level);
// The text as a JavaScript string literal (double quotes included), safe to splice into a script.
std::string javaScriptStringLiteral(const std::string& text);

struct LoggerOptions {
  LogLevel level = LogLevel::info;
  std::map<std::string, std::string> labels;  // level name -> label
  bool useSyslog = false;
};

class Logger {
 public:
  // Receives each output line (after level filtering) instead of syslog / standard output.
  using OutputSink = std::function<void(LogLevel level, const std::string& line)>;
  // Resolves the web view on the main queue at the moment a line is mirrored (null: not mirrored).
  using WebViewSource = std::function<WebView*()>;

  // hostPlugins: the "plugins" object of the host configuration, read at "Logger" → "level",
  // "labels", "useSyslog". Options, when given, win over it.
  explicit Logger(std::string tag = "", const Json* hostPlugins = nullptr,
                  std::optional<LoggerOptions> options = std::nullopt);

  void error(const std::string& message) { log(LogLevel::error, message); }
  void warn(const std::string& message) { log(LogLevel::warn, message); }
  void info(const std::string& message) { log(LogLevel::info, message); }
  void debug(const std::string& message) { log(LogLevel::debug, message); }
  void log(LogLevel level, const std::string& message);

  std::map<std::string, std::string> labels() const;
  // Merges level-name → label entries; names that are not level names are ignored.
  void setLabels(const std::map<std::string, std::string>& labels);

  LogLevel level() const;
  void setLevel(LogLevel level);
  bool useSyslog() const;
  const std::string& tag() const { return tag_; }

  // Turns on console mirroring. The script is evaluated on the dispatcher's main queue.
  void setWebView(WebViewSource source, Dispatcher* dispatcher);
  void setWebView(WebView* webView, Dispatcher* dispatcher);
  bool mirrorsToWebView() const;

  void setOutputSink(OutputSink sink);

  // The output line for a message, or absent when the level has no label (exposed for tests).
  std::optional<std::string> formatLine(LogLevel level, const std::string& message) const;

 private:
  std::string tag_;
  // Lines come from every thread; the settings below change while they do.
  mutable Mutex mutex_;
  std::map<LogLevel, std::string> labels_ LUMOREL_GUARDED_BY(mutex_);
  LogLevel level_ LUMOREL_GUARDED_BY(mutex_) = LogLevel::info;
  bool useSyslog_ LUMOREL_GUARDED_BY(mutex_) = false;
  WebViewSource webView_ LUMOREL_GUARDED_BY(mutex_);
  Dispatcher* dispatcher_ LUMOREL_GUARDED_BY(mutex_) = nullptr;
  OutputSink sink_ LUMOREL_GUARDED_BY(mutex_);
};

}  // namespace lumorel
