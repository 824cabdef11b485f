#pragma once
// Whether a newer native build of the app is in the store, and which store page shows it. The store's
// lookup endpoint answers GET <endpoint>/lookup?bundleId=<app id>[&country=<code>] with JSON
// {"resultCount": n, "results": [{"version", "trackId", "currentVersionReleaseDate",
// "minimumOsVersion"}, ...]}. Texts from the page and the app id go into the query percent-encoded,
// so no value can add a parameter or change the path. Blocking: run off the main queue.
#include <optional>
#include <string>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/status.h"

namespace lumorel {
class Logger;
}

namespace lumorel::plugin {

struct StoreEndpoints {
  std::string lookupUrl;  // the lookup endpoint; "/lookup" is appended
  std::string pageUrl;    // the product page base; "app/id<n>" or "app/<app id>" is appended
};

struct StoreApp {
  std::string appId;
  std::string versionName;  // the running build's version name ("0.0.0" when the package has none)
  std::string versionCode;  // its build number ("0" when none)
};

// The answers of the lookup are bounded in size and time.
inline constexpr int64_t kMaxStoreAnswerBytes = 1024 * 1024;
inline constexpr Millis kStoreLookupTimeout{15000};


// 1 (no update) or 2 (update available): by semantic-version order when both parse, else 2 whenever
// the texts differ; 1 without a store version.
int updateAvailability(const std::string& currentVersion, const std::optional<std::string>& storeVersion);

// The update-info result, or the rejection text.
StatusOr<Json> lookupAppUpdateInfo(HttpClient& http, const StoreEndpoints& endpoints, const StoreApp& app,
                                   const std::string& country, Logger& logger);

// The store page of the app: by the store's numeric id when the lookup finds one, else by the app id.
// The failure is the rejection text.
StatusOr<std::string> storePageUrl(HttpClient& http, const StoreEndpoints& endpoints, const std::string& appId,
                                   Logger& logger);

// The page of a numeric store id that the page passed.
std::string storePageUrlForId(const StoreEndpoints& endpoints, const std::string& storeId);

}  // namespace lumorel::plugin
