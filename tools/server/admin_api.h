#pragma once
// The administration API (/admin/...): channels, releases, rollouts and the audit log, for the
// release tool and an operator's scripts. Every request carries one of the operator's named bearer
// tokens; without --admin-tokens the API is off and every /admin/ path answers 404. It sends no
// CORS headers, so a web page cannot call it from a browser. Device endpoints are not affected.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "admin_tokens.h"
#include "release_catalog.h"
#include "release_store.h"

namespace httplib {
class Server;
struct Request;
}

namespace lumorel::server {

// The largest body an administration request takes: a release upload, or a small JSON object.
inline constexpr size_t kAdminUploadLimit = 128u << 20;
inline constexpr size_t kAdminBodyLimit = 64u << 10;
size_t adminBodyLimit(const std::string& method, const std::string& path);
bool isAdminPath(const std::string& path);

class AdminApi {
 public:
  // `catalog` gives the releases folder as devices see it, the store already laid over it.
  AdminApi(std::optional<AdminTokens> tokens, std::filesystem::path root, ReleaseStore& store,
           std::function<Catalog()> catalog);
  void install(httplib::Server& server);
  // Lets a request without an Authorization header in by a dashboard session: `check` gives the
  // token name of the session, or sets its refusal (answered 403) when the session does not pass.
  using SessionCheck = std::function<std::optional<std::string>(const httplib::Request&, std::string& refusal)>;
  void setSessionCheck(SessionCheck check) { sessionCheck_ = std::move(check); }

 private:
  SessionCheck sessionCheck_;
  std::optional<AdminTokens> tokens_;
  std::filesystem::path root_;
  ReleaseStore& store_;
  std::function<Catalog()> catalog_;
};

}  // namespace lumorel::server
