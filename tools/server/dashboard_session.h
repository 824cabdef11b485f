#pragma once
// Dashboard sessions that any instance of a fleet can check without asking the others: the cookie
// carries the token's name, an expiry and a random nonce, signed with HMAC-SHA-256 under the secret
// the operator gives every instance (--dashboard-secret). The signature also covers the token's
// SHA-256, so a token taken out of (or changed in) the tokens file ends the sessions it opened. A
// page's changes carry a CSRF token derived from the cookie under the same secret; the pages read
// it from a same-origin answer that no other site can read.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "admin_tokens.h"
#include "platform/thread_annotations.h"

namespace lumorel::server {

inline constexpr const char* kSessionCookie = "lumorel_dashboard";
inline constexpr const char* kCsrfHeader = "X-Lumorel-Csrf";

struct DashboardSession {
  std::string name;  // the administration token's
  int64_t expiresAtMs = 0;
  std::string csrf;
};

class DashboardSessions {
 public:
  // The secret: the file's bytes without surrounding white space, at least 32 of them; the file
  // must not be readable by others. Throws std::runtime_error naming the file (never the secret).
  static std::string loadSecret(const std::string& file);

  DashboardSessions(std::string secret, int64_t lifetimeMs) : secret_(std::move(secret)), lifetimeMs_(lifetimeMs) {}

  // A cookie value for the token `name` whose SHA-256 is `tokenDigest`.
  std::string issue(const std::string& name, const std::array<uint8_t, 32>& tokenDigest, int64_t nowMs) const;
  // The session a cookie value carries, when its signature holds for a token still in `tokens` and
  // it has not expired.
  std::optional<DashboardSession> verify(const std::string& cookie, const AdminTokens& tokens, int64_t nowMs) const;

  int64_t lifetimeMs() const { return lifetimeMs_; }

 private:
  std::string mac(const std::string& message) const;
  std::string secret_;
  int64_t lifetimeMs_;
};

// Failed logins are bounded per peer address and in all, over a sliding minute, so that guessing a
// token from one address or many costs minutes per handful of tries. Counted per instance.
class LoginThrottle {
 public:
  LoginThrottle(int perAddress = 5, int overall = 50) : perAddress_(perAddress), overall_(overall) {}
  // Seconds to wait before the address may try again; 0 when it may try now.
  int64_t waitSeconds(const std::string& address, int64_t nowMs);
  void failed(const std::string& address, int64_t nowMs);

 private:
  struct Window {
    int64_t startMs = 0;
    int count = 0;
  };
  void roll(Window& window, int64_t nowMs) const;
  const int perAddress_, overall_;
  Mutex mutex_;
  std::map<std::string, Window> byAddress_ LUMOREL_GUARDED_BY(mutex_);
  Window overallWindow_ LUMOREL_GUARDED_BY(mutex_);
};

// The value of the cookie `name` in a Cookie header, or "".
std::string cookieValue(const std::string& header, const std::string& name);
// Compares two texts in a time that does not depend on where they differ.
bool sameText(const std::string& a, const std::string& b);

}  // namespace lumorel::server
