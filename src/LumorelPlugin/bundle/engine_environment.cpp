/*
 * Holds the replaceable services and hooks that the bundle code shares, and forwards calls to
 * them. Each forwarding method copies the current target under the mutex and calls the copy after
 * unlocking. A call-back may therefore use this object again without deadlocking, and a setter
 * that runs meanwhile affects later calls only.
 */
#include "LumorelPlugin/bundle/engine_environment.h"

#include <chrono>

namespace lumorel {

EngineEnvironment::EngineEnvironment(Platform platform)
    : platform_(platform), stats_(std::make_shared<DroppingStatsReporter>()) {
  // The pause waits on the platform's clock, so a test's manual clock pauses without real time.
  pause_ = [clock = platform.clock](double seconds, std::stop_token stop) {
    // Without a clock there is no wait, and paced work simply runs on.
    if (clock == nullptr) return;
    // The cast drops fractions of a millisecond: 0.0125 seconds becomes 12 ms.
    clock->sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)),
                    std::move(stop));
  };
}

void EngineEnvironment::setLogger(std::shared_ptr<Logger> logger) {
  MutexLock lock(mutex_);
  logger_ = std::move(logger);
}

std::shared_ptr<Logger> EngineEnvironment::logger() const {
  MutexLock lock(mutex_);
  return logger_;
}

void EngineEnvironment::log(LogLevel level, const std::string& message) const {
  // The local shared_ptr keeps the logger alive for this call even if another thread replaces it.
  // With no logger set the message is dropped.
  if (auto l = logger()) l->log(level, message);
}

void EngineEnvironment::setStatsReporter(std::shared_ptr<StatsReporter> reporter) {
  MutexLock lock(mutex_);
  // Null installs the dropping reporter instead, so stats_ is never null and sendStats can call it
  // unchecked.
  stats_ = reporter ? std::move(reporter) : std::make_shared<DroppingStatsReporter>();
}

void EngineEnvironment::sendStats(const std::string& action, const std::optional<std::string>& versionName,
                                  const std::optional<std::string>& oldVersionName,
                                  const std::optional<StatsMetadata>& metadata, std::function<void()> onSent) const {
  std::shared_ptr<StatsReporter> stats;
  {
    MutexLock lock(mutex_);
    stats = stats_;
  }
  // A failing report never fails the operation that reports.
  try {
    stats->sendStats(action, versionName, oldVersionName, metadata, std::move(onSent));
  } catch (...) {
  }
}

void EngineEnvironment::setNotifyListeners(NotifyListeners notify) {
  MutexLock lock(mutex_);
  notify_ = std::move(notify);
}

void EngineEnvironment::notifyListeners(const std::string& event, const Json& payload) const {
  NotifyListeners notify;
  {
    MutexLock lock(mutex_);
    notify = notify_;
  }
  // Unlike in sendStats, an exception from the listener reaches the caller.
  if (notify) notify(event, payload);
}

void EngineEnvironment::setVersionBuild(std::string version) {
  MutexLock lock(mutex_);
  versionBuild_ = std::move(version);
}

std::string EngineEnvironment::versionBuild() const {
  MutexLock lock(mutex_);
  return versionBuild_;
}

void EngineEnvironment::setFaultPoint(FaultPoint hook) {
  MutexLock lock(mutex_);
  faultPoint_ = std::move(hook);
}

void EngineEnvironment::faultPoint(std::string_view step) const {
  FaultPoint hook;
  {
    MutexLock lock(mutex_);
    hook = faultPoint_;
  }
  // An exception from the hook also propagates, which lets a hook break off a change between two
  // steps.
  if (hook) hook(step);
}

void EngineEnvironment::setPause(Pause pause) {
  MutexLock lock(mutex_);
  pause_ = std::move(pause);
}

void EngineEnvironment::pause(double seconds, std::stop_token stop) const {
  Pause pause;
  {
    MutexLock lock(mutex_);
    pause = pause_;
  }
  if (pause) pause(seconds, std::move(stop));
}

}  // namespace lumorel
