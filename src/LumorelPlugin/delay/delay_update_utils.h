#pragma once
// Evaluates the stored update delay conditions at the three moments that can meet them: the start
// of the plug-in (the previous run ended, so a "kill" condition is met), the move to the background
// and the return to the foreground (a "background" condition measures the time spent away). Met
// conditions are removed; the automatic cycle installs nothing while any remains.
#include <cstdint>
#include <string>
#include <vector>

#include "LumorelPlugin/delay/delay_condition.h"
#include "LumorelPlugin/service/semantic_version.h"
#include "platform/clock.h"
#include "platform/defaults_store.h"

namespace lumorel {
class Logger;
}

namespace lumorel::plugin {

enum class CancelDelaySource { killed, background, foreground };
// "KILLED", "BACKGROUND", "FOREGROUND".
std::string cancelDelaySourceText(CancelDelaySource source);

class DelayUpdateUtils {
 public:
  DelayUpdateUtils(DefaultsStore& defaults, const Clock& clock, Logger& logger,
                   SemanticVersion currentVersionNative);

  // Replaces the whole stored list with this JSON text. False when the store refused it.
  bool setMultiDelay(const std::string& delayConditions);
  // Removes every condition; `source` names the caller in the log line. False when the store refused.
  bool cancelDelay(const std::string& source);
  void setBackgroundTimestamp(int64_t ms);
  void unsetBackgroundTimestamp();
  void checkCancelDelay(CancelDelaySource source);
  std::vector<DelayCondition> storedConditions() const;

 private:
  // True when the condition at `index` stays.
  bool keeps(const DelayCondition& condition, size_t index, CancelDelaySource source, int64_t now);

  DefaultsStore& defaults_;
  const Clock& clock_;
  Logger& logger_;
  SemanticVersion currentVersionNative_;
};

}  // namespace lumorel::plugin
