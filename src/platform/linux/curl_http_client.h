#pragma once
// HttpClient on libcurl. One instance per engine: its share handle lets every transfer reuse the
// connections, DNS answers and TLS sessions of earlier ones, whichever thread they ran on.
#include <memory>
#include <mutex>

#include "platform/http_client.h"

namespace lumorel {

class CurlHttpClient final : public HttpClient {
 public:
  // The most transfers to one host (scheme, name and port) at once; further requests to it wait.
  static constexpr int kTransfersPerHost = 6;

  CurlHttpClient();
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResponse perform(const HttpRequest& request, const CancelFlagPtr& cancel = nullptr) override;
  HttpResponse download(const HttpRequest& request, const std::string& destination, int64_t appendFrom,
                        const DownloadProgress& progress, const CancelFlagPtr& cancel = nullptr,
                        const DownloadObserver& observe = nullptr) override;

  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
};

}  // namespace lumorel
