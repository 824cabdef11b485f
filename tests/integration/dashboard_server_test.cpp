// The dashboard of a real lumorel-server refuses every request without a valid session: a table of
// cookies (none, forged in each of its parts, expired, of a token no longer in the file) against
// pages, data and the administration API; changes posted from another origin or without the CSRF
// token; logins from another origin and past the bound of failed attempts. A session opened on one
// instance holds on another sharing the secret, and what it changes is audited under the token's name.
#include <algorithm>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <chrono>

#include "LumorelPlugin/crypto/crypto_encoding.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "support/temp_dir.h"
#include "support/test_server_files.h"
#include "support/test_server_process.h"

namespace lumorel {
namespace {

namespace fs = std::filesystem;
using test::TestServerProcess;
using test::writeServerFile;

constexpr const char* kToken = "dash-token-9f3b2c1d7e6a5b40";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef-dashboard";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hmacHex(const std::string& key, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &size);
  return crypto_encoding::hexEncode(out, size);
}

// A cookie as a server holding `secret` signs it, for the token `token` of `name`.
std::string signedCookie(const std::string& name, int64_t expiresMs, const std::string& secret = kSecret,
                         const std::string& token = kToken) {
  const auto digest = crypto::sha256(token.data(), token.size());
  const std::string head = "v1:" + name + ":" + std::to_string(expiresMs) + ":00112233445566778899aabbccddeeff";
  return head + ":" + hmacHex(secret, "session\n" + head + "\n" + crypto_encoding::hexEncode(digest.data(), digest.size()));
}

class DashboardServer : public ::testing::Test {
 protected:
  void SetUp() override {
    writeServerFile(releases_ / "production" / "1.0.0" / "release.json", R"({"version": "1.0.0"})");
    writeServerFile(releases_ / "production" / "CURRENT", "1.0.0\n");
    writeServerFile(tokens_, std::string("ops:") + kToken + "\n");
    writeServerFile(secret_, std::string(kSecret) + "\n");
    ::chmod(tokens_.c_str(), 0600);
    ::chmod(secret_.c_str(), 0600);
    server_ = start();
  }

  std::unique_ptr<TestServerProcess> start() {
    return std::make_unique<TestServerProcess>(releases_.string(), (dir_ / "server.sqlite").string(),
                                               std::vector<std::string>{"--admin-tokens", tokens_.string(),
                                                                        "--dashboard-secret", secret_.string()});
  }

  httplib::Client client(const TestServerProcess& server) { return httplib::Client(server.baseUrl()); }
  std::string origin() const { return server_->baseUrl(); }

  // Logs in through the form; returns the cookie value (empty when refused) and where it sent the browser.
  std::pair<std::string, std::string> login(const std::string& token, const std::string& from) {
    auto answer = client(*server_).Post("/dashboard/login", httplib::Headers{{"Origin", from}},
                                         "token=" + token, "application/x-www-form-urlencoded");
    if (!answer) return {"", "no answer"};
    std::string cookie;
    const std::string set = answer->get_header_value("Set-Cookie");
    if (set.rfind("lumorel_dashboard=", 0) == 0) cookie = set.substr(18, set.find(';') - 18);
    return {cookie, answer->get_header_value("Location")};
  }

  httplib::Result get(const std::string& path, const std::string& cookie) {
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", "lumorel_dashboard=" + cookie);
    return client(*server_).Get(path, headers);
  }

  std::string csrfOf(const std::string& cookie) {
    auto answer = get("/dashboard/api/session", cookie);
    return answer && answer->status == 200 ? Json::parse(answer->body).value("csrf", "") : "";
  }

  httplib::Result change(const std::string& cookie, const std::string& csrf, const std::string& from,
                         const std::string& name = "beta") {
    httplib::Headers headers{{"Cookie", "lumorel_dashboard=" + cookie}};
    if (!from.empty()) headers.emplace("Origin", from);
    if (!csrf.empty()) headers.emplace("X-Lumorel-Csrf", csrf);
    return client(*server_).Post("/admin/channels", headers, Json{{"name", name}}.dump(), "application/json");
  }

  TempDir dir_{"lumorel-dashboard-server"};
  fs::path releases_ = dir_ / "releases", tokens_ = dir_ / "admin-tokens", secret_ = dir_ / "dashboard-secret";
  std::unique_ptr<TestServerProcess> server_;
};

TEST_F(DashboardServer, EveryRequestWithoutAValidSessionIsRefused) {
  auto [valid, location] = login(kToken, origin());
  ASSERT_FALSE(valid.empty()) << location;
  EXPECT_EQ(location, "/dashboard/channels");
  std::string forgedSignature = valid;
  forgedSignature.back() = forgedSignature.back() == '0' ? '1' : '0';
  // The expiry moved on by hand, the signature left as it was.
  const std::string longer = valid.substr(0, 7) + "9" + valid.substr(8);
  const struct {
    const char* what;
    std::string cookie;
  } cases[] = {
      {"no cookie", ""},
      {"a forged signature", forgedSignature},
      {"a prolonged expiry", longer},
      {"another token's name", signedCookie("root", nowMs() + 3600000, kSecret, "not-the-token-at-all")},
      {"signed with another secret", signedCookie("ops", nowMs() + 3600000, "another-secret-of-32-bytes-or-more!")},
      {"expired", signedCookie("ops", nowMs() - 1000)},
      {"not a session at all", "<script>alert(1)</script>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* page : {"/dashboard", "/dashboard/channels", "/dashboard/release?channel=production&version=1.0.0",
                             "/dashboard/device?id=d1", "/dashboard/audit", "/dashboard/assets/dashboard.js",
                             "/dashboard/assets/chart.js"}) {
      auto answer = get(page, c.cookie);
      ASSERT_TRUE(answer) << page;
      EXPECT_EQ(answer->status, 303) << page;
      EXPECT_EQ(answer->get_header_value("Location"), "/dashboard/login") << page;
      EXPECT_TRUE(answer->body.empty()) << page;
    }
    for (const char* data : {"/dashboard/api/session", "/dashboard/api/channels", "/dashboard/api/release?channel=production&version=1.0.0",
                             "/dashboard/api/device?id=d1"}) {
      auto answer = get(data, c.cookie);
      ASSERT_TRUE(answer) << data;
      EXPECT_EQ(answer->status, 401) << data << " " << answer->body;
    }
    auto listed = get("/admin/channels", c.cookie);
    EXPECT_EQ(listed->status, c.cookie.empty() ? 401 : 403) << listed->body;
    // A stolen CSRF token does not help without the session it belongs to.
    auto changed = change(c.cookie, csrfOf(valid), origin());
    EXPECT_EQ(changed->status, c.cookie.empty() ? 401 : 403) << changed->body;
  }
  // The valid session passes everywhere: pages carry the policy, and the change is audited as the token's.
  auto page = get("/dashboard/release?channel=production&version=1.0.0", valid);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self';"), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos) << "no inline script";
  auto created = change(valid, csrfOf(valid), origin());
  ASSERT_EQ(created->status, 201) << created->body;
  auto audit = get("/admin/audit", valid);
  ASSERT_EQ(audit->status, 200);
  EXPECT_EQ(Json::parse(audit->body)["entries"].back().value("token", ""), "ops");
}

TEST_F(DashboardServer, ChangesFromAnotherOriginOrWithoutTheCsrfTokenAreRefused) {
  const std::string cookie = login(kToken, origin()).first;
  const std::string csrf = csrfOf(cookie);
  ASSERT_FALSE(csrf.empty());
  const struct {
    const char* what;
    std::string csrf, origin;
  } cases[] = {
      {"posted from another origin", csrf, "http://evil.example"},
      {"posted from another port", csrf, "http://127.0.0.1:1"},
      {"without an origin", csrf, ""},
      {"without the CSRF token", "", origin()},
      {"with another session's CSRF token", std::string(64, 'a'), origin()},
  };
  for (const auto& c : cases) {
    auto answer = change(cookie, c.csrf, c.origin);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, 403) << c.what << " " << answer->body;
  }
  // A browser that says the request is cross-site is refused even with the right headers.
  auto crossSite = client(*server_).Post(
      "/admin/channels",
      httplib::Headers{{"Cookie", "lumorel_dashboard=" + cookie}, {"Origin", origin()}, {"X-Lumorel-Csrf", csrf},
                       {"Sec-Fetch-Site", "cross-site"}},
      Json{{"name", "beta"}}.dump(), "application/json");
  EXPECT_EQ(crossSite->status, 403);
  auto logout = client(*server_).Post("/dashboard/logout", httplib::Headers{{"Cookie", "lumorel_dashboard=" + cookie}, {"Origin", "http://evil.example"}, {"X-Lumorel-Csrf", csrf}}, "", "text/plain");
  EXPECT_EQ(logout->status, 403);
  // The start's import of the release folders is the only change.
  const Json entries = Json::parse(get("/admin/audit", cookie)->body)["entries"];
  EXPECT_TRUE(std::all_of(entries.begin(), entries.end(),
                          [](const Json& entry) { return entry.value("action", "") == "import"; }))
      << "nothing was changed: " << entries.dump();
  EXPECT_EQ(change(cookie, csrf, origin())->status, 201);
}

TEST_F(DashboardServer, LoginsAreBoundedAndTakenOnlyFromTheForm) {
  // From another site: no session, whatever the token.
  auto [fromElsewhere, sentTo] = login(kToken, "http://evil.example");
  EXPECT_TRUE(fromElsewhere.empty());
  EXPECT_EQ(sentTo, "/dashboard/login?why=origin");
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto [cookie, location] = login("wrong-token-" + std::to_string(attempt), origin());
    EXPECT_TRUE(cookie.empty());
    EXPECT_EQ(location, "/dashboard/login?why=invalid");
  }
  // Past the bound even the right token waits.
  auto [throttled, location] = login(kToken, origin());
  EXPECT_TRUE(throttled.empty());
  EXPECT_EQ(location, "/dashboard/login?why=throttled");
  auto page = client(*server_).Get("/dashboard/login?why=%3Cscript%3E");
  EXPECT_EQ(page->body.find("<script>"), std::string::npos) << "the login page echoes nothing of the request";
}

TEST_F(DashboardServer, ASessionHoldsOnEveryInstanceUntilItsTokenLeavesTheFile) {
  const std::string cookie = login(kToken, origin()).first;
  ASSERT_FALSE(cookie.empty());
  EXPECT_NE(cookie.find(":ops:"), std::string::npos);
  // A second instance with the same secret and tokens takes it.
  auto second = std::make_unique<TestServerProcess>(releases_.string(), (dir_ / "server.sqlite").string(),
                                                    std::vector<std::string>{"--admin-tokens", tokens_.string(),
                                                                             "--dashboard-secret", secret_.string()});
  auto there = client(*second).Get("/dashboard/api/session", httplib::Headers{{"Cookie", "lumorel_dashboard=" + cookie}});
  ASSERT_EQ(there->status, 200);
  EXPECT_EQ(Json::parse(there->body).value("name", ""), "ops");
  second.reset();
  // The token changed in the file: its sessions end.
  server_.reset();
  writeServerFile(tokens_, "ops:a-new-token-for-the-same-name-01\n");
  server_ = start();
  EXPECT_EQ(get("/dashboard/api/session", cookie)->status, 401);
}

}  // namespace
}  // namespace lumorel
