/*
 * Issues and verifies the signed session cookie, limits failed logins, and parses the Cookie
 * header. issue() signs a readable head together with the token's digest; verify() splits the
 * cookie, looks the digest up by name and computes the same signature again, so the two must build
 * the signed text identically. The throttle is the only mutable state here and is guarded by its
 * mutex.
 */
#include "dashboard_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "platform/crypto.h"

namespace lumorel::server {

namespace {

constexpr int64_t kWindowMs = 60 * 1000;

// Empty parts are kept, so verify() can insist on an exact count: "a::b" gives three parts, and an
// empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// Upper-case digits fail, so a cookie's hex fields have only one accepted spelling.
bool allHex(const std::string& text, size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string DashboardSessions::loadSecret(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) throw std::runtime_error("cannot read the dashboard secret file " + file);
  if (info.st_mode & S_IROTH)
    throw std::runtime_error("the dashboard secret file " + file + " is readable by others: chmod o-r it");
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string secret = bytes.str();
  const char* space = " \t\r\n";
  const size_t first = secret.find_first_not_of(space);
  // Trims both ends, so a trailing newline is neither part of the key nor counted toward the 32
  // bytes checked below.
  secret = first == std::string::npos ? "" : secret.substr(first, secret.find_last_not_of(space) - first + 1);
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read the dashboard secret file " + file);
  if (secret.size() < 32)
    throw std::runtime_error("the dashboard secret file " + file + " holds fewer than 32 bytes (openssl rand -hex 32 makes one)");
  return secret;
}

// The result is 64 hex digits. Callers start the message with "session" or "csrf" and a newline,
// so a value made for one use never matches the other.
std::string DashboardSessions::mac(const std::string& message) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size);
  return crypto_encoding::hexEncode(out, size);
}

// "v1:<name>:<expires ms>:<nonce>:<signature>"; a name never holds ':'.
std::string DashboardSessions::issue(const std::string& name, const std::array<uint8_t, 32>& tokenDigest,
                                     int64_t nowMs) const {
  // The nonce makes two logins with the same token in the same millisecond yield different
  // cookies, and so different CSRF tokens.
  uint8_t nonce[16];
  if (!crypto::randomBytes(nonce, sizeof nonce)) throw std::runtime_error("no random bytes for a session");
  const std::string head = "v1:" + name + ":" + std::to_string(nowMs + lifetimeMs_) + ":" +
                           crypto_encoding::hexEncode(nonce, sizeof nonce);
  return head + ":" + mac("session\n" + head + "\n" + crypto_encoding::hexEncode(tokenDigest.data(), tokenDigest.size()));
}

std::optional<DashboardSession> DashboardSessions::verify(const std::string& cookie, const AdminTokens& tokens,
                                                          int64_t nowMs) const {
  if (cookie.size() > 512) return std::nullopt;
  const auto parts = split(cookie, ':');
  // The expiry is limited to 15 digits, so the conversion below cannot overflow an int64_t or
  // throw.
  if (parts.size() != 5 || parts[0] != "v1" || !allHex(parts[3], 32) || !allHex(parts[4], 64) || parts[2].empty() ||
      parts[2].size() > 15 || parts[2].find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const auto* digest = tokens.digestOf(parts[1]);
  if (!digest) return std::nullopt;
  // Removes the signature and the colon before it, 64 + 1 characters, leaving the text issue()
  // signed.
  const std::string head = cookie.substr(0, cookie.size() - 65);
  if (!sameText(mac("session\n" + head + "\n" + crypto_encoding::hexEncode(digest->data(), digest->size())), parts[4]))
    return std::nullopt;
  const int64_t expires = std::stoll(parts[2]);
  if (expires <= nowMs) return std::nullopt;
  // The CSRF token is derived from the whole cookie, so each session has its own and it need not
  // be stored.
  return DashboardSession{parts[1], expires, mac("csrf\n" + cookie)};
}

// Starts a fresh window once the old one is 60 seconds old. Callers must hold the mutex.
void LoginThrottle::roll(Window& window, int64_t nowMs) const {
  if (nowMs - window.startMs >= kWindowMs) window = Window{nowMs, 0};
}

int64_t LoginThrottle::waitSeconds(const std::string& address, int64_t nowMs) {
  MutexLock lock(mutex_);
  roll(overallWindow_, nowMs);
  // The wait lasts until the window ends: if the limit is reached 20 s into it, 40 s remain. The
  // address's own window can only lengthen this, and the result is rounded up to whole seconds, so
  // 39,001 ms gives 40.
  int64_t waitMs = overallWindow_.count >= overall_ ? overallWindow_.startMs + kWindowMs - nowMs : 0;
  auto it = byAddress_.find(address);
  if (it != byAddress_.end()) {
    roll(it->second, nowMs);
    if (it->second.count >= perAddress_) waitMs = std::max(waitMs, it->second.startMs + kWindowMs - nowMs);
  }
  return waitMs > 0 ? (waitMs + 999) / 1000 : 0;
}

void LoginThrottle::failed(const std::string& address, int64_t nowMs) {
  MutexLock lock(mutex_);
  // Addresses whose minute is over are forgotten before the table grows large.
  if (byAddress_.size() > 10000)
    for (auto it = byAddress_.begin(); it != byAddress_.end();)
      it = nowMs - it->second.startMs >= kWindowMs ? byAddress_.erase(it) : std::next(it);
  roll(overallWindow_, nowMs);
  ++overallWindow_.count;
  // A new address gets a window starting at 0, which roll() at once replaces with one starting
  // now.
  Window& window = byAddress_[address];
  roll(window, nowMs);
  ++window.count;
}

std::string cookieValue(const std::string& header, const std::string& name) {
  for (std::string part : split(header, ';')) {
    const size_t start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    part = part.substr(start);
    // The character after the name must be '=', so a cookie whose name merely begins with `name`
    // does not match. The first match wins.
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
      return part.substr(name.size() + 1);
  }
  return {};
}

bool sameText(const std::string& a, const std::string& b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both;
  // only the length can show in the timing.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumorel::server
