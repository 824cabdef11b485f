#pragma once
// The fleet dashboard under /dashboard: a login form taking an administration token, then pages of
// the channels, each release (adoption, events and failures over time, the failure rate against the
// halt threshold, its most frequent web-view errors), one device's events, and the audit log, with
// the release operations beside what they act on. The pages are static files built into the server
// plus the charting library it serves from disk; they read JSON from /dashboard/api/... and from the
// administration API, which takes a dashboard session in place of a bearer token (see
// AdminApi::setSessionCheck). Every answer carries a strict Content-Security-Policy; the scripts put
// what devices sent on the page as text only. Off unless --admin-tokens and --dashboard-secret are
// both given: then every /dashboard path answers 404.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "admin_tokens.h"
#include "dashboard_session.h"
#include "dashboard_store.h"
#include "release_catalog.h"
#include "release_store.h"
#include "server_options.h"

namespace httplib {
class Server;
struct Request;
}

namespace lumorel::server {

class Dashboard {
 public:
  // Throws std::runtime_error when the secret file cannot be used. `publicBaseUrl`, when not empty,
  // is the origin pages are opened at (--base-url); otherwise the request's Host is.
  Dashboard(const DashboardOptions& options, const AdminTokens& tokens, ServerDatabase& database,
            ReleaseStore& releases, std::function<Catalog()> catalog, std::string publicBaseUrl);
  void install(httplib::Server& server);

  // The token name of a request's dashboard session, for the administration API. A change (any
  // method but GET and HEAD) must also come from the dashboard's own origin with the session's CSRF
  // token. Sets `refusal` when the request carries a session cookie that does not pass.
  std::optional<std::string> sessionOf(const httplib::Request& req, std::string& refusal) const;

 private:
  std::optional<DashboardSession> session(const httplib::Request& req) const;
  bool sameOrigin(const httplib::Request& req) const;

  AdminTokens tokens_;
  DashboardSessions sessions_;
  LoginThrottle throttle_;
  ReleaseStore& releases_;
  DashboardStore store_;
  std::function<Catalog()> catalog_;
  std::string publicOrigin_;
  std::string chartJs_;
  bool secureCookie_ = false;
};

}  // namespace lumorel::server
