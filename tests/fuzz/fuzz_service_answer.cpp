// Answers of the update service (the update check, with its manifest entries): decoded into the
// engine's types exactly as the download path does it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LumorelPlugin/service/app_version.h"
#include "LumorelPlugin/service/latest_outcome.h"
#include "LumorelPlugin/service/manifest_entry.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel;
  const std::string body(reinterpret_cast<const char*>(data), size);

  AppVersion answer;
  const Json untouched = answer.toJSON();
  if (!answer.applyServiceAnswer(body)) {
    FUZZ_CHECK(answer.toJSON() == untouched);  // a refused answer changes nothing
    return 0;
  }
  // What the plug-in hands to the page must serialise.
  (void)answer.toJSON().dump();
  (void)isBreakingUpdate(answer);
  const LatestOutcome outcome = settleLatest(answer, "1.0.0");
  (void)outcome.result.dump();
  if (answer.manifest) {
    // Entries survive their own encoding: the stored manifest of a bundle is read back this way.
    for (const ManifestEntry& entry : *answer.manifest) {
      const auto again = ManifestEntry::fromJson(entry.toJson());
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(again->toJson() == entry.toJson());
    }
    (void)manifestToJson(*answer.manifest).dump();
  }
  return 0;
}
