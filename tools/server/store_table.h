#pragma once
// The store table: which native builds the store knows, so that the live-update plug-in's store
// methods can be tried against this server. Read from store.json in the releases folder for every
// request:
//   {"apps": {"com.example.hello": {"trackId": 1234567890, "version": "2.1.0",
//             "currentVersionReleaseDate": "2026-11-02T08:00:00Z", "minimumOsVersion": "12",
//             "countries": ["US", "DE"]}}}
// "countries" is optional (absent: every country). GET /lookup?bundleId=<id>[&country=<code>]
// answers {"resultCount": n, "results": [<the entry without "countries">]}.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

namespace lumorel::server {

Json answerStoreLookup(const std::filesystem::path& releasesFolder, const std::string& bundleId,
                       const std::optional<std::string>& country);

}  // namespace lumorel::server
