/*
 * Sends a message to one native output (a custom sink, else syslog or standard output) and, when
 * one is set, to the console of a web view. Settings start from defaults, are overlaid by the host
 * configuration and then by explicit options, and can change later under one mutex. log() copies
 * what it needs under that mutex and delivers after releasing it, so a sink may call back into the
 * logger. The level limits the native output only.
 */
#include "LumorelPlugin/diagnostics/logger.h"

#include <syslog.h>

#include <cstdio>
#include <iostream>

#include "platform/dispatch.h"
#include "platform/host.h"

namespace lumorel {
namespace {

// Built once on first use and shared; each logger copies it, so changing one logger's labels
// leaves the defaults alone.
const std::map<LogLevel, std::string>& defaultLabels() {
  static const std::map<LogLevel, std::string> labels = {
      {LogLevel::silent, ""},
      {LogLevel::error, "\xF0\x9F\x94\xB4"},  // red circle
      {LogLevel::warn, "\xF0\x9F\x9F\xA0"},   // orange circle
      {LogLevel::info, "\xF0\x9F\x9F\xA2"},   // green circle
      {LogLevel::debug, "\xF0\x9F\x94\x8E"},  // magnifying glass
  };
  return labels;
}

std::string consoleMethod(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::warn: return "warn";
    case LogLevel::debug: return "debug";
    default: return "info";
  }
}

// Fallback for text the JSON writer rejects. It works on bytes and needs no valid UTF-8: only
// characters that could end or break the quoted string are escaped, and other bytes pass through
// unchanged.
std::string escapeByHand(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // U+2028 and U+2029 end a line inside a script.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the other two bytes of the three-byte sequence; the loop step passes the first.
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}

// Unknown level names are ignored and levels not named keep their label. An empty label does
// replace the old one.
void mergeLabels(std::map<LogLevel, std::string>& into, const std::map<std::string, std::string>& from) {
  for (const auto& [name, label] : from) {
    if (auto level = logLevelFromName(name)) into[*level] = label;
  }
}

}  // namespace

std::optional<LogLevel> logLevelFromName(const std::string& name) {
  if (name == "silent") return LogLevel::silent;
  if (name == "error") return LogLevel::error;
  if (name == "warn") return LogLevel::warn;
  if (name == "info") return LogLevel::info;
  if (name == "debug") return LogLevel::debug;
  return std::nullopt;
}

std::string logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::silent: return "silent";
    case LogLevel::error: return "error";
    case LogLevel::warn: return "warn";
    case LogLevel::info: return "info";
    case LogLevel::debug: return "debug";
  }
  return "info";
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::error: return LOG_ERR;
    // Warnings go out as LOG_NOTICE, one step milder than LOG_WARNING.
    case LogLevel::warn: return LOG_NOTICE;
    case LogLevel::debug: return LOG_DEBUG;
    default: return LOG_INFO;
  }
}

// The result includes its surrounding double quotes and can be placed in a script as it is.
std::string javaScriptStringLiteral(const std::string& text) {
  try {
    // Strict handling throws on invalid UTF-8, which leads to escapeByHand below. Non-ASCII
    // characters are left raw, which is why the two line separators need the extra pass.
    std::string literal = Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
    // JSON allows U+2028/U+2029 raw; older script engines end a line there.
    std::string out;
    out.reserve(literal.size());
    for (size_t i = 0; i < literal.size(); ++i) {
      if (static_cast<unsigned char>(literal[i]) == 0xE2 && i + 2 < literal.size() &&
          static_cast<unsigned char>(literal[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(literal[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(literal[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(literal[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += literal[i];
      }
    }
    return out;
  } catch (const Json::exception&) {
    return escapeByHand(text);
  }
}

// `hostPlugins` may be null. Entries of the wrong type or with an unknown level name are passed
// over, leaving the earlier setting in force.
Logger::Logger(std::string tag, const Json* hostPlugins, std::optional<LoggerOptions> options)
    : tag_(std::move(tag)), labels_(defaultLabels()) {
  if (hostPlugins && hostPlugins->is_object()) {
    auto section = hostPlugins->find("Logger");
    if (section != hostPlugins->end() && section->is_object()) {
      if (auto it = section->find("level"); it != section->end() && it->is_string()) {
        if (auto level = logLevelFromName(it->get<std::string>())) level_ = *level;
      }
      if (auto it = section->find("labels"); it != section->end() && it->is_object()) {
        std::map<std::string, std::string> labels;
        for (auto& [name, value] : it->items()) {
          if (value.is_string()) labels[name] = value.get<std::string>();
        }
        mergeLabels(labels_, labels);
      }
      if (auto it = section->find("useSyslog"); it != section->end() && it->is_boolean()) {
        useSyslog_ = it->get<bool>();
      }
    }
  }
  // Options come last and win: level and syslog choice are replaced outright, while labels are
  // merged, so host labels survive for levels the options do not name.
  if (options) {
    level_ = options->level;
    mergeLabels(labels_, options->labels);
    useSyslog_ = options->useSyslog;
  }
}

// Takes the mutex itself, so log() calls it only after its own locked block has ended. With tag
// App and message hi, an empty label gives "[App]: hi" and the label E gives "[App] E: hi".
std::optional<std::string> Logger::formatLine(LogLevel level, const std::string& message) const {
  MutexLock lock(mutex_);
  auto it = labels_.find(level);
  if (labels_.empty() || it == labels_.end()) return std::nullopt;
  const std::string& label = it->second;
  if (label.empty()) return "[" + tag_ + "]: " + message;
  // A first byte below 0x80 means the label starts with plain ASCII. Emoji start with a higher
  // byte in UTF-8 and go in front of the tag, so the symbols line up at the start of the line.
  if (static_cast<unsigned char>(label[0]) < 0x80) return "[" + tag_ + "] " + label + ": " + message;
  return label + " [" + tag_ + "]: " + message;
}

void Logger::log(LogLevel level, const std::string& message) {
  std::string label;
  bool print = false;
  bool syslogOut = false;
  OutputSink sink;
  WebViewSource webView;
  Dispatcher* dispatcher = nullptr;
  {
    MutexLock lock(mutex_);
    auto it = labels_.find(level);
    if (labels_.empty() || it == labels_.end()) return;
    label = it->second;
    // Relies on the numeric order of the levels: those numbered up to the configured one are
    // printed.
    print = static_cast<int>(level) <= static_cast<int>(level_);
    syslogOut = useSyslog_;
    sink = sink_;
    webView = webView_;
    dispatcher = dispatcher_;
  }
  if (print) {
    // Lines above the level are never formatted.
    if (auto line = formatLine(level, message)) {
      if (sink) {
        sink(level, *line);
      } else if (syslogOut) {
        ::syslog(syslogPriority(level), "%s", line->c_str());
      } else {
        std::cout << *line << '\n' << std::flush;
      }
    }
  }
  // Outside the level test, so the web view also receives messages the native output leaves out.
  if (webView && dispatcher) {
    std::string script =
        "console." + consoleMethod(level) + "(" + javaScriptStringLiteral(label + " " + tag_ + " : " + message) + ")";
    // The block captures copies and not the logger, so it can run after the logger is gone. The
    // view is looked up only when the block runs on the main queue, and a null result drops the
    // message.
    dispatcher->main().async([webView, script = std::move(script)] {
      if (WebView* view = webView()) view->evaluateJavaScript(script);
    });
  }
}

std::map<std::string, std::string> Logger::labels() const {
  MutexLock lock(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [level, label] : labels_) out[logLevelName(level)] = label;
  return out;
}

// Merges into the current labels instead of replacing the set.
void Logger::setLabels(const std::map<std::string, std::string>& labels) {
  MutexLock lock(mutex_);
  mergeLabels(labels_, labels);
}

LogLevel Logger::level() const {
  MutexLock lock(mutex_);
  return level_;
}

void Logger::setLevel(LogLevel level) {
  MutexLock lock(mutex_);
  level_ = level;
}

bool Logger::useSyslog() const {
  MutexLock lock(mutex_);
  return useSyslog_;
}

// Both are set under one lock, so log() never pairs a new source with an old dispatcher. The
// dispatcher is kept as a plain pointer and must outlive its use here.
void Logger::setWebView(WebViewSource source, Dispatcher* dispatcher) {
  MutexLock lock(mutex_);
  webView_ = std::move(source);
  dispatcher_ = dispatcher;
}

void Logger::setWebView(WebView* webView, Dispatcher* dispatcher) {
  // Null turns mirroring off by clearing both the source and the dispatcher.
  if (!webView) {
    setWebView(WebViewSource{}, nullptr);
    return;
  }
  // This source returns the same pointer each time and cannot notice the view's end, so the view
  // must stay alive until it is replaced and scripts already queued have run.
  setWebView(WebViewSource{[webView] { return webView; }}, dispatcher);
}

bool Logger::mirrorsToWebView() const {
  MutexLock lock(mutex_);
  return webView_ && dispatcher_;
}

// An empty sink returns output to syslog or standard output. A log() call already under way may
// still use the old sink, because it works on its own copy.
void Logger::setOutputSink(OutputSink sink) {
  MutexLock lock(mutex_);
  sink_ = std::move(sink);
}

}  // namespace lumorel
