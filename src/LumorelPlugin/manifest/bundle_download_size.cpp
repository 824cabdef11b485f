/*
 * Posts a bundle's manifest to the size endpoint derived from the update URL and hands back the
 * JSON object the service answers with. Problems along the way come back as an answer too: the
 * zero counts plus an error kind, chosen by the first stage that fails, from building the request
 * to parsing the body.
 */
#include "LumorelPlugin/manifest/bundle_download_size.h"

#include <algorithm>

#include "LumorelPlugin/service/manifest_limits.h"

namespace lumorel {
namespace {

Json zeroAnswer() {
  return Json{{"totalSize", 0}, {"knownFiles", 0}, {"unknownFiles", 0}, {"files", Json::array()}};
}

// Keeps the zero counts beside the error, so a caller can read the usual keys in either case.
Json failed(const std::string& kind) {
  Json answer = zeroAnswer();
  answer["error"] = kind;
  return answer;
}

}  // namespace

std::string manifestSizeUrl(const std::string& updateUrl) {
  const size_t scheme = updateUrl.find("://");
  const size_t authorityStart = scheme == std::string::npos ? scheme : scheme + 3;
  // Requires a non-empty scheme and a non-empty authority; otherwise the text is not taken apart
  // and a query in it stays where it is.
  const bool decomposable = scheme != std::string::npos && scheme > 0 && authorityStart < updateUrl.size() &&
                            updateUrl.find_first_of("/?#", authorityStart) != authorityStart;
  if (!decomposable) return updateUrl + (updateUrl.ends_with("/") ? "" : "/") + "manifest_size";
  // Both searches may find nothing, and the clamp to the text's length then yields an empty path.
  const size_t pathStart = std::min(updateUrl.find_first_of("/?#", authorityStart), updateUrl.size());
  const size_t pathEnd = std::min(updateUrl.find_first_of("?#", pathStart), updateUrl.size());
  std::string path = updateUrl.substr(pathStart, pathEnd - pathStart);
  while (path.starts_with("/")) path.erase(0, 1);
  while (path.ends_with("/")) path.pop_back();
  // Outer slashes are trimmed first, so the paths "/api/v1/" and "/api/v1" both end as
  // "/api/v1/manifest_size", and an empty path as "/manifest_size".
  return updateUrl.substr(0, pathStart) + (path.empty() ? "" : "/" + path) + "/manifest_size";
}

Json getBundleDownloadSize(ServiceSession& session, const std::string& updateUrl, const std::string& version,
                           const std::vector<ManifestEntry>& manifest) {
  if (manifest.empty()) return zeroAnswer();
  Json body = session.createInfoObject(std::nullopt).toJson();
  body["version"] = version;
  body["manifest"] = manifestToJson(manifest);
  const std::optional<HttpRequest> request =
      session.makeRequest(manifestSizeUrl(updateUrl), "POST", body, true);
  if (!request) return failed("request_error");
  const RequestResult answer =
      session.performRequest(*request, "getBundleDownloadSize", nullptr, kMaxManifestAnswerBytes);
  if (answer.timedOut) return failed("timeout_error");
  // Status 0 stands for no response and falls into the response_error branch below.
  const int status = answer.response ? answer.response->status : 0;
  // Comes before the status check because that branch returns, and a refusing status has to reach
  // the rate limit handling first.
  if (!answer.error) session.handleRateLimit(status, !answer.response, answer.data, answer.response);
  if (answer.error || status < 200 || status > 299) {
    session.log(LogLevel::error, "Error getting bundle download size");
    session.log(LogLevel::debug, "Error: " + (answer.error ? answer.error->description
                                                           : "Status code " + std::to_string(status)));
    return failed("response_error");
  }
  if (!answer.data || answer.data->empty()) return failed("parse_error");
  const Json parsed = parseExternalJson(*answer.data);
  // Only the outer type is checked: an object lacking the usual keys is still returned as it is.
  if (!parsed.is_object()) return failed("parse_error");
  return parsed;
}

}  // namespace lumorel
