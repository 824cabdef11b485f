/*
 * Plays back queued answers in place of a network. Both perform and download go through answer,
 * which under the mutex records the request and picks the next scripted response, then outside the
 * lock applies cancellation, a scripted failure, range slicing and a cut. perform then only
 * enforces the body bound, while download also writes the file and runs the callbacks. A cut is
 * passed back through a flag rather than as an error, so that download can store the partial bytes
 * before it fails.
 */
#include "support/scripted_http_client.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace lumorel::test {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// `name` must be given in lower case, because only the map's keys are lowered for the comparison.
std::optional<std::string> findHeader(const std::map<std::string, std::string>& headers, const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (lower(k) == name) return v;
  }
  return std::nullopt;
}

// "bytes=N-" → N; anything else is treated as no range.
std::optional<size_t> rangeStart(const std::string& value) {
  const std::string prefix = "bytes=";
  if (value.rfind(prefix, 0) != 0 || value.empty() || value.back() != '-') return std::nullopt;
  const std::string digits = value.substr(prefix.size(), value.size() - prefix.size() - 1);
  // Keeps std::stoull from throwing on text. "bytes=-" leaves no digits and "bytes=5-9" was
  // already turned away for not ending in a dash.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return static_cast<size_t>(std::stoull(digits));
}

}  // namespace

void ScriptedHttpClient::respond(const std::string& url, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  script_[url].push_back(std::move(response));
}

void ScriptedHttpClient::respond(const std::string& url, int status, std::string body,
                                 std::map<std::string, std::string> headers) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  // The overload called here takes the mutex, which is not recursive, so it must not be held at
  // this point.
  respond(url, std::move(r));
}

void ScriptedHttpClient::fail(const std::string& url, int code, std::string description) {
  ScriptedResponse r;
  r.error = HttpError{"HttpClient", code, std::move(description)};
  respond(url, std::move(r));
}

void ScriptedHttpClient::clear() {
  std::lock_guard lock(mutex_);
  script_.clear();
  requests_.clear();
}

std::vector<HttpRequest> ScriptedHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<HttpRequest> ScriptedHttpClient::requestsTo(const std::string& url) const {
  std::lock_guard lock(mutex_);
  std::vector<HttpRequest> out;
  for (const auto& r : requests_)
    if (r.url == url) out.push_back(r);
  return out;
}

size_t ScriptedHttpClient::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

HttpResponse ScriptedHttpClient::answer(const HttpRequest& request, const CancelFlagPtr& cancel, bool* cut) {
  ScriptedResponse scripted;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests that end unscripted, cancelled or failed are counted
    // too.
    requests_.push_back(request);
    auto it = script_.find(request.url);
    if (it == script_.end()) it = script_.find("*");
    if (it == script_.end() || it->second.empty()) {
      HttpResponse r;
      r.error = HttpError{"HttpClient", http_error_code::kCannotConnect,
                          "Could not connect to the server (no scripted answer for " + request.url + ")"};
      return r;
    }
    scripted = it->second.front();
    // The last answer stays in the queue: with A and B queued, three requests get A, B, B.
    if (it->second.size() > 1) it->second.pop_front();
  }
  HttpResponse r;
  // Checked after an answer was taken, so a cancelled request still uses up its turn in the
  // script.
  if (cancel && cancel->isCancelled()) {
    r.error = HttpError{"HttpClient", http_error_code::kCancelled, "cancelled"};
    return r;
  }
  if (scripted.error) {
    r.error = scripted.error;
    return r;
  }
  for (const auto& [k, v] : scripted.headers) r.headers[lower(k)] = v;
  r.status = scripted.status;
  r.body = scripted.body;
  if (scripted.honourRange) {
    if (auto range = findHeader(request.headers, "range")) {
      if (auto start = rangeStart(*range)) {
        const size_t total = scripted.body.size();
        if (*start >= total) {
          r.status = 416;
          r.body.clear();
          r.headers["content-range"] = "bytes */" + std::to_string(total);
        } else {
          r.status = 206;
          r.body = scripted.body.substr(*start);
          r.headers["content-range"] =
              "bytes " + std::to_string(*start) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
        }
      }
    }
  }
  *cut = false;
  // Counts from the start of the sliced body: a cut after 3 on a range from 4 delivers bytes 4 to
  // 6. A cut at or past the end is no cut.
  if (scripted.cutAfter && *scripted.cutAfter < r.body.size()) {
    r.body.resize(*scripted.cutAfter);
    *cut = true;
  }
  r.headers["content-length"] = std::to_string(r.body.size());
  return r;
}

HttpResponse ScriptedHttpClient::perform(const HttpRequest& request, const CancelFlagPtr& cancel) {
  bool cut = false;
  HttpResponse r = answer(request, cancel, &cut);
  // A bound of 0 means no limit, and a body of exactly the bound passes.
  if (!r.error && request.maxBodyBytes > 0 && static_cast<int64_t>(r.body.size()) > request.maxBodyBytes) {
    HttpResponse large;
    large.error = HttpError{"HttpClient", http_error_code::kTooLarge, "The answer is larger than allowed"};
    return large;
  }
  if (cut) {
    HttpResponse lost;
    lost.error = HttpError{"HttpClient", http_error_code::kNetworkLost, "The network connection was lost."};
    return lost;
  }
  return r;
}

HttpResponse ScriptedHttpClient::download(const HttpRequest& request, const std::string& destination,
                                          int64_t appendFrom, const DownloadProgress& progress,
                                          const CancelFlagPtr& cancel, const DownloadObserver& observe) {
  HttpRequest sent = request;
  // Set on the copy that answer records, so tests see the Range header in requests().
  if (appendFrom > 0) sent.headers["Range"] = "bytes=" + std::to_string(appendFrom) + "-";
  bool cut = false;
  HttpResponse r = answer(sent, cancel, &cut);
  if (r.error) return r;
  if (r.status >= 200 && r.status < 300) {
    // A 200 to a resumed request carries the whole resource, so the file is then replaced instead
    // of extended.
    const bool append = appendFrom > 0 && r.status == 206;
    if (append) {
      const std::string range = r.headers.count("content-range") ? r.headers.at("content-range") : "";
      // The trailing dash makes the number match whole: resuming at 40 must not accept "bytes
      // 401-". A missing header fails as well.
      if (range.rfind("bytes " + std::to_string(appendFrom) + "-", 0) != 0) {
        HttpResponse bad;
        bad.error = HttpError{"HttpClient", http_error_code::kBadRange, "The answer's range does not start there"};
        return bad;
      }
    }
    // Like the real client: the bytes up to the bound are written, then the transfer fails.
    const int64_t base = append ? appendFrom : 0;
    bool tooLarge = false;
    if (request.maxBodyBytes > 0 && base + static_cast<int64_t>(r.body.size()) > request.maxBodyBytes) {
      // The bound covers the finished file: resuming at 6 with a bound of 10, a body of 8 is
      // trimmed to 4. The max handles a base already past the bound, where a negative size would
      // turn into a huge one.
      r.body.resize(static_cast<size_t>(std::max<int64_t>(0, request.maxBodyBytes - base)));
      tooLarge = true;
    }
    // Like the real client: a small fresh body that arrived whole is handed back, not written.
    if (!cut && !tooLarge && appendFrom == 0 && request.holdBodyBytes > 0 &&
        static_cast<int64_t>(r.body.size()) <= request.holdBodyBytes) {
      if (observe && !r.body.empty()) observe(r.body.data(), r.body.size());
      if (progress) progress(static_cast<int64_t>(r.body.size()), static_cast<int64_t>(r.body.size()));
      // Tells the caller that the bytes are in body and the destination was not touched.
      r.bodyHeld = true;
      return r;
    }
    if (append) {
      std::error_code ec;
      // Drops bytes past the resume point, since append mode writes at the file's end: a 12-byte
      // file resumed at 10 must lose 2 first.
      std::filesystem::resize_file(destination, static_cast<uintmax_t>(appendFrom), ec);
    }
    std::ofstream out(destination, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
    out.close();
    if (observe && !r.body.empty()) observe(r.body.data(), r.body.size());
    // Counts this transfer's bytes only, without the resumed part; after a cut the total is given
    // as -1.
    if (progress) progress(static_cast<int64_t>(r.body.size()), cut ? -1 : static_cast<int64_t>(r.body.size()));
    r.body.clear();
    if (tooLarge) {
      HttpResponse large;
      large.error = HttpError{"HttpClient", http_error_code::kTooLarge, "The answer is larger than allowed"};
      return large;
    }
  }
  // Reached after the partial body was written, so the file keeps what arrived and a later call
  // can resume from it.
  if (cut) {
    HttpResponse lost;
    lost.status = 0;
    lost.error = HttpError{"HttpClient", http_error_code::kNetworkLost, "The network connection was lost."};
    return lost;
  }
  return r;
}

}  // namespace lumorel::test
