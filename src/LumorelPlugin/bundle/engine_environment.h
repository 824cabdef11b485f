#pragma once
// What the engine's bundle subsystems share: the platform, the logger (absent until the plug-in sets
// it), the statistics reporter, the event call-back, the builtin bundle's version name, and two test
// seams — a step hook called between the durable steps of a multi-step change, and the pause between
// paced deletes. Setters may run while other threads log; every field is read under the lock.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/service/stats_reporter.h"
#include "platform/json.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"

namespace lumorel {

class EngineEnvironment {
 public:
  using NotifyListeners = std::function<void(const std::string& event, const Json& payload)>;
  using FaultPoint = std::function<void(std::string_view step)>;
  // Returns early once `stop` is requested.
  using Pause = std::function<void(double seconds, std::stop_token stop)>;

  explicit EngineEnvironment(Platform platform);

  const Platform& platform() const { return platform_; }
  DefaultsStore& defaults() const { return *platform_.defaults; }
  FileSystem& files() const { return *platform_.files; }
  Clock& clock() const { return *platform_.clock; }

  void setLogger(std::shared_ptr<Logger> logger);
  std::shared_ptr<Logger> logger() const;
  void error(const std::string& message) const { log(LogLevel::error, message); }
  void warn(const std::string& message) const { log(LogLevel::warn, message); }
  void info(const std::string& message) const { log(LogLevel::info, message); }
  void debug(const std::string& message) const { log(LogLevel::debug, message); }
  void log(LogLevel level, const std::string& message) const;

  void setStatsReporter(std::shared_ptr<StatsReporter> reporter);
  void sendStats(const std::string& action, const std::optional<std::string>& versionName,
                 const std::optional<std::string>& oldVersionName = std::nullopt,
                 const std::optional<StatsMetadata>& metadata = std::nullopt,
                 std::function<void()> onSent = nullptr) const;

  void setNotifyListeners(NotifyListeners notify);
  void notifyListeners(const std::string& event, const Json& payload) const;

  void setVersionBuild(std::string version);
  std::string versionBuild() const;

  void setFaultPoint(FaultPoint hook);
  void faultPoint(std::string_view step) const;

  void setPause(Pause pause);
  void pause(double seconds, std::stop_token stop = {}) const;

 private:
  Platform platform_;
  // Held only to copy or assign a field; the call-backs run after it is released.
  mutable Mutex mutex_;
  std::shared_ptr<Logger> logger_ LUMOREL_GUARDED_BY(mutex_);
  std::shared_ptr<StatsReporter> stats_ LUMOREL_GUARDED_BY(mutex_);
  NotifyListeners notify_ LUMOREL_GUARDED_BY(mutex_);
  std::string versionBuild_ LUMOREL_GUARDED_BY(mutex_);
  FaultPoint faultPoint_ LUMOREL_GUARDED_BY(mutex_);
  Pause pause_ LUMOREL_GUARDED_BY(mutex_);
};

}  // namespace lumorel
