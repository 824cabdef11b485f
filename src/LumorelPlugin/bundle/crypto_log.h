#pragma once
// The crypto code logs through the plug-in's Logger and throws the engine's CustomError. Until the
// diagnostics and registry code are merged into this branch, minimal stand-ins with the same surface
// keep it compiling; they disappear at the merge.
#if __has_include("LumorelPlugin/diagnostics/logger.h")
#include "LumorelPlugin/diagnostics/logger.h"
#else
#include <functional>
#include <iostream>
#include <optional>
#include <string>

namespace lumorel {
enum class LogLevel : int { silent = 0, error = 1, warn = 2, info = 3, debug = 4 };
struct LoggerOptions {
  LogLevel level = LogLevel::info;
};
class Logger {
 public:
  using OutputSink = std::function<void(LogLevel level, const std::string& line)>;
  explicit Logger(std::string tag = "", const void* = nullptr, std::optional<LoggerOptions> options = std::nullopt)
      : tag_(std::move(tag)), level_(options ? options->level : LogLevel::info) {}
  void error(const std::string& m) { log(LogLevel::error, m); }
  void warn(const std::string& m) { log(LogLevel::warn, m); }
  void info(const std::string& m) { log(LogLevel::info, m); }
  void debug(const std::string& m) { log(LogLevel::debug, m); }
  void log(LogLevel level, const std::string& m) {
    if (static_cast<int>(level) > static_cast<int>(level_)) return;
    static const char* labels[] = {"", "🔴", "🟠", "🟢", "🔎"};
    const std::string line = std::string(labels[static_cast<int>(level)]) + " [" + tag_ + "]: " + m;
    if (sink_) sink_(level, line);
    else std::cout << line << std::endl;
  }
  void setOutputSink(OutputSink sink) { sink_ = std::move(sink); }

 private:
  std::string tag_;
  LogLevel level_;
  OutputSink sink_;
};
}  // namespace lumorel
#endif

#if __has_include("LumorelPlugin/bundle/custom_error.h")
#include "LumorelPlugin/bundle/custom_error.h"
#else
#include <stdexcept>
namespace lumorel {
class CustomError : public std::runtime_error {
 public:
  enum class Kind { cannotDecode };
  explicit CustomError(Kind kind) : std::runtime_error("Decoding the zip failed with this key"), kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string description() const { return what(); }

 private:
  Kind kind_;
};
}  // namespace lumorel
#endif
