// Texts the plug-in stored earlier and reads back at start-up (a damaged or hand-edited store must
// not crash it): delay conditions with their dates and versions, evaluated at each of the three
// moments, and semantic versions.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "LumorelPlugin/delay/delay_condition.h"
#include "LumorelPlugin/delay/delay_date.h"
#include "LumorelPlugin/delay/delay_update_utils.h"
#include "LumorelPlugin/diagnostics/logger.h"
#include "platform/clock.h"
#include "LumorelPlugin/service/semantic_version.h"
#include "fuzz_support.h"
#include "platform/linux/system_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel;
  FuzzedDataProvider input(data, size);
  const std::string left = input.ConsumeRandomLengthString(256);
  const std::string right = input.ConsumeRandomLengthString(256);
  const std::string stored = input.ConsumeRemainingBytesAsString();

  using plugin::SemanticVersion;
  const auto a = SemanticVersion::parse(left);
  const auto b = SemanticVersion::parse(right);
  if (a) {
    // What parses prints back to a text that parses to the same version.
    const auto again = SemanticVersion::parse(a->toString());
    FUZZ_CHECK(again && again->compare(*a) == 0);
  }
  if (a && b) FUZZ_CHECK(a->compare(*b) == -b->compare(*a));

  (void)plugin::parseDelayDateMs(left);

  static SystemClock clock;
  static Logger& logger = [] () -> Logger& {
    static Logger quiet("fuzz");
    quiet.setOutputSink([](LogLevel, const std::string&) {});
    return quiet;
  }();
  fuzz::MapDefaultsStore defaults;
  defaults.setString(plugin::kDelayConditionsKey, stored);
  const auto conditions = plugin::readStoredDelayConditions(defaults);
  plugin::DelayUpdateUtils delay(defaults, clock, logger, b ? *b : *SemanticVersion::parse("1.0.0"));
  delay.setBackgroundTimestamp(clock.wallMs() - 30000);
  for (auto source : {plugin::CancelDelaySource::killed, plugin::CancelDelaySource::background,
                      plugin::CancelDelaySource::foreground}) {
    delay.checkCancelDelay(source);
    // Evaluating only ever removes conditions.
    FUZZ_CHECK(delay.storedConditions().size() <= conditions.size());
  }
  return 0;
}
