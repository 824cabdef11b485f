/*
 * Looks up one bundle id in store.json, read anew on each call; a missing file, an unusable table,
 * an unknown id and an unlisted country all give the same empty result.
 */
#include "store_table.h"

#include <algorithm>

#include <fstream>
#include <iterator>

#include "bounded_json.h"

namespace lumorel::server {

Json answerStoreLookup(const std::filesystem::path& releasesFolder, const std::string& bundleId,
                       const std::optional<std::string>& country) {
  Json answer{{"resultCount", 0}, {"results", Json::array()}};
  std::ifstream in(releasesFolder / "store.json");
  if (!in) return answer;
  const Json table = parseBoundedJson(std::string(std::istreambuf_iterator<char>(in), {}));
  if (!table.is_object() || !table.contains("apps") || !table["apps"].is_object()) return answer;
  const Json& apps = table["apps"];
  auto entry = apps.find(bundleId);
  if (entry == apps.end() || !entry->is_object()) return answer;
  Json result = *entry;
  if (auto countries = result.find("countries"); countries != result.end()) {
    // The match is exact, so "us" misses "US"; a "countries" that is not an array lists nothing.
    const bool listed = country && countries->is_array() &&
                        std::find(countries->begin(), countries->end(), Json(*country)) != countries->end();
    if (country && !listed) return answer;
    result.erase("countries");
  }
  // Set after the copy, so the requested id replaces any "bundleId" in the entry.
  result["bundleId"] = bundleId;
  answer["resultCount"] = 1;
  answer["results"].push_back(std::move(result));
  return answer;
}

}  // namespace lumorel::server
