/*
 * Serves the dashboard's pages, assets and JSON through httplib, and tells other request handlers
 * whether a request carries a session that may act. install() registers the routes; the page and
 * data routes pass through one of two wrappers that verify the session cookie and hand the handler
 * a DashboardSession. Login turns an administration token into a signed cookie, which session()
 * verifies again whenever a request needs it, so no table of sessions is kept. The data handlers
 * join a release store snapshot, the catalog and the rolled-up figures into one answer. install()
 * captures `this`, so the Dashboard must outlive the server's handlers.
 */
#include "dashboard.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "rollout.h"

namespace lumorel::server {

// The pages' own files, built into the server from tools/server/dashboard/ (dashboard_assets.cmake).
std::string_view dashboardAsset(std::string_view name);

namespace {

constexpr const char* kJson = "application/json";
// Scripts and styles from the server's own files only: nothing inline, nothing from elsewhere, no
// frames; what devices sent can never run, even if a script put it into the page as markup.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
// Bounds the rows read for one device; deviceEvents() keeps the newest ones when there are more.
constexpr int64_t kDeviceEvents = 500;
constexpr int64_t kTopErrors = 20;

// Wall-clock time, because the expiry signed into a cookie is also compared after a restart and by
// other instances, where a steady clock's readings would mean nothing.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// answerJson() and redirect() call this themselves; a handler that sets its own content must call
// it first, or its answer goes out without the policy.
void guard(httplib::Response& res) {
  res.set_header("Content-Security-Policy", kPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  // Not "no-referrer": with it a browser sends "Origin: null" on the pages' own posts.
  res.set_header("Referrer-Policy", "same-origin");
  // Answers hold device data and, for the session call, the CSRF token, so neither the browser nor
  // a proxy may keep a copy.
  res.set_header("Cache-Control", "no-store");
}

void answerJson(httplib::Response& res, int status, const Json& body) {
  guard(res);
  res.status = status;
  res.set_content(body.dump(), kJson);
}

void refuse(httplib::Response& res, int status, const std::string& error, const std::string& message) {
  answerJson(res, status, Json{{"error", error}, {"message", message}});
}

// Status 303 makes the browser fetch the target with GET even after a POST, so reloading the page
// after a login does not post the token again.
void redirect(httplib::Response& res, const std::string& to) {
  guard(res);
  res.status = 303;
  res.set_header("Location", to);
}

// Keeps scheme, host and port and drops everything from the first slash after them. For an "https"
// URL the "://" is found at 5, so the search for the path starts at 8 and skips the scheme's own
// slashes. Text without "://" gives an empty origin, which makes sameOrigin() fall back to the
// Host header.
std::string originOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const size_t path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

// A file that cannot be opened gives the same empty string as an empty file; the constructor and
// the chart.js route both read empty as "not available".
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return in ? bytes.str() : std::string();
}

// Turns the store's points into arrays of two numbers: (1000, 3) and (2000, 5) become
// [[1000,3],[2000,5]].
Json pairs(const std::vector<std::pair<int64_t, int64_t>>& points) {
  Json out = Json::array();
  for (const auto& [at, value] : points) out.push_back(Json::array({at, value}));
  return out;
}

// The page a login form shows, with one of a few fixed notes: nothing of the request is echoed.
std::string loginPage(const std::string& note) {
  std::string page(dashboardAsset("login.html"));
  const std::string mark = "<!--note-->";
  const size_t at = page.find(mark);
  // The note is inserted as raw markup without escaping, so callers must pass only fixed text. An
  // empty note removes the marker, and a page without the marker is returned unchanged.
  if (at != std::string::npos) page.replace(at, mark.size(), note.empty() ? "" : "<p class=\"note\">" + note + "</p>");
  return page;
}

}  // namespace

Dashboard::Dashboard(const DashboardOptions& options, const AdminTokens& tokens, ServerDatabase& database,
                     ReleaseStore& releases, std::function<Catalog()> catalog, std::string publicBaseUrl)
    : tokens_(tokens),
      sessions_(DashboardSessions::loadSecret(options.secretFile), options.sessionMs),
      releases_(releases),
      store_(database),
      catalog_(std::move(catalog)),
      publicOrigin_(originOf(publicBaseUrl)),
      chartJs_(readFile(options.chartJs)),
      secureCookie_(publicBaseUrl.rfind("https://", 0) == 0) {
  // A missing library is not fatal: the other pages work, and the chart.js route answers 404.
  if (chartJs_.empty())
    std::cerr << "lumorel-server: the charting library " << options.chartJs
              << " cannot be read (install libjs-chart.js or give --dashboard-chart-js): the dashboard shows no charts\n";
}

// Verifies the cookie against the current time and the loaded tokens. It checks neither origin nor
// CSRF token, so by itself it is enough only for requests that change nothing.
std::optional<DashboardSession> Dashboard::session(const httplib::Request& req) const {
  const std::string cookie = cookieValue(req.get_header_value("Cookie"), kSessionCookie);
  if (cookie.empty()) return std::nullopt;
  return sessions_.verify(cookie, tokens_, nowMs());
}

bool Dashboard::sameOrigin(const httplib::Request& req) const {
  const std::string origin = req.get_header_value("Origin");
  const std::string expected = publicOrigin_.empty() ? "http://" + req.get_header_value("Host") : publicOrigin_;
  if (origin.empty() || origin != expected) return false;
  // A browser that says where the request came from must say it came from this origin.
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  return site.empty() || site == "same-origin";
}

// Distinguishes three outcomes: a name when the request passes, nothing with an empty `refusal`
// when there is no session cookie at all, and nothing with a reason when there is one that fails.
// The caller can therefore try another kind of authentication in the second case and must refuse
// in the third.
std::optional<std::string> Dashboard::sessionOf(const httplib::Request& req, std::string& refusal) const {
  if (!req.has_header("Cookie") || cookieValue(req.get_header_value("Cookie"), kSessionCookie).empty())
    return std::nullopt;
  auto found = session(req);
  if (!found) return refusal = "The dashboard session is not valid or has expired", std::nullopt;
  if (req.method != "GET" && req.method != "HEAD") {
    if (!sameOrigin(req)) return refusal = "A change must come from the dashboard's own pages", std::nullopt;
    // The expected value is recomputed from the cookie by verify(), so nothing has to be
    // remembered between the page load and the change.
    if (!sameText(req.get_header_value(kCsrfHeader), found->csrf))
      return refusal = std::string("A change must carry the session's ") + kCsrfHeader + " header", std::nullopt;
  }
  return found->name;
}

void Dashboard::install(httplib::Server& server) {
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const DashboardSession&)>;
  // Pages send a browser without a session to the login form; data answers 401.
  auto page = [this](Handler handler) {
    // The handler is copied into the closure, because these closures run long after install() has
    // returned.
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      auto found = session(req);
      if (!found) return redirect(res, "/dashboard/login");
      handler(req, res, *found);
    };
  };
  auto data = [this](Handler handler) {
    // Scripts get a 401 in JSON here rather than a redirect, which a fetch would follow and
    // receive the login form's HTML as if it were data.
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      auto found = session(req);
      if (!found) return refuse(res, 401, "unauthorized", "Log in to the dashboard first");
      handler(req, res, *found);
    };
  };
  // The four page paths answer with the same HTML whatever their path and query say.
  auto shell = [](const httplib::Request&, httplib::Response& res, const DashboardSession&) {
    guard(res);
    res.set_content(std::string(dashboardAsset("dashboard.html")), "text/html; charset=utf-8");
  };

  server.Get("/dashboard", page([](const httplib::Request&, httplib::Response& res, const DashboardSession&) {
    redirect(res, "/dashboard/channels");
  }));
  for (const char* path : {"/dashboard/channels", "/dashboard/release", "/dashboard/device", "/dashboard/audit"})
    server.Get(path, page(shell));

  server.Get("/dashboard/login", [](const httplib::Request& req, httplib::Response& res) {
    // `why` only selects one of the fixed notes below; any other value shows the form without a
    // note.
    const std::string why = req.get_param_value("why");
    std::string note;
    if (why == "invalid") note = "That is not an administration token of this server.";
    if (why == "throttled") note = "Too many failed logins: wait a minute before trying again.";
    if (why == "origin") note = "Log in from this form.";
    guard(res);
    res.set_content(loginPage(note), "text/html; charset=utf-8");
  });

  server.Post("/dashboard/login", [this](const httplib::Request& req, httplib::Response& res) {
    // A login posted from another site would sign the victim into the attacker's session.
    if (!sameOrigin(req)) return redirect(res, "/dashboard/login?why=origin");
    // One reading of the clock serves the throttle and the new cookie's expiry, so they agree
    // within the request.
    const int64_t now = nowMs();
    // Checked before the token is looked at, so during the wait even a valid token is refused and
    // the answer says nothing about it.
    if (throttle_.waitSeconds(req.remote_addr, now) > 0) {
      res.set_header("Retry-After", std::to_string(throttle_.waitSeconds(req.remote_addr, now)));
      return redirect(res, "/dashboard/login?why=throttled");
    }
    const std::string token = req.get_param_value("token");
    // An empty or overlong token never reaches the lookup, but still counts as a failed login
    // below. The "Bearer " prefix gives nameOf() the form of an Authorization header.
    const auto name = token.empty() || token.size() > 512 ? std::nullopt : tokens_.nameOf("Bearer " + token);
    if (!name) {
      throttle_.failed(req.remote_addr, now);
      std::cerr << "lumorel-server: dashboard login refused from " << req.remote_addr << "\n";
      return redirect(res, "/dashboard/login?why=invalid");
    }
    // Max-Age repeats the signed lifetime in seconds, so a lifetime of 3,600,000 ms gives 3600 and
    // the browser drops the cookie about when verify() would stop accepting it. The digest is
    // looked up by the name just found in the same tokens.
    std::string cookie = std::string(kSessionCookie) + "=" + sessions_.issue(*name, *tokens_.digestOf(*name), now) +
                         "; Path=/; Max-Age=" + std::to_string(sessions_.lifetimeMs() / 1000) +
                         "; HttpOnly; SameSite=Strict";
    if (secureCookie_) cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
    std::cerr << "lumorel-server: dashboard login of " << *name << "\n";
    redirect(res, "/dashboard/channels");
  });

  server.Post("/dashboard/logout", [this](const httplib::Request& req, httplib::Response& res) {
    std::string refusal;
    // sessionOf() applies the origin and CSRF checks because this is a POST, so another site
    // cannot log the user out. An empty refusal means that no session cookie came with the
    // request.
    if (!sessionOf(req, refusal)) return refuse(res, 403, "forbidden", refusal.empty() ? "No dashboard session" : refusal);
    // The signed cookie stays valid until it expires wherever a copy of it is kept: the browser
    // forgets it here; changing the secret ends every session.
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    answerJson(res, 200, Json{{"status", "ok"}});
  });

  // Needs no session, unlike the scripts, so it loads while nobody is logged in.
  server.Get("/dashboard/assets/dashboard.css", [](const httplib::Request&, httplib::Response& res) {
    guard(res);
    res.set_content(std::string(dashboardAsset("dashboard.css")), "text/css; charset=utf-8");
  });
  server.Get("/dashboard/assets/dashboard.js", page([](const httplib::Request&, httplib::Response& res, const DashboardSession&) {
    guard(res);
    res.set_content(std::string(dashboardAsset("dashboard.js")), "text/javascript; charset=utf-8");
  }));
  server.Get("/dashboard/assets/chart.js", page([this](const httplib::Request&, httplib::Response& res, const DashboardSession&) {
    if (chartJs_.empty()) return refuse(res, 404, "not_found", "The charting library is not installed");
    guard(res);
    res.set_content(chartJs_, "text/javascript; charset=utf-8");
  }));

  // This is where the pages get the CSRF token they must send back in the kCsrfHeader header with
  // each change.
  server.Get("/dashboard/api/session", data([](const httplib::Request&, httplib::Response& res, const DashboardSession& s) {
    answerJson(res, 200, Json{{"name", s.name}, {"expires_at", s.expiresAtMs}, {"csrf", s.csrf}});
  }));

  // Each channel with its releases and their figures, from the roll-ups (the administration API's
  // release list counts them from the rows).
  server.Get("/dashboard/api/channels", data([this](const httplib::Request&, httplib::Response& res, const DashboardSession&) {
    // Current releases, states and release rows all come from this one snapshot, so they belong
    // together within the answer.
    auto snapshot = releases_.snapshot();
    if (!snapshot) return refuse(res, 500, "storage_error", "The database could not be read");
    const Catalog catalog = catalog_();
    Json channels = Json::array();
    for (const auto& channel : catalog.channels) {
      Json entry{{"name", channel.name}, {"default", channel.name == catalog.defaultChannel}, {"releases", Json::array()}};
      auto current = snapshot->current.find(channel.name);
      if (current != snapshot->current.end()) {
        // The rollout is stored in basis points and shown in percent: 2500 becomes 25.0.
        entry.update(Json{{"current", current->second.version}, {"rollout", current->second.rolloutBasisPoints / 100.0},
                          {"rollout_state", current->second.state}});
      } else if (channel.release && channel.release->contains("version")) {
        // Without a rollout in the database, the release the catalog holds for the channel counts
        // as current and fully rolled out. If there is neither, the entry has no "current" key.
        entry.update(Json{{"current", (*channel.release)["version"]}, {"rollout", 100.0}, {"rollout_state", "complete"}});
      }
      for (const auto& release : snapshot->releases) {
        if (release.channel != channel.name) continue;
        // Since 0 counts over the whole history. The figures are kept by version name alone, so
        // two channels holding the same version show the same numbers.
        const FailureFigures figures = store_.failureFigures(release.version, 0);
        entry["releases"].push_back(Json{{"version", release.version}, {"state", release.state},
                                         {"made_current_at", release.madeCurrentAt}, {"installed", figures.installed},
                                         {"failed", figures.failed}});
      }
      channels.push_back(std::move(entry));
    }
    answerJson(res, 200, Json{{"channels", channels}});
  }));

  server.Get("/dashboard/api/release", data([this](const httplib::Request& req, httplib::Response& res, const DashboardSession&) {
    const std::string channel = req.get_param_value("channel"), version = req.get_param_value("version");
    // The version must pass the same name rule as the channel; both are checked before the
    // database is read.
    if (!isValidChannelName(channel) || !isValidChannelName(version))
      return refuse(res, 400, "invalid_request", "Give a channel and a version");
    auto snapshot = releases_.snapshot();
    if (!snapshot) return refuse(res, 500, "storage_error", "The database could not be read");
    const Catalog catalog = catalog_();
    const Channel* found = catalog.find(channel);
    if (!found) return refuse(res, 404, "channel_not_found", "Channel " + channel + " does not exist");
    auto settings = snapshot->channels.find(channel);
    // A channel without stored settings passes a null Json, for which haltRuleOf() supplies the
    // rule.
    const HaltRule rule = haltRuleOf(settings == snapshot->channels.end() ? Json() : settings->second);
    // These are the values for a release with no row in the database; the updates below overwrite
    // them when there is one, or when the version is current.
    Json body{{"channel", channel}, {"version", version}, {"current", false}, {"state", "files"}};
    if (const StoredRelease* stored = snapshot->release(channel, version))
      body.update(Json{{"state", stored->state}, {"uploaded_at", stored->uploadedAt}, {"made_current_at", stored->madeCurrentAt}});
    int64_t since = 0;
    auto current = snapshot->current.find(channel);
    if (current != snapshot->current.end() && current->second.version == version) {
      // For the current release the figures start with its rollout, so failures from before that
      // time do not count in the rate shown beside the threshold. For other versions `since` stays
      // 0 and the whole history counts.
      since = current->second.startedAt;
      body.update(Json{{"current", true}, {"rollout", current->second.rolloutBasisPoints / 100.0},
                       {"rollout_state", current->second.state}, {"halt", current->second.halt}});
    } else if (current == snapshot->current.end() && found->release && found->release->value("version", "") == version) {
      body.update(Json{{"current", true}, {"rollout", 100.0}, {"rollout_state", "complete"}});
    }
    const FailureFigures figures = store_.failureFigures(version, since);
    body["figures"] = Json{{"installed", figures.installed}, {"failed", figures.failed}, {"since", since}};
    // The rule holds the rate as a fraction and the page gets percent: 0.05 becomes 5.
    body["threshold"] = Json{{"failure_rate", rule.failureRate * 100.0}, {"min_devices", rule.minDevices},
                             {"revoke_on_halt", rule.revokeOnHalt}};
    body["adoption"] = pairs(store_.adoption(version));
    Json series = Json::object(), totals = Json::object();
    // The store returns only series that have rows. Filling in each name first gives the page an
    // empty list and a total of 0 instead of a missing key.
    for (const char* name : {"downloads", "download_failures", "installs", "confirmations", "update_failures",
                             "rollbacks", "crashes", "webview_errors"}) {
      series[name] = Json::array();
      totals[name] = 0;
    }
    for (const auto& [name, points] : store_.series(version)) {
      series[name] = pairs(points);
      // The total is the sum over the hourly points, so hours with 3 and 4 events give 7.
      int64_t sum = 0;
      for (const auto& point : points) sum += point.second;
      totals[name] = sum;
    }
    body["series"] = series;
    body["totals"] = totals;
    Json errors = Json::array();
    for (const auto& error : store_.topErrors(version, kTopErrors))
      errors.push_back(Json{{"message", error.message}, {"source", error.source}, {"count", error.events},
                            {"first_seen", error.firstSeen}, {"last_seen", error.lastSeen}});
    body["errors"] = errors;
    Json channels = Json::array();
    for (const auto& other : catalog.channels) channels.push_back(other.name);
    body["channels"] = channels;
    answerJson(res, 200, body);
  }));

  server.Get("/dashboard/api/device", data([this](const httplib::Request& req, httplib::Response& res, const DashboardSession&) {
    const std::string id = req.get_param_value("id");
    if (id.empty() || id.size() > 256) return refuse(res, 400, "invalid_request", "Give a device id");
    Json events = Json::array();
    Json last;
    // Events arrive oldest first, so after the loop `last` is the newest one that is a JSON
    // object. It stays null when there is none, and the code below tests for that.
    for (const auto& stored : store_.deviceEvents(id, kDeviceEvents)) {
      const Json& event = stored.event;
      // Only the listed keys are copied from the stored event. One that could not be parsed still
      // appears with its time of receipt.
      Json entry{{"received_at", stored.receivedAt}};
      if (event.is_object())
        for (const char* key : {"action", "version_name", "old_version_name", "timestamp", "metadata"})
          if (event.contains(key)) entry[key] = event[key];
      events.push_back(std::move(entry));
      if (event.is_object()) last = event;
    }
    Json body{{"device_id", id}, {"events", events}};
    if (last.is_object())
      for (const char* key : {"app_id", "custom_id", "version_name", "platform", "version_build", "plugin_version"})
        if (last.contains(key)) body[key == std::string("version_name") ? "bundle" : key] = last[key];
    // Which channel the server gives it: the one it chose, the one the publisher assigned it, or the default.
    const Catalog catalog = catalog_();
    // Choices override assignments, which override the default, simply by being applied later.
    // When the newest event names an app, only that app's choice counts; without such an event any
    // choice matches, and the last in app_id order stands.
    const auto chosen = store_.deviceChannels(id);
    std::string channel = catalog.defaultChannel, source = "default";
    for (const auto& assigned : catalog.channels)
      if (std::find(assigned.devices.begin(), assigned.devices.end(), id) != assigned.devices.end())
        channel = assigned.name, source = "assigned";
    for (const auto& [app, name] : chosen)
      if (!last.is_object() || last.value("app_id", "") == app) channel = name, source = "chosen";
    body["channel"] = channel;
    body["channel_source"] = source;
    // An unknown device gets a 404 that still carries the full body, including the channel it
    // would be given.
    answerJson(res, events.empty() ? 404 : 200, body);
  }));

  // httplib takes the first registered handler that matches, so these two patterns must stay last;
  // a /dashboard/ route added after them would never be reached.
  auto unknown = [](const httplib::Request&, httplib::Response& res) { refuse(res, 404, "not_found", "No such page"); };
  server.Get(R"(/dashboard/.*)", unknown);
  server.Post(R"(/dashboard/.*)", unknown);
}

}  // namespace lumorel::server
