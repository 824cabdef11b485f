#include "LumorelPlugin/service/update_check.h"

#include "LumorelPlugin/service/manifest_limits.h"

namespace lumorel {

namespace {

constexpr const char* kGenericMessage = "Error getting Latest";

// Fills in the caller's own object and returns it, so a status code set earlier survives the
// failure.
AppVersion& failed(AppVersion& result, const std::string& error, const std::string& message = kGenericMessage) {
  result.message = message;
  result.error = error;
  result.kind = "failed";
  return result;
}

}  // namespace

AppVersion UpdateCheck::getLatest(const std::string& url, const std::optional<std::string>& channel,
                                  const std::optional<std::string>& appIdOverride) {
  AppVersion result;
  if (session_.isRemoteBlocked()) {
    auto [error, message] = session_.currentBlock();
    session_.log(LogLevel::debug, "Skipping getLatest due to remote block (" + error + ").");
    return failed(result, error, message);
  }

  InfoObject info = session_.createInfoObject(appIdOverride);
  if (channel) info.defaultChannel = *channel;
  auto request = session_.makeRequest(url, "POST", info.toJson(), false);
  if (!request) return failed(result, "request_error");

  RequestResult answer = session_.performRequest(*request, "getLatest", nullptr, kMaxManifestAnswerBytes);
  result.statusCode = answer.response ? answer.response->status : 0;
  if (answer.timedOut) return failed(result, "timeout_error");
  if (answer.error) {
    session_.log(LogLevel::error, "Error getting latest version");
    session_.log(LogLevel::debug, "Error: " + answer.error->description);
    return failed(result, "response_error");
  }
  if (!answer.data) {
    session_.log(LogLevel::error, "Missing latest version response data");
    return failed(result, "response_error");
  }
  RateLimitResult limit = session_.handleRateLimit(result.statusCode, !answer.response, answer.data, answer.response);
  if (limit.rateLimited) return failed(result, limit.error, limit.message);

  if (!result.applyServiceAnswer(*answer.data)) {
    session_.log(LogLevel::error, "Error decoding latest version");
    return failed(result, "decode_error");
  }
  if (result.statusCode >= 200 && result.statusCode < 300) return result;
  if (!result.message) result.message = "Server error: " + std::to_string(result.statusCode);
  if (!result.error) result.error = "response_error";
  if (!result.kind) result.kind = "failed";
  return result;
}

}  // namespace lumorel
