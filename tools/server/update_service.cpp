#include "update_service.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <memory>
#include <thread>

#include "bounded_json.h"
#include "platform/thread_annotations.h"
#include "release_catalog.h"
#include "rollout.h"
#include "service_answers.h"
#include "store_table.h"

namespace lumorel::server {

namespace {

constexpr const char* kJson = "application/json";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sendJson(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  if (answer.text)
    res.set_content(*answer.text, kJson);
  else
    res.set_content(answer.body.dump(), kJson);
}

// The offers of one catalog's releases, serialised once (the manifest makes them the largest part
// of an update check's work); a new catalog starts afresh.
class OfferTexts {
 public:
  std::shared_ptr<const std::string> get(const std::shared_ptr<const Catalog>& catalog, const Channel& channel,
                                         const std::function<Json()>& build) {
    {
      MutexLock lock(mutex_);
      if (catalog_ == catalog) {
        auto found = texts_.find(channel.name);
        if (found != texts_.end()) return found->second;
      }
    }
    auto text = std::make_shared<const std::string>(build().dump());
    MutexLock lock(mutex_);
    if (catalog_ != catalog) {
      catalog_ = catalog;
      texts_.clear();
    }
    texts_[channel.name] = text;
    return text;
  }

 private:
  Mutex mutex_;
  // Held, so that a catalog's address is never taken for another's.
  std::shared_ptr<const Catalog> catalog_ LUMOREL_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<const std::string>> texts_ LUMOREL_GUARDED_BY(mutex_);
};

Json parseBody(const httplib::Request& req) {
  return parseBoundedJson(req.body);
}

// Sent with a statistics batch so that a batch sent again (its answer lost, or a balancer trying
// another instance) is stored once.
constexpr const char* kBatchIdHeader = "X-Lumorel-Batch-Id";

bool validBatchId(const std::string& id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
}

// The paths the rate-limit knob applies to. File downloads, previews and store lookups are not
// among them, so they keep working while these answer 429.
bool isServiceEndpoint(const std::string& path) {
  return path == "/updates" || path == "/updates/manifest_size" || path == "/channel_self" || path == "/stats";
}

// A request path below a channel folder, refused when it could leave that folder.
std::optional<std::filesystem::path> resolveInside(const std::filesystem::path& folder, const std::string& relative) {
  // An absolute right-hand side would replace the folder when the two are joined with `/`, hence
  // the refusal of a leading slash.
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos ||
      relative.find('\0') != std::string::npos)
    return std::nullopt;
  std::filesystem::path rel(relative);
  for (const auto& part : rel)
    if (part == ".." || part == ".") return std::nullopt;
  std::error_code ec;
  // Both sides are canonicalised so that symbolic links are resolved before the comparison. The
  // weak form accepts a path whose last parts do not exist; the caller checks for the file itself.
  auto base = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  auto target = std::filesystem::weakly_canonical(folder / rel, ec);
  if (ec) return std::nullopt;
  // The closing slash makes the prefix end at a folder boundary: without it, /r/beta2/x would
  // count as lying inside /r/beta.
  auto baseText = base.string() + "/";
  if (target.string().compare(0, baseText.size(), baseText) != 0) return std::nullopt;
  return target;
}

// The files' catalog with what the administration API decided laid over it (the store wins where
// both say something), kept while neither the files nor the store's snapshot changed: the overlay
// reads release files, too much for every update check. The cached files' catalog itself, uncopied,
// while the API decided nothing.
class OfferedCatalog {
 public:
  OfferedCatalog(std::filesystem::path root, const std::string& defaultChannel)
      : root_(std::move(root)), files_(root_, defaultChannel) {}

  std::shared_ptr<const Catalog> files() {
    bool fresh = false;
    auto files = files_.get(&fresh);
    if (fresh)
      for (const auto& problem : files->problems) std::cerr << "lumorel-server: " + problem + "\n";
    return files;
  }

  std::shared_ptr<const Catalog> get(const std::shared_ptr<const ReleaseSnapshot>& snapshot) {
    std::shared_ptr<const Catalog> current = files();
    if (!snapshot) std::cerr << "lumorel-server: the release operations could not be read from the database\n";
    if (!snapshot || snapshot->empty()) return current;
    std::shared_ptr<const Overlay> kept;
    {
      MutexLock lock(mutex_);
      kept = kept_;
    }
    // The release files the overlay read (a statement may be signed again in place) are checked as
    // the catalog's own are.
    if (kept && kept->files == current && kept->snapshot == snapshot && CatalogCache::stampsOf(kept->sources) == kept->stamps)
      return kept->merged;
    const int64_t readAtNs = CatalogCache::nowNs();
    auto merged = std::make_shared<Catalog>(*current);
    overlayStore(*merged, *snapshot, root_);
    std::vector<fs::path> sources(merged->sources.begin() + static_cast<std::ptrdiff_t>(current->sources.size()),
                                  merged->sources.end());
    auto stamps = CatalogCache::stampsOf(sources);
    if (CatalogCache::settled(stamps, readAtNs)) {
      MutexLock lock(mutex_);
      kept_ = std::make_shared<const Overlay>(Overlay{current, snapshot, merged, std::move(sources), std::move(stamps)});
    }
    return merged;
  }

 private:
  struct Overlay {
    std::shared_ptr<const Catalog> files;
    std::shared_ptr<const ReleaseSnapshot> snapshot;
    std::shared_ptr<const Catalog> merged;
    std::vector<fs::path> sources;
    std::vector<CatalogCache::Stamp> stamps;
  };

  const std::filesystem::path root_;
  CatalogCache files_;
  Mutex mutex_;
  std::shared_ptr<const Overlay> kept_ LUMOREL_GUARDED_BY(mutex_);
};

}  // namespace

size_t requestBodyLimit(const std::string& method, const std::string& path) {
  // A device's own information is well under 2 KB; statistics come in batches of queued events; a
  // size query carries the whole manifest of a release, thousands of entries for a large app.
  if (method == "POST" && path == "/stats") return 1u << 20;
  if (method == "POST" && path == "/updates/manifest_size") return 128u << 20;  // = kMaxManifestAnswerBytes
  if (method == "POST" && path == "/updates") return 64u << 10;
  if (isAdminPath(path)) return adminBodyLimit(method, path);
  return 16u << 10;
}

bool answeredWithoutWaiting(const std::string& method, const std::string& path) {
  return (method == "POST" && path == "/updates") || (method == "PUT" && path == "/channel_self") ||
         (method == "GET" && (path == "/channel_self" || path == "/lookup" || path.rfind("/preview/", 0) == 0));
}

UpdateService::UpdateService(ServerOptions options, ServerDatabase& database)
    : options_(std::move(options)), database_(database), releases_(database) {}

void UpdateService::install(httplib::Server& server, const std::string& baseUrl) {
  baseUrl_ = baseUrl;
  const auto root = std::filesystem::path(options_.releasesFolder);
  auto offered = std::make_shared<OfferedCatalog>(root, options_.defaultChannel);
  // Release folders written by hand become known to the database, which keeps what it decided.
  const ImportResult imported = releases_.importFiles(releasesInFiles(*offered->files()), nowMs());
  if (!imported.ok) std::cerr << "lumorel-server: the releases folder could not be imported into the database\n";
  if (imported.releases > 0 || imported.current > 0)
    std::cerr << "lumorel-server: imported " + std::to_string(imported.releases) + " releases and " +
                     std::to_string(imported.current) + " current releases from the releases folder\n";
  auto catalog = [this, offered] { return offered->get(releases_.cachedSnapshot()); };
  admin_ = std::make_unique<AdminApi>(options_.adminTokensFile.empty()
                                          ? std::nullopt
                                          : std::optional<AdminTokens>(AdminTokens::load(options_.adminTokensFile)),
                                      root, releases_, [catalog] { return *catalog(); });
  if (!options_.dashboard.secretFile.empty() && options_.adminTokensFile.empty())
    throw std::runtime_error("the dashboard (--dashboard-secret) logs in with the administration tokens: give --admin-tokens too");
  if (!options_.dashboard.secretFile.empty()) {
    dashboard_ = std::make_unique<Dashboard>(options_.dashboard, AdminTokens::load(options_.adminTokensFile), database_,
                                             releases_, [catalog] { return *catalog(); }, options_.baseUrl);
    admin_->setSessionCheck([this](const httplib::Request& req, std::string& refusal) {
      return dashboard_->sessionOf(req, refusal);
    });
    dashboard_->install(server);
  }
  admin_->install(server);

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const auto& knobs = options_.knobs;
    if (knobs.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(knobs.delayMs));
    if (requestsSeen_.fetch_add(1) < knobs.failTimes) {
      sendJson(res, Answer{503, Json{{"error", "service_unavailable"}, {"message", "Service unavailable"}}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (knobs.rateLimitRetryAfter && isServiceEndpoint(req.path) &&
        (knobs.rateLimitCount < 0 || rateLimitedAnswers_.fetch_add(1) < knobs.rateLimitCount)) {
      if (!knobs.rateLimitRetryAfter->empty()) res.set_header("Retry-After", *knobs.rateLimitRetryAfter);
      sendJson(res, Answer{429, Json{{"error", "too_many_requests"}, {"message", "Too many requests"}}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto offerTexts = std::make_shared<OfferTexts>();
  server.Post("/updates", [this, offered, offerTexts](const httplib::Request& req, httplib::Response& res) {
    Json device = parseBody(req);
    std::optional<std::string> chosen;
    if (usesStoredChoice(device))
      chosen = database_.channelChoice(deviceText(device, "app_id"), deviceText(device, "device_id"));
    const std::shared_ptr<const ReleaseSnapshot> snapshot = releases_.cachedSnapshot();
    const std::shared_ptr<const Catalog> files = offered->get(snapshot);
    if (snapshot && !snapshot->empty() && device.is_object()) {
      // Rollouts, halts and revokes decide per device which of a channel's releases it is offered.
      Catalog offered = *files;
      chooseForDevice(offered, *snapshot, deviceText(device, "device_id"), deviceText(device, "version_name"));
      sendJson(res, answerUpdateCheck(offered, device, chosen, baseUrl_));
      return;
    }
    sendJson(res, answerUpdateCheck(*files, device, chosen, baseUrl_, [&](const Channel& channel, const auto& build) {
               return offerTexts->get(files, channel, build);
             }));
  });

  server.Post("/updates/manifest_size", [catalog](const httplib::Request& req, httplib::Response& res) {
    sendJson(res, answerManifestSize(*catalog(), parseBody(req)));
  });

  server.Post("/channel_self", [this, catalog](const httplib::Request& req, httplib::Response& res) {
    Json device = parseBody(req);
    auto decision = answerSetChannel(*catalog(), device);
    const std::string appId = deviceText(device, "app_id"), deviceId = deviceText(device, "device_id");
    bool stored = true;
    if (decision.storeChoice) stored = database_.setChannelChoice(appId, deviceId, *decision.storeChoice);
    if (decision.removeChoice) stored = database_.removeChannelChoice(appId, deviceId);
    if (!stored) decision.answer = Answer{500, Json{{"error", "storage_error"}, {"message", "The choice could not be stored"}}};
    sendJson(res, decision.answer);
  });

  server.Put("/channel_self", [this, catalog](const httplib::Request& req, httplib::Response& res) {
    Json device = parseBody(req);
    std::optional<std::string> chosen;
    if (device.is_object())
      chosen = database_.channelChoice(deviceText(device, "app_id"), deviceText(device, "device_id"));
    sendJson(res, answerGetChannel(*catalog(), device, chosen));
  });

  server.Get("/lookup", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> country;
    if (req.has_param("country")) country = req.get_param_value("country");
    sendJson(res, Answer{200, answerStoreLookup(options_.releasesFolder, req.get_param_value("bundleId"), country)});
  });

  server.Get("/channel_self", [catalog](const httplib::Request&, httplib::Response& res) {
    sendJson(res, answerListChannels(*catalog()));
  });

  server.Post("/stats", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = parseBody(req);
    Json events = body.is_array() ? body : Json::array({body});
    // A batch is a list of event objects; one bad element refuses the whole batch, so that a device
    // never has half a batch stored and the rest re-sent.
    const bool allObjects = std::all_of(events.begin(), events.end(), [](const Json& e) { return e.is_object(); });
    if (body.is_discarded() || (!body.is_array() && !body.is_object()) || !allObjects) {
      sendJson(res, Answer{400, Json{{"error", "invalid_request"}, {"message", "Expected an event or a list of events"}}});
      return;
    }
    std::optional<std::string> batchId;
    if (req.has_header(kBatchIdHeader)) {
      batchId = req.get_header_value(kBatchIdHeader);
      if (!validBatchId(*batchId)) {
        sendJson(res, Answer{400, Json{{"error", "invalid_request"},
                                       {"message", "X-Lumorel-Batch-Id must be 1 to 64 letters, digits, '_' or '-'"}}});
        return;
      }
    }
    const AppendResult stored = database_.appendEvents(events, nowMs(), batchId, options_.statsAllowance);
    switch (stored.outcome) {
      case AppendOutcome::Stored:
        // The batch that takes a rollout past its halt rule halts it before the device hears back.
        if (auto snapshot = releases_.cachedSnapshot()) watchRollouts(releases_, *snapshot, events, nowMs());
        [[fallthrough]];
      case AppendOutcome::AlreadyStored:
        // A batch sent again after its answer was lost is answered as it was the first time.
        sendJson(res, Answer{200, Json{{"status", "ok"}}});
        return;
      case AppendOutcome::OverAllowance:
        // The device keeps the batch and sends it again once its allowance is renewed.
        res.set_header("Retry-After", std::to_string((stored.retryAfterMs + 999) / 1000));
        sendJson(res, Answer{429, Json{{"error", "too_many_requests"},
                                       {"message", "This device sent more statistics than it may for now"}}});
        return;
      case AppendOutcome::LargerThanAllowance:
        // A smaller batch can still fit: the device splits a batch refused as too large.
        sendJson(res, Answer{413, Json{{"error", "payload_too_large"},
                                       {"message", "The batch is larger than a device may store in a period"}}});
        return;
      case AppendOutcome::Failed:
        break;
    }
    sendJson(res, Answer{500, Json{{"error", "storage_error"}, {"message", "The events could not be stored"}}});
  });

  server.Get(R"(/preview/([^/]+))", [this, catalog](const httplib::Request& req, httplib::Response& res) {
    // A tester's app may read the payload from its page: the app's origin, and no other, is allowed to.
    if (req.get_header_value("Origin") == "app://localhost") {
      res.set_header("Access-Control-Allow-Origin", "app://localhost");
    }
    res.set_header("Vary", "Origin");
    sendJson(res, answerPreviewPayload(*catalog(), req.matches[1], baseUrl_));
  });

  server.Get(R"(/files/([^/]+)/(.+))", [this, catalog](const httplib::Request& req, httplib::Response& res) {
    const auto current = catalog();
    const Channel* channel = current->find(req.matches[1]);
    auto path = channel ? resolveInside(channel->folder, req.matches[2]) : std::nullopt;
    std::error_code ec;
    if (!path || !std::filesystem::is_regular_file(*path, ec)) {
      sendJson(res, Answer{404, Json{{"error", "not_found"}, {"message", "No such file"}}});
      return;
    }
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(*path, ec));
    int64_t start = 0;
    const bool ranged = !req.ranges.empty();
    if (ranged) start = req.ranges.front().first < 0 ? 0 : req.ranges.front().first;
    // The ranges are answered here; leaving them in place would make the library slice the body again.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (ranged && start >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    if (ranged) {
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    res.set_header("Accept-Ranges", "bytes");
    auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
    const int64_t cut = options_.knobs.cutAfterBytes.value_or(-1);
    const int64_t pace = options_.knobs.paceBytesPerSecond;
    res.set_content_provider(
        static_cast<size_t>(size - start), "application/octet-stream",
        [file, start, cut, pace](size_t offset, size_t length, httplib::DataSink& sink) {
          if (cut >= 0 && static_cast<int64_t>(offset) >= cut) return false;
          size_t want = std::min<size_t>(length, 64 * 1024);
          if (cut >= 0) want = std::min<size_t>(want, static_cast<size_t>(cut - static_cast<int64_t>(offset)));
          if (pace > 0) {
            // A tenth of a second's worth at a time, so the rate is steady rather than bursty.
            want = std::min<size_t>(want, static_cast<size_t>(std::max<int64_t>(1, pace / 10)));
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(want) * 1000000 / pace));
          }
          std::vector<char> buffer(want);
          file->seekg(start + static_cast<int64_t>(offset));
          file->read(buffer.data(), static_cast<std::streamsize>(want));
          auto got = file->gcount();
          if (got <= 0) return false;
          return sink.write(buffer.data(), static_cast<size_t>(got));
        });
  });

  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // One write per line: lines of requests served at once never interleave.
    std::cerr << "lumorel-server: " + req.method + " " + req.path + " -> " + std::to_string(res.status) + "\n";
  });
}

}  // namespace lumorel::server
