/*
 * Asks the store's lookup endpoint about an app id and turns the JSON answer into an update-info
 * object or a product page URL. Both paths build the same base query, send it through one bounded
 * request and take the first result, but they treat failure differently. The update lookup returns
 * an error status for a failed request or a malformed answer, while the page lookup falls back to
 * a page named by the app id. Nothing is kept between calls.
 */
#include "LumorelPlugin/store/store_lookup.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "LumorelPlugin/diagnostics/logger.h"
#include "LumorelPlugin/service/semantic_version.h"
#include "LumorelPlugin/service/url_text.h"

namespace lumorel::plugin {
namespace {

HttpResponse fetch(HttpClient& http, const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.headers["Accept"] = "application/json";
  request.timeout = kStoreLookupTimeout;
  request.maxBodyBytes = kMaxStoreAnswerBytes;
  return http.perform(request);
}

// The query is already open in the returned text, so a caller can append further parameters with
// "&".
std::string lookupQuery(const StoreEndpoints& endpoints, const std::string& appId) {
  return endpoints.lookupUrl + "/lookup?bundleId=" + percentEncoded(appId);
}

// The parser's own words without its internal exception tag.
std::string parseErrorDescription(const Json::parse_error& error) {
  std::string text = error.what();
  // The library's text looks like "[json.exception.parse_error.101] parse error at ..."; erasing
  // through the first "] " leaves "parse error at ...".
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

std::optional<std::string> textOf(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first result when "results" is a non-empty array of objects.
const Json* firstResult(const Json& answer) {
  auto results = answer.find("results");
  if (results == answer.end() || !results->is_array() || results->empty()) return nullptr;
  for (const Json& entry : *results) {
    // One entry that is no object rejects the whole list, even when the first entry is fine.
    if (!entry.is_object()) return nullptr;
  }
  // Points into `answer`, so the caller must keep that value alive and unchanged while it uses the
  // result.
  return &results->front();
}

// The leading dotted numbers of a version text that is no semantic version ("1.9", "v2.0", "2.0.1.4",
// "3.1 (412)"), absent when it starts with none. Enough to tell an older store version from a newer one.
std::optional<std::vector<uint64_t>> leadingNumbers(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == 'v' || text[0] == 'V')) ? 1 : 0;
  std::vector<uint64_t> numbers;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    uint64_t n = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Checked before the multiplication: the largest n let through, 1844674407370955160, gives
      // at most 18446744073709551609 with a last digit of 9, which still fits in 64 bits.
      if (n > (UINT64_MAX - 9) / 10) return std::nullopt;  // no version has a number this long
      n = n * 10 + static_cast<uint64_t>(text[i++] - '0');
    }
    numbers.push_back(n);
    // A dot continues the version only when a digit follows it. "1.9.beta" therefore gives {1, 9},
    // and "3.1 (412)" stops at the space with {3, 1}.
    if (i + 1 < text.size() && text[i] == '.' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      ++i;
    } else {
      break;
    }
  }
  // The trimming below keeps at least one number, so "0.0" becomes {0} rather than an empty list,
  // and "1" and "1.0" both become {1}.
  if (numbers.empty()) return std::nullopt;
  while (numbers.size() > 1 && numbers.back() == 0) numbers.pop_back();  // 1.0 is 1.0.0
  return numbers;
}

}  // namespace

int updateAvailability(const std::string& currentVersion, const std::optional<std::string>& storeVersion) {
  if (!storeVersion) return 1;
  auto current = SemanticVersion::parse(currentVersion);
  auto store = SemanticVersion::parse(*storeVersion);
  if (current && store) return current->compare(*store) < 0 ? 2 : 1;
  // Catches identical texts that are not semantic versions; without it, "build-7" against
  // "build-7" would reach the last line and count as an update.
  if (currentVersion == *storeVersion) return 1;
  // A store version that is older than the app is no update, semantic or not. Only texts without
  // leading numbers to compare ("build-7") count as an update merely for differing.
  auto currentNumbers = leadingNumbers(currentVersion);
  auto storeNumbers = leadingNumbers(*storeVersion);
  if (currentNumbers && storeNumbers) return *currentNumbers < *storeNumbers ? 2 : 1;
  return 2;
}

StatusOr<Json> lookupAppUpdateInfo(HttpClient& http, const StoreEndpoints& endpoints, const StoreApp& app,
                                   const std::string& country, Logger& logger) {
  const std::string url = lookupQuery(endpoints, app.appId) + "&country=" + percentEncoded(country);
  if (!isWebUrl(url)) return invalidArgumentError("Invalid URL for App Store lookup");
  const HttpResponse response = fetch(http, url);
  if (response.error) {
    const std::string message = "App Store lookup failed: " + response.error->description;
    logger.error(message);
    return unavailableError(message);
  }
  if (response.body.empty()) return dataLossError("No data received from App Store");
  // The depth is measured on the raw text, so no value with that much nesting is ever built.
  if (jsonNestsDeeperThan(response.body)) {
    const std::string message = "Failed to parse App Store response: nested deeper than " +
                                std::to_string(kMaxJsonDepth) + " levels";
    logger.error(message);
    return dataLossError(message);
  }
  Json answer;
  try {
    answer = Json::parse(response.body);
  } catch (const Json::parse_error& e) {
    const std::string message = "Failed to parse App Store response: " + parseErrorDescription(e);
    logger.error(message);
    return dataLossError(message);
  }
  // is_object() has to come first, because looking up a text key in an array or a number throws. A
  // count sent as text or as 1.0 is refused too.
  if (!answer.is_object() || !answer.contains("resultCount") || !answer["resultCount"].is_number_integer()) {
    return dataLossError("Invalid response from App Store");
  }

  Json result = Json::object();
  result["currentVersionName"] = app.versionName;
  result["currentVersionCode"] = app.versionCode;
  // A placeholder: both ways out below overwrite it with 1 or 2.
  result["updateAvailability"] = 0;
  // A count below 1 and an empty or malformed list both end as "no update" rather than as an
  // error. That result has none of the available* keys and neither of the two allowed flags.
  const Json* first = answer["resultCount"].get<int64_t>() < 1 ? nullptr : firstResult(answer);
  if (!first) {
    result["updateAvailability"] = 1;
    logger.info("App not found in App Store for bundleId: " + app.appId);
    return result;
  }
  const auto version = textOf(*first, "version");
  if (version) {
    result["availableVersionName"] = *version;
    result["availableVersionCode"] = *version;
  }
  if (auto released = textOf(*first, "currentVersionReleaseDate")) result["availableVersionReleaseDate"] = *released;
  if (auto minimumOs = textOf(*first, "minimumOsVersion")) result["minimumOsVersion"] = *minimumOs;
  result["updateAvailability"] = updateAvailability(app.versionName, version);
  result["immediateUpdateAllowed"] = false;
  result["flexibleUpdateAllowed"] = false;
  return result;
}

StatusOr<std::string> storePageUrl(HttpClient& http, const StoreEndpoints& endpoints, const std::string& appId,
                                   Logger& logger) {
  const std::string url = lookupQuery(endpoints, appId);
  if (isWebUrl(url)) {
    const HttpResponse response = fetch(http, url);
    if (response.error) {
      logger.error("App Store lookup failed: " + response.error->description);
    } else {
      const Json answer = parseExternalJson(response.body);
      const Json* first = answer.is_object() ? firstResult(answer) : nullptr;
      if (first && first->contains("trackId") && (*first)["trackId"].is_number_integer()) {
        const Json& trackId = (*first)["trackId"];
        // Reading an unsigned value as uint64_t keeps the digits of an id above INT64_MAX, which
        // int64_t cannot hold.
        const std::string id = trackId.is_number_unsigned() ? std::to_string(trackId.get<uint64_t>())
                                                            : std::to_string(trackId.get<int64_t>());
        return endpoints.pageUrl + "app/id" + id;
      }
    }
  }
  // No store id: the page named by the app id itself.
  if (appId.empty()) return notFoundError("Failed to build App Store fallback URL");
  return endpoints.pageUrl + "app/" + percentEncoded(appId);
}

std::string storePageUrlForId(const StoreEndpoints& endpoints, const std::string& storeId) {
  return endpoints.pageUrl + "app/id" + percentEncoded(storeId);
}

}  // namespace lumorel::plugin
