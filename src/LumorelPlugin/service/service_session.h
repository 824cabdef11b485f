#pragma once
// The conventions every exchange with the update service follows: the device information, the
// User-Agent, how a request is built, the blocking wait with a hard deadline, and the process-wide
// remote block with its 429 handling. One per engine; callers run on background queues.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "LumorelPlugin/service/engine_fields.h"
#include "LumorelPlugin/service/info_object.h"
#include "LumorelPlugin/service/package_provenance.h"
#include "LumorelPlugin/service/remote_block.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/file_system.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace lumorel {

struct RequestResult {
  std::optional<std::string> data;       // the body, present whenever an answer came
  std::optional<HttpResponse> response;  // present whenever an answer came (any status)
  std::optional<HttpError> error;        // a transport failure
  bool timedOut = false;
};

struct DownloadRequestResult {
  std::optional<std::filesystem::path> fileURL;  // the downloaded temporary file, when one was written
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  bool timedOut = false;
};

// The bounds of one download: its overall deadline, the progress limit (fewer than
// max(1, minBytesPerSecond x stall) bytes within any stretch of `stall` fails it) and the most bytes
// the file may grow to (0: no bound).
struct DownloadLimits {
  Millis deadline{0};
  Millis stall{0};
  int64_t minBytesPerSecond = 0;
  int64_t maxBytes = 0;
};

struct RateLimitResult {
  bool rateLimited = false;
  std::string error;
  std::string message;
};

class ServiceSession {
 public:
  struct Dependencies {
    HttpClient* http = nullptr;
    Clock* clock = nullptr;
    Dispatcher* dispatcher = nullptr;         // the rate-limit statistic goes to a utility queue
    RemoteBlock* remoteBlock = nullptr;       // the one of the process, from whoever built the engine
    FileSystem* files = nullptr;              // where a download's file is looked for
    std::filesystem::path temporaryDirectory;  // downloads land here under a fresh UUID
    EngineFieldsSource fields;
    PackageProvenance provenance;
    ServiceLog log;
  };

  explicit ServiceSession(Dependencies dependencies);

  EngineFields fields() const { return deps_.fields(); }
  InfoObject createInfoObject(const std::optional<std::string>& appIdOverride) const;
  std::string userAgent() const;

  // A request with the engine's time-out and User-Agent; "Accept: application/json" when acceptJSON
  // or a body is given; the body as JSON with "Content-Type: application/json". Absent (and logged)
  // when the body is not an object or cannot be encoded.
  std::optional<HttpRequest> makeRequest(const std::string& url, const std::string& method,
                                         const std::optional<Json>& body, bool acceptJSON) const;

  // Service answers are read into memory up to this size (those that carry a whole manifest up to
  // kMaxManifestAnswerBytes); a larger one is a transport error.
  static constexpr int64_t kMaxAnswerBytes = 4 * 1024 * 1024;

  // Blocks until the answer or the deadline max(timeout + 5, 10) s; on the deadline the transfer is
  // cancelled, label + " timed out after <W>s" is logged and timedOut is set. A request that stays
  // silent for `timeout` seconds ends earlier, as a transport error with the time-out code.
  // `cancel` lets an owner that is going away end the wait early (a transport error, cancelled).
  RequestResult performRequest(const HttpRequest& request, const std::string& label,
                               const CancelFlagPtr& cancel = nullptr, int64_t maxAnswerBytes = kMaxAnswerBytes);
  // The same for a download into a fresh file in the temporary directory (both limits count as a
  // time-out there).
  DownloadRequestResult performDownload(const HttpRequest& request, const std::string& label,
                                        const DownloadProgress& progress = nullptr,
                                        const CancelFlagPtr& cancel = nullptr,
                                        const DownloadObserver& observe = nullptr);
  // A download into `destination`, resumed at appendFrom (see HttpClient::download), within the given
  // limits. Either time limit sets timedOut and logs label + " timed out after <s>s" with the limit
  // that fired.
  DownloadRequestResult performDownload(const HttpRequest& request, const std::string& label,
                                        const std::filesystem::path& destination, int64_t appendFrom,
                                        const DownloadLimits& limits, const DownloadProgress& progress = nullptr,
                                        const CancelFlagPtr& cancel = nullptr,
                                        const DownloadObserver& observe = nullptr);

  // Every answer passes through here before its body is read. Only a 429 counts.
  RateLimitResult handleRateLimit(int statusCode, bool statusMissing, const std::optional<std::string>& body,
                                  const std::optional<HttpResponse>& response);
  bool isRemoteBlocked();
  // The error and message of the last 429, for the callers' skip answers.
  std::pair<std::string, std::string> currentBlock() const;

  // The deadline of the blocking wait in seconds: max(timeout + 5, 10).
  static double deadlineSeconds(double timeout);

  void log(LogLevel level, const std::string& message) const;

  // The "rate_limit_reached" statistic, posted straight to the statistics URL (not queued). Runs on a
  // utility queue; waits for the answer.
  static void sendRateLimitStatistic(const Dependencies& deps);

 private:
  Dependencies deps_;
};

}  // namespace lumorel
