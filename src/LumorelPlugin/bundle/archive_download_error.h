#pragma once
// A failed bundle transfer as the caller sees it: a domain, a code and a description. The time-out
// carries the URL-loading domain and code, a refused HTTP status the "DownloadError" domain with the
// status as its code, and a transport failure the client's own error unchanged.
#include <stdexcept>
#include <string>

namespace lumorel {

class DownloadError : public std::runtime_error {
 public:
  static constexpr const char* kDomain = "DownloadError";
  static constexpr const char* kUrlDomain = "NSURLErrorDomain";
  static constexpr int kTimedOutCode = -1001;
  static constexpr int kMissingFileCode = 1;
  // In the "DownloadError" domain: the body outgrew its bound, the answer had no body, or the
  // unpacked archive has no index.html at its root.
  static constexpr int kTooLargeCode = 2;
  static constexpr int kEmptyCode = 3;
  static constexpr int kNoIndexCode = 4;
  // A URL whose scheme is neither http nor https.
  static constexpr int kUnsupportedSchemeCode = -1002;

  DownloadError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  std::string description() const { return what(); }

 private:
  std::string domain_;
  int code_;
};

}  // namespace lumorel
