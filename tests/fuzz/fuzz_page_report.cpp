// Reports a page sends through reportWebViewError (any script of the page can send one): turned
// into statistics metadata, with personal data taken out of URLs and every value bounded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LumorelPlugin/stats/web_view_report.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumorel;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Whatever a URL held, no query, fragment or user information survives the cleaning.
  const std::string cleaned = plugin::cleanReportedUrl(text);
  FUZZ_CHECK(cleaned.find('?') == std::string::npos && cleaned.find('#') == std::string::npos);
  FUZZ_CHECK(cleaned.size() <= text.size() + 64);
  (void)plugin::firstCharacters(text, size % 97);

  const Json report = Json::parse(text, nullptr, false);
  if (report.is_discarded()) return 0;
  (void)plugin::webViewStatsAction(report.is_object() && report.contains("type") && report["type"].is_string()
                                       ? std::optional<std::string>(report["type"].get<std::string>())
                                       : std::nullopt);
  const StatsMetadata metadata = plugin::webViewReportMetadata(report);
  // The event is sent as JSON: every value must serialise, and none may be unbounded.
  for (const auto& [key, value] : metadata) {
    FUZZ_CHECK(value.size() <= 4 * 4096);
    (void)Json(value).dump();
  }
  return 0;
}
