#pragma once
// An HttpClient for unit tests: answers come from a script keyed by URL, and every request is
// recorded so a test can assert what the engine sent. Downloads follow the real client's rules
// (Range header from appendFrom, append on 206, replace on 200, file untouched otherwise), so the
// engine's resumption logic runs unchanged against it; a 206 must start at appendFrom, and a body
// past maxBodyBytes is cut there and fails with kTooLarge. Thread-safe.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace lumorel::test {

struct ScriptedResponse {
  int status = 200;
  std::map<std::string, std::string> headers;  // names as the test writes them; lower-cased on delivery
  std::string body;
  // A transport failure instead of an answer (status and body are then ignored).
  std::optional<HttpError> error;
  // Serve `body` as a resource: a "Range: bytes=N-" request gets 206 with the bytes from N on
  // (416 when N is past the end); a plain request gets `status` with the whole body.
  bool honourRange = false;
  // Deliver only the first N bytes of the body, then fail with a lost connection (a cut transfer).
  std::optional<size_t> cutAfter;
};

class ScriptedHttpClient : public HttpClient {
 public:
  // Queues an answer for the URL. Answers are used in order; the last one repeats. The URL "*"
  // answers every request whose URL has no script of its own (URLs with generated query items).
  void respond(const std::string& url, ScriptedResponse response);
  // Convenience for a plain answer.
  void respond(const std::string& url, int status, std::string body,
               std::map<std::string, std::string> headers = {});
  void fail(const std::string& url, int code, std::string description);
  void clear();

  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requestsTo(const std::string& url) const;
  size_t requestCount() const;

  HttpResponse perform(const HttpRequest& request, const CancelFlagPtr& cancel = nullptr) override;
  HttpResponse download(const HttpRequest& request, const std::string& destination, int64_t appendFrom,
                        const DownloadProgress& progress, const CancelFlagPtr& cancel = nullptr,
                        const DownloadObserver& observe = nullptr) override;

 private:
  // Records the request and resolves it to the answer it gets, with body already sliced for ranges.
  HttpResponse answer(const HttpRequest& request, const CancelFlagPtr& cancel, bool* cut);

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedResponse>> script_;
  std::vector<HttpRequest> requests_;
};

}  // namespace lumorel::test
