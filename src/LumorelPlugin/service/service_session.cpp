#include "LumorelPlugin/service/service_session.h"

#include <algorithm>
#include <cmath>

#include "LumorelPlugin/service/random_uuid.h"
#include "LumorelPlugin/service/rate_limit_hint.h"
#include "LumorelPlugin/service/user_agent.h"

namespace lumorel {

namespace {

Millis toMillis(double seconds) { return Millis(static_cast<int64_t>(std::llround(seconds * 1000.0))); }

std::string wholeSeconds(double seconds) { return std::to_string(static_cast<int64_t>(seconds)); }

}  // namespace

ServiceSession::ServiceSession(Dependencies dependencies) : deps_(std::move(dependencies)) {}

void ServiceSession::log(LogLevel level, const std::string& message) const {
  if (deps_.log) deps_.log(level, message);
}

InfoObject ServiceSession::createInfoObject(const std::optional<std::string>& appIdOverride) const {
  return lumorel::createInfoObject(deps_.fields(), deps_.provenance, appIdOverride);
}

std::string ServiceSession::userAgent() const {
  EngineFields f = deps_.fields();
  return lumorel::userAgent(f.pluginVersion, f.appId, f.platform, f.versionOs);
}

// Leaves five seconds above the timeout and never less than ten in all: 20 gives 25, and 2 gives
// 10.
double ServiceSession::deadlineSeconds(double timeout) { return std::max(timeout + 5.0, 10.0); }

// Builds a request with the headers that service calls share. Nothing is returned when the body is
// not an object or cannot be encoded; the reason is logged, and the caller has to check before
// sending.
std::optional<HttpRequest> ServiceSession::makeRequest(const std::string& url, const std::string& method,
                                                       const std::optional<Json>& body, bool acceptJSON) const {
  HttpRequest request;
  request.url = url;
  request.method = method;
  request.timeout = toMillis(deps_.fields().timeout);
  request.headers["User-Agent"] = userAgent();
  if (acceptJSON || body) request.headers["Accept"] = "application/json";
  if (body) {
    if (!body->is_object()) {
      log(LogLevel::error, "Invalid JSON body for " + method + " " + url);
      return std::nullopt;
    }
    try {
      request.body = body->dump();
    } catch (const Json::exception& error) {
      log(LogLevel::error, "Error encoding request body for " + method + " " + url);
      log(LogLevel::debug, std::string("Error: ") + error.what());
      return std::nullopt;
    }
    request.headers["Content-Type"] = "application/json";
  }
  return request;
}

RequestResult ServiceSession::performRequest(const HttpRequest& request, const std::string& label,
                                             const CancelFlagPtr& cancel, int64_t maxAnswerBytes) {
  // The client's deadline is the whole exchange, so it is given the wait's deadline: when it
  // expires the transfer is cancelled exactly as the wait's expiry would cancel it. The request's own
  // limit is a silence of `timeout` seconds.
  const double timeout = deps_.fields().timeout;
  const double deadline = deadlineSeconds(timeout);
  HttpRequest bounded = request;
  bounded.timeout = toMillis(deadline);
  bounded.stallTimeout = toMillis(std::max(timeout, 0.001));
  bounded.minBytesPerSecond = 0;
  bounded.maxBodyBytes = maxAnswerBytes;
  HttpResponse answer = deps_.http->perform(bounded, cancel ? cancel : std::make_shared<CancelFlag>());

  RequestResult result;
  if (answer.error) {
    switch (answer.error->code) {
      case http_error_code::kTimedOut:
        log(LogLevel::error, label + " timed out after " + wholeSeconds(deadline) + "s");
        result.timedOut = true;
        return result;
      case http_error_code::kStalled:
        result.error = HttpError{answer.error->domain, http_error_code::kTimedOut, "The request timed out."};
        return result;
      case http_error_code::kTooLarge:
        log(LogLevel::error, label + " answer is larger than " + std::to_string(maxAnswerBytes) + " bytes, refused");
        break;
      default:
        break;
    }
    result.error = answer.error;
    return result;
  }
  result.data = answer.body;
  result.response = std::move(answer);
  return result;
}

// Downloads to a fresh random name in the temporary directory, from offset 0, with the same time
// limits as performRequest; the other overload does the work.
DownloadRequestResult ServiceSession::performDownload(const HttpRequest& request, const std::string& label,
                                                      const DownloadProgress& progress, const CancelFlagPtr& cancel,
                                                      const DownloadObserver& observe) {
  const double timeout = deps_.fields().timeout;
  DownloadLimits limits;
  limits.deadline = toMillis(deadlineSeconds(timeout));
  limits.stall = toMillis(std::max(timeout, 0.001));
  return performDownload(request, label, deps_.temporaryDirectory / randomUuidText(), 0, limits, progress, cancel,
                         observe);
}

DownloadRequestResult ServiceSession::performDownload(const HttpRequest& request, const std::string& label,
                                                      const std::filesystem::path& destination, int64_t appendFrom,
                                                      const DownloadLimits& limits, const DownloadProgress& progress,
                                                      const CancelFlagPtr& cancel, const DownloadObserver& observe) {
  HttpRequest bounded = request;
  bounded.timeout = limits.deadline;
  bounded.stallTimeout = limits.stall;
  bounded.minBytesPerSecond = limits.minBytesPerSecond;
  bounded.maxBodyBytes = limits.maxBytes;
  HttpResponse answer = deps_.http->download(bounded, destination.string(), appendFrom, progress,
                                             cancel ? cancel : std::make_shared<CancelFlag>(), observe);

  DownloadRequestResult result;
  // A body handed back in memory left no file to look for.
  if (!answer.bodyHeld && deps_.files->exists(destination)) result.fileURL = destination;
  if (answer.error) {
    result.error = answer.error;
    const int code = answer.error->code;
    if (code == http_error_code::kTimedOut || code == http_error_code::kStalled) {
      const Millis fired = code == http_error_code::kTimedOut ? limits.deadline : limits.stall;
      log(LogLevel::error, label + " timed out after " + wholeSeconds(fired.count() / 1000.0) + "s");
      result.timedOut = true;
    }
    return result;
  }
  result.response = std::move(answer);
  return result;
}

RateLimitResult ServiceSession::handleRateLimit(int statusCode, bool statusMissing,
                                                const std::optional<std::string>& body,
                                                const std::optional<HttpResponse>& response) {
  if (!response || statusMissing || statusCode != 429) return {};
  const int64_t now = deps_.clock->wallMs();
  RateLimitHint hint = readRateLimitHint(body, response->header("retry-after"), now);
  // The answer may name the end as a date; the block itself runs on the monotonic clock, so that a
  // wall clock set back does not stretch it (nor one set forward cut it short).
  const double monotonicUntil =
      hint.untilMs > 0 ? static_cast<double>(deps_.clock->monotonicMs()) + (hint.untilMs - static_cast<double>(now)) : 0;
  deps_.remoteBlock->record(monotonicUntil, hint.error, hint.message);

  EngineFields f = deps_.fields();
  if (hint.error == "too_many_requests" && !f.previewSession && !f.statsUrl.empty() &&
      deps_.remoteBlock->markStatisticSent()) {
    // A copy of the dependencies travels with the task: it may outlive this call's caller.
    deps_.dispatcher->global(QoS::Utility).async([deps = deps_] { sendRateLimitStatistic(deps); });
  }

  log(LogLevel::warn, "Received 429 (" + hint.error + "). Honouring Retry-After: " +
                          std::to_string(secondsUntil(hint.untilMs, now)) + "s.");
  return {true, hint.error, hint.message};
}

bool ServiceSession::isRemoteBlocked() { return deps_.remoteBlock->isBlocked(deps_.clock->monotonicMs()); }

std::pair<std::string, std::string> ServiceSession::currentBlock() const { return deps_.remoteBlock->current(); }

void ServiceSession::sendRateLimitStatistic(const Dependencies& deps) {
  auto log = [&](LogLevel level, const std::string& message) {
    if (deps.log) deps.log(level, message);
  };
  EngineFields f = deps.fields();
  if (f.statsUrl.empty()) {
    deps.remoteBlock->clearStatisticSent();
    return;
  }
  InfoObject info = lumorel::createInfoObject(f, deps.provenance, std::nullopt);
  info.action = "rate_limit_reached";
  info.version_name = f.currentVersionName.empty() ? "builtin" : f.currentVersionName;
  info.old_version_name = "";

  HttpRequest request;
  request.method = "POST";
  request.url = f.statsUrl;
  request.timeout = toMillis(f.timeout);
  request.headers["User-Agent"] = lumorel::userAgent(f.pluginVersion, f.appId, f.platform, f.versionOs);
  request.headers["Content-Type"] = "application/json";
  request.body = info.toJson().dump(-1, ' ', false, Json::error_handler_t::replace);
  HttpResponse answer = deps.http->perform(request, std::make_shared<CancelFlag>());

  if (answer.error) {
    log(LogLevel::error, "Error sending rate limit statistic");
    log(LogLevel::debug, "Error: " + answer.error->description);
  } else if (answer.status >= 200 && answer.status < 300) {
    log(LogLevel::info, "Rate limit statistic sent");
  } else {
    log(LogLevel::error, "Error sending rate limit statistic");
    log(LogLevel::debug, "Response code: " + std::to_string(answer.status));
  }
}

}  // namespace lumorel
