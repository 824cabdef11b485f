// Texts the plug-in stored earlier and reads back at start-up (a damaged or hand-edited store must
// not crash it): delay conditions and semantic versions.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "LumorelPlugin/cycle/stored_delay_conditions.h"
#include "LumorelPlugin/service/semantic_version.h"
#include "fuzz_support.h"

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

  fuzz::MapDefaultsStore defaults;
  defaults.setString(plugin::kDelayConditionsKey, stored);
  (void)plugin::hasStoredDelayConditions(defaults);
  return 0;
}
